// The signed form of code on Linux, shared by the verifier and the signing
// tool.
//
// A bundle keeps its signature in a file of its own, so its executable stays
// byte for byte what was built:
//   Contents/_CodeSignature/CodeSignature   the DER CMS SignedData (detached)
// A bare program (an ELF file) carries it appended, and the DER fills the
// space between the program bytes and the trailer exactly:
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
// The resource seal is described in ResourceSeal.h.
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
inline constexpr const char* kSignatureFolder = "Contents/_CodeSignature";
inline constexpr const char* kResourceSeal = "Contents/_CodeSignature/CodeResources";
inline constexpr const char* kBundleSignature = "Contents/_CodeSignature/CodeSignature";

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

// True when the open file starts like an ELF file.
bool IsElfFile(int fd);

// The signed code's extent and its signature's DER bytes. errSecCSUnsigned
// without a signature (no trailer, no CodeSignature file);
// errSecCSSignatureFailed for a trailer whose length does not fit the file or
// a CodeSignature file that is not a regular file of a sane size;
// errSecCSSignatureNotVerifiable on a read error.
struct Signature {
    uint64_t codeLength = 0;  // the executable's bytes that the code directory covers
    std::string der;
};
OSStatus ReadSignature(const Layout& layout, int executableFd, Signature* signature);
std::string EncodeTrailer(uint32_t signatureLength);
// The bytes of a bare program before any appended signature; false with a
// reason for a damaged trailer or a read error.
bool UnsignedLength(int fd, uint64_t* length, std::string* reason);

bool ReadRange(int fd, uint64_t offset, uint64_t length, std::string* out);
bool HashDescriptor(int fd, uint64_t length, Digest* digest);
// The SHA-256 of a regular file, opened without following a link.
bool HashFile(const std::string& path, Digest* digest);
std::string Hex(const Digest& digest);

// The code directory text for the given program digest (and, for bundles,
// the digests of Info.plist and the seal; null for a bare program).
std::string CodeDirectoryText(const Digest& executable, uint64_t length, const Digest* info, const Digest* seal);
// The code directory of an item as it is on disk now; errSecCSBadResource
// when Info.plist or the seal of a bundle cannot be read.
OSStatus BuildCodeDirectory(const Layout& layout, int executableFd, uint64_t codeLength, std::string* text);

}  // namespace codesign
