// The signed form of a program on Linux, shared by the verifier and the
// signing tool.
//
//   program bytes | DER CMS SignedData (detached) | trailer (16 bytes)
//   trailer: u32 LE length of the DER, u32 LE 0, 8 bytes "VSIGCMS1"
//
// What the CMS signs is the code directory, a text built from the files:
//
//   code-directory 1
//   executable <sha-256 hex of the program bytes> <their length>
//   info-plist <sha-256 hex of Contents/Info.plist>          (bundles only)
//   resource-seal <sha-256 hex of Contents/_CodeSignature/CodeResources>
//
// The resource seal is an XML property list: "files" maps every other
// regular file of the bundle (path from the bundle folder) to its SHA-256
// hex, "links" every symbolic link to its target text.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/common/MacTypes.h"

namespace codesign {

inline constexpr char kTrailerMagic[8] = {'V', 'S', 'I', 'G', 'C', 'M', 'S', '1'};
inline constexpr size_t kTrailerSize = 16;
inline constexpr uint32_t kMaxSignatureSize = 1u << 20;
inline constexpr const char* kInfoPlist = "Contents/Info.plist";
inline constexpr const char* kResourceSeal = "Contents/_CodeSignature/CodeResources";

typedef std::array<uint8_t, 32> Digest;

// Where the parts of a signed item lie.
struct Layout {
    bool bundle = false;
    std::string root;        // the bundle folder (bundles only)
    std::string executable;  // the program file
};

// The layout for a path: a folder is a bundle whose Contents/Info.plist names
// its executable. errSecCSStaticCodeNotFound, errSecCSBadObjectFormat.
OSStatus FindLayout(const std::string& path, Layout* layout);

// Opens the executable for reading without following a link in a bundle
// and without waiting on a FIFO; -1 unless it is a regular file.
int OpenExecutable(const Layout& layout);

// The program's extent: its bytes before any signature, and the signature.
struct SignatureSpan {
    uint64_t codeLength = 0;
    uint64_t signatureOffset = 0;
    uint32_t signatureLength = 0;
};
// errSecCSUnsigned without a trailer; errSecCSSignatureFailed for a trailer
// whose length does not fit the file; errSecCSSignatureNotVerifiable on a read error.
OSStatus ReadSignatureSpan(int fd, SignatureSpan* span);
std::string EncodeTrailer(uint32_t signatureLength);

bool ReadRange(int fd, uint64_t offset, uint64_t length, std::string* out);
bool HashDescriptor(int fd, uint64_t length, Digest* digest);
std::string Hex(const Digest& digest);

// The code directory text for the given program digest (and, for bundles,
// the digests of Info.plist and the seal; null for a bare program).
std::string CodeDirectoryText(const Digest& executable, uint64_t length, const Digest* info, const Digest* seal);
// The code directory of an item as it is on disk now; errSecCSBadResource
// when Info.plist or the seal of a bundle cannot be read.
OSStatus BuildCodeDirectory(const Layout& layout, int executableFd, uint64_t codeLength, std::string* text);

// Makes the seal text of a bundle as it is now; false with a one-line reason
// (a FIFO, device or socket inside it, an unreadable file).
bool MakeResourceSeal(const Layout& layout, std::string* seal, std::string* reason);
// errSecSuccess when the bundle holds exactly what its seal lists, else errSecCSBadResource.
OSStatus CheckResourceSeal(const Layout& layout);

}  // namespace codesign
