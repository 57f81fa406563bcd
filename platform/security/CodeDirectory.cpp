/*
 * Finds the program file of a bare executable or a bundle, separates its bytes from its signature
 * and builds the text that the signature covers. FindLayout must run first, because later steps
 * take their paths from the Layout it fills. ReadSignature then yields the DER and codeLength, and
 * BuildCodeDirectory needs that same codeLength so that its hash stops where an appended signature
 * begins. Reads go through pread with explicit offsets, so the functions can share one descriptor
 * without disturbing each other's position.
 */
#include "platform/security/CodeDirectory.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/common/ByteOrder.h"
#include "platform/common/FileOps.h"
#include "platform/common/SystemCalls.h"
#include "platform/corefoundation/BundleInfo.h"
#include "platform/corefoundation/CoreFoundation.h"
#include "platform/security/Security.h"

namespace codesign {
namespace {

// Upper bound of the hashing buffer, 1 MiB, so memory use does not grow with the size of the file.
constexpr size_t kHashChunk = 1u << 20;

// CFBundleExecutable of the bundle's own Info.plist (no other place counts) when it is a plain file name.
std::string BundleExecutableName(const std::string& root) {
    CFMutableDictionaryRef info = platform_internal::CopyInfoPlist(root + "/" + kInfoPlist);
    if (info == nullptr) return "";
    std::string name = platform_internal::BundleExecutableName(info);
    CFRelease(info);
    return name;
}

}  // namespace

// Because stat follows links, the given path may itself be one. The output is untouched when the
// path is not found, but may be half filled after errSecCSBadObjectFormat, so use it only on
// success.
OSStatus FindLayout(const std::string& path, Layout* layout) {
    struct stat info;
    if (path.empty() || stat(path.c_str(), &info) != 0) return errSecCSStaticCodeNotFound;
    *layout = Layout();
    if (!S_ISDIR(info.st_mode)) {
        if (!S_ISREG(info.st_mode)) return errSecCSBadObjectFormat;
        layout->executable = path;
        return errSecSuccess;
    }
    layout->bundle = true;
    // Trailing slashes are cut: "/opt/App.app//" becomes "/opt/App.app". The size check keeps "/"
    // itself from becoming empty.
    layout->root = path;
    while (layout->root.size() > 1 && layout->root.back() == '/') layout->root.pop_back();
    std::string name = BundleExecutableName(layout->root);
    if (name.empty()) return errSecCSBadObjectFormat;
    // Only the name is settled here. Whether that file exists shows when OpenExecutable tries it.
    layout->executable = layout->root + "/Contents/MacOS/" + name;
    return errSecSuccess;
}

int OpenExecutable(const Layout& layout) {
    // Inside a bundle a link could lead anywhere, so the executable must be the file itself.
    return platform_internal::OpenRegularFile(layout.executable.c_str(),
                                              O_RDONLY | O_CLOEXEC | (layout.bundle ? O_NOFOLLOW : 0));
}

// A single pread may return less than was asked, so the loop goes on until length bytes have
// arrived. End of file before that counts as failure and leaves a partly filled buffer. The buffer
// is allocated up front, so callers must bound length first.
bool ReadRange(int fd, uint64_t offset, uint64_t length, std::string* out) {
    out->resize(size_t(length));
    size_t done = 0;
    while (done < length) {
        ssize_t got = platform_sys::pread(fd, out->data() + done, size_t(length) - done, off_t(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

namespace {

// The appended signature of a bare program: its offset and length.
OSStatus ReadTrailer(int fd, uint64_t size, uint64_t* offset, uint32_t* length) {
    std::string trailer;
    // A file shorter than a trailer is simply unsigned. The test also keeps size - kTrailerSize
    // from wrapping around.
    if (size < kTrailerSize) return errSecCSUnsigned;
    if (!ReadRange(fd, size - kTrailerSize, kTrailerSize, &trailer)) return errSecCSSignatureNotVerifiable;
    // The magic divides the two outcomes: without it the file is unsigned, with it any
    // inconsistent length means a damaged signature.
    if (std::memcmp(trailer.data() + 8, kTrailerMagic, sizeof kTrailerMagic) != 0) return errSecCSUnsigned;
    const auto* p = reinterpret_cast<const unsigned char*>(trailer.data());
    *length = ReadLE32(p);
    // The length is compared before it is subtracted. In a file of 1000 bytes, 984 remain before
    // the trailer, so a length of 300 gives offset 684, while 985 would wrap below zero and is
    // refused.
    if (*length == 0 || *length > kMaxSignatureSize || ReadLE32(p + 4) != 0 || *length > size - kTrailerSize) {
        return errSecCSSignatureFailed;
    }
    *offset = size - kTrailerSize - *length;
    return errSecSuccess;
}

OSStatus ReadBundleSignature(const Layout& layout, std::string* der) {
    // O_NONBLOCK keeps the open from waiting on a FIFO, which the S_ISREG test then rejects. Only
    // ENOENT means unsigned; a link fails with ELOOP and counts as a failed signature.
    int fd = platform_sys::open((layout.root + "/" + kBundleSignature).c_str(),
                                O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? errSecCSUnsigned : errSecCSSignatureFailed;
    struct stat info;
    OSStatus status = errSecCSSignatureFailed;
    // Type and size come from the open descriptor, not the path, so they describe the very file
    // that is read. The upper limit also bounds the allocation in ReadRange.
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 && info.st_size <= kMaxSignatureSize) {
        status = ReadRange(fd, 0, uint64_t(info.st_size), der) ? errSecSuccess : errSecCSSignatureNotVerifiable;
    }
    close(fd);
    return status;
}

}  // namespace

// For a bundle, codeLength stays the whole executable, since the signature lies in another file.
// For a bare program it shrinks to the trailer's offset.
OSStatus ReadSignature(const Layout& layout, int executableFd, Signature* signature) {
    struct stat info;
    if (fstat(executableFd, &info) != 0) return errSecCSSignatureNotVerifiable;
    *signature = Signature();
    signature->codeLength = uint64_t(info.st_size);
    if (layout.bundle) return ReadBundleSignature(layout, &signature->der);
    uint64_t offset = 0;
    uint32_t length = 0;
    OSStatus status = ReadTrailer(executableFd, signature->codeLength, &offset, &length);
    if (status != errSecSuccess) return status;
    signature->codeLength = offset;
    return ReadRange(executableFd, offset, length, &signature->der) ? errSecSuccess : errSecCSSignatureNotVerifiable;
}

// Signed and unsigned programs both succeed here: 1000 bytes with a 300 byte signature give 684,
// and 1000 bytes without a trailer give 1000.
bool UnsignedLength(int fd, uint64_t* length, std::string* reason) {
    struct stat info;
    uint64_t offset = 0;
    uint32_t signatureLength = 0;
    OSStatus status = fstat(fd, &info) == 0 ? ReadTrailer(fd, uint64_t(info.st_size), &offset, &signatureLength)
                                            : errSecCSSignatureNotVerifiable;
    if (status == errSecSuccess || status == errSecCSUnsigned) {
        *length = status == errSecSuccess ? offset : uint64_t(info.st_size);
        return true;
    }
    *reason = status == errSecCSSignatureFailed ? "the program carries a damaged signature" : "cannot read the program";
    return false;
}

bool IsElfFile(int fd) {
    std::string magic;
    // The literal is split because E is a hex digit and would otherwise be read as part of the
    // \x7f escape. A file under four bytes fails the read and is no ELF file.
    return ReadRange(fd, 0, 4, &magic) && magic == "\x7f" "ELF";
}

// Must mirror ReadTrailer: bytes 4 to 7 stay zero, as it demands. A length of 300 (0x12C) is
// stored as 2C 01 00 00.
std::string EncodeTrailer(uint32_t signatureLength) {
    std::string trailer(kTrailerSize, '\0');
    for (int i = 0; i < 4; ++i) trailer[size_t(i)] = char((signatureLength >> (8 * i)) & 0xFF);
    std::memcpy(trailer.data() + 8, kTrailerMagic, sizeof kTrailerMagic);
    return trailer;
}

// Hashes exactly length bytes from the start of the file; a file that ends sooner gives false, not
// a digest of what was there.
bool HashDescriptor(int fd, uint64_t length, Digest* digest) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
    // The buffer is never empty, even for length 0, which skips the loop and gives the digest of
    // no bytes.
    std::vector<unsigned char> buffer(std::min<uint64_t>(kHashChunk, std::max<uint64_t>(length, 1)));
    for (uint64_t done = 0; ok && done < length;) {
        ssize_t got = platform_sys::pread(fd, buffer.data(), size_t(std::min<uint64_t>(buffer.size(), length - done)), off_t(done));
        if (got < 0 && errno == EINTR) continue;
        ok = got > 0 && EVP_DigestUpdate(context, buffer.data(), size_t(got)) == 1;
        done += ok ? uint64_t(got) : 0;
    }
    unsigned int size = 0;
    ok = ok && EVP_DigestFinal_ex(context, digest->data(), &size) == 1 && size == digest->size();
    EVP_MD_CTX_free(context);
    return ok;
}

// The length is the one seen at opening, so a file that shrinks before it is read makes the hash
// fail.
bool HashFile(const std::string& path, Digest* digest) {
    struct stat info;
    const int fd = platform_internal::OpenRegularFile(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, &info);
    if (fd < 0) return false;
    const bool ok = HashDescriptor(fd, uint64_t(info.st_size), digest);
    close(fd);
    return ok;
}

std::string Hex(const Digest& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// These bytes are what gets signed, so changing a space, the line order or the letter case of the
// digests would break the match with signatures already made.
std::string CodeDirectoryText(const Digest& executable, uint64_t length, const Digest* info, const Digest* seal) {
    std::string text = "code-directory 1\nexecutable " + Hex(executable) + " " + std::to_string(length) + "\n";
    if (info) text += "info-plist " + Hex(*info) + "\n";
    if (seal) text += "resource-seal " + Hex(*seal) + "\n";
    return text;
}

OSStatus BuildCodeDirectory(const Layout& layout, int executableFd, uint64_t codeLength, std::string* text) {
    Digest executable;
    if (!HashDescriptor(executableFd, codeLength, &executable)) return errSecCSSignatureNotVerifiable;
    if (!layout.bundle) {
        *text = CodeDirectoryText(executable, codeLength, nullptr, nullptr);
        return errSecSuccess;
    }
    Digest info, seal;
    // Both files must hash; a bundle lacking either one has no code directory at all.
    if (!HashFile(layout.root + "/" + kInfoPlist, &info) || !HashFile(layout.root + "/" + kResourceSeal, &seal)) {
        return errSecCSBadResource;
    }
    *text = CodeDirectoryText(executable, codeLength, &info, &seal);
    return errSecSuccess;
}

}  // namespace codesign
