#include "platform/security/CodeDirectory.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <thread>

#include "platform/common/ByteOrder.h"
#include "platform/common/FileOps.h"
#include "platform/common/RegularFile.h"
#include "platform/common/SystemCalls.h"
#include "platform/corefoundation/BundleInfo.h"
#include "platform/corefoundation/CoreFoundation.h"
#include "platform/security/Security.h"

namespace fs = std::filesystem;

namespace codesign {
namespace {

constexpr size_t kMaxSeal = 64u << 20;
constexpr size_t kHashChunk = 1u << 20;

// CFBundleExecutable of the bundle's own Info.plist (no other place counts) when it is a plain file name.
std::string BundleExecutableName(const std::string& root) {
    CFMutableDictionaryRef info = platform_internal::CopyInfoPlist(root + "/" + kInfoPlist);
    if (info == nullptr) return "";
    std::string name = platform_internal::BundleExecutableName(info);
    CFRelease(info);
    return name;
}

// A file of the bundle as the walk met it.
struct Entry {
    std::string relative;
    bool link = false;
    std::string linkTarget;
    Digest digest{};
};

// Every regular file and link of the bundle but the executable, Info.plist
// and the seal, sorted by path. False with a reason for any other kind of file.
bool ListResources(const Layout& layout, std::vector<Entry>* entries, std::string* reason) {
    const std::string executable = fs::path(layout.executable).lexically_relative(layout.root).string();
    std::error_code error;
    fs::recursive_directory_iterator it(layout.root, fs::directory_options::none, error), end;
    for (; !error && it != end; it.increment(error)) {
        const fs::path& path = it->path();
        std::string relative = path.lexically_relative(layout.root).string();
        fs::file_status status = it->symlink_status(error);
        if (error) break;
        if (fs::is_directory(status)) continue;
        if (relative == kInfoPlist || relative == kResourceSeal || relative == executable) continue;
        Entry entry;
        entry.relative = relative;
        if (fs::is_symlink(status)) {
            entry.link = true;
            entry.linkTarget = fs::read_symlink(path, error).string();
            if (error) break;
        } else if (!fs::is_regular_file(status)) {
            *reason = "not a regular file, folder or link: " + relative;
            return false;
        }
        entries->push_back(std::move(entry));
    }
    if (error) {
        *reason = "cannot read the bundle: " + error.message();
        return false;
    }
    std::sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) { return a.relative < b.relative; });
    return true;
}

bool HashFile(const std::string& path, Digest* digest) {
    struct stat info;
    const int fd = platform_internal::OpenRegularFile(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, &info);
    if (fd < 0) return false;
    const bool ok = HashDescriptor(fd, uint64_t(info.st_size), digest);
    close(fd);
    return ok;
}

// Hashes the regular files of the list on a few threads; false when one
// cannot be read.
bool HashEntries(const std::string& root, std::vector<Entry>* entries) {
    const size_t workers = std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), 4);
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto work = [&] {
        for (size_t i; !failed && (i = next++) < entries->size();) {
            Entry& entry = (*entries)[i];
            if (!entry.link && !HashFile(root + "/" + entry.relative, &entry.digest)) failed = true;
        }
    };
    std::vector<std::thread> threads;
    for (size_t i = 1; i < workers && entries->size() > 64; ++i) threads.emplace_back(work);
    work();
    for (std::thread& thread : threads) thread.join();
    return !failed;
}

CFStringRef MakeString(const std::string& text) { return CFStringCreateWithCString(nullptr, text.c_str(), kCFStringEncodingUTF8); }

std::string StringValue(CFTypeRef value) {
    if (!value || CFGetTypeID(value) != CFStringGetTypeID()) return std::string("\x01");  // never a hex text or a link
    const char* text = CFStringGetCStringPtr(CFStringRef(value), kCFStringEncodingUTF8);
    return text ? text : "\x01";
}

// The seal's two maps; false when it is not the seal's shape.
bool ParseSeal(const std::string& bytes, std::map<std::string, std::string>* files,
               std::map<std::string, std::string>* links) {
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(bytes.data()), CFIndex(bytes.size()));
    CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    bool ok = list && CFGetTypeID(list) == CFDictionaryGetTypeID();
    for (auto [key, into] : {std::pair{"files", files}, std::pair{"links", links}}) {
        CFStringRef name = MakeString(key);
        CFTypeRef map = ok ? CFDictionaryGetValue(CFDictionaryRef(list), name) : nullptr;
        CFRelease(name);
        if (!map || CFGetTypeID(map) != CFDictionaryGetTypeID()) {
            ok = false;
            continue;
        }
        CFIndex count = CFDictionaryGetCount(CFDictionaryRef(map));
        std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
        CFDictionaryGetKeysAndValues(CFDictionaryRef(map), keys.data(), values.data());
        for (CFIndex i = 0; i < count; ++i) (*into)[StringValue(keys[size_t(i)])] = StringValue(values[size_t(i)]);
    }
    CFRelease(list);
    return ok;
}

// False when either text is not valid UTF-8 (a property list cannot hold it).
bool SetString(CFMutableDictionaryRef map, const std::string& key, const std::string& value) {
    CFStringRef k = MakeString(key), v = MakeString(value);
    if (k && v) CFDictionarySetValue(map, k, v);
    CFRelease(k);
    CFRelease(v);
    return k && v;
}

}  // namespace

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
    layout->root = path;
    while (layout->root.size() > 1 && layout->root.back() == '/') layout->root.pop_back();
    std::string name = BundleExecutableName(layout->root);
    if (name.empty()) return errSecCSBadObjectFormat;
    layout->executable = layout->root + "/Contents/MacOS/" + name;
    return errSecSuccess;
}

int OpenExecutable(const Layout& layout) {
    // Inside a bundle a link could lead anywhere, so the executable must be the file itself.
    return platform_internal::OpenRegularFile(layout.executable.c_str(),
                                              O_RDONLY | O_CLOEXEC | (layout.bundle ? O_NOFOLLOW : 0));
}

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

OSStatus ReadSignatureSpan(int fd, SignatureSpan* span) {
    struct stat info;
    if (fstat(fd, &info) != 0) return errSecCSSignatureNotVerifiable;
    uint64_t size = uint64_t(info.st_size);
    *span = SignatureSpan();
    span->codeLength = size;
    std::string trailer;
    if (size < kTrailerSize) return errSecCSUnsigned;
    if (!ReadRange(fd, size - kTrailerSize, kTrailerSize, &trailer)) return errSecCSSignatureNotVerifiable;
    if (std::memcmp(trailer.data() + 8, kTrailerMagic, sizeof kTrailerMagic) != 0) return errSecCSUnsigned;
    const auto* p = reinterpret_cast<const unsigned char*>(trailer.data());
    uint32_t length = ReadLE32(p);
    if (length == 0 || length > kMaxSignatureSize || ReadLE32(p + 4) != 0 || length > size - kTrailerSize) {
        return errSecCSSignatureFailed;
    }
    span->signatureLength = length;
    span->signatureOffset = size - kTrailerSize - length;
    span->codeLength = span->signatureOffset;
    return errSecSuccess;
}

std::string EncodeTrailer(uint32_t signatureLength) {
    std::string trailer(kTrailerSize, '\0');
    for (int i = 0; i < 4; ++i) trailer[size_t(i)] = char((signatureLength >> (8 * i)) & 0xFF);
    std::memcpy(trailer.data() + 8, kTrailerMagic, sizeof kTrailerMagic);
    return trailer;
}

bool HashDescriptor(int fd, uint64_t length, Digest* digest) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    bool ok = context && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) == 1;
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

std::string Hex(const Digest& digest) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : digest) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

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
    if (!HashFile(layout.root + "/" + kInfoPlist, &info) || !HashFile(layout.root + "/" + kResourceSeal, &seal)) {
        return errSecCSBadResource;
    }
    *text = CodeDirectoryText(executable, codeLength, &info, &seal);
    return errSecSuccess;
}

bool MakeResourceSeal(const Layout& layout, std::string* seal, std::string* reason) {
    std::vector<Entry> entries;
    if (!ListResources(layout, &entries, reason)) return false;
    if (!HashEntries(layout.root, &entries)) {
        *reason = "cannot read a file of the bundle";
        return false;
    }
    CFMutableDictionaryRef files = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    CFMutableDictionaryRef links = CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks,
                                                            &kCFTypeDictionaryValueCallBacks);
    bool named = true;
    for (const Entry& entry : entries) {
        const std::string& value = entry.link ? entry.linkTarget : Hex(entry.digest);
        named = SetString(entry.link ? links : files, entry.relative, value) && named;
    }
    const void* keys[] = {CFSTR("files"), CFSTR("links")};
    const void* values[] = {files, links};
    CFDictionaryRef root = CFDictionaryCreate(nullptr, keys, values, 2, &kCFTypeDictionaryKeyCallBacks,
                                              &kCFTypeDictionaryValueCallBacks);
    CFDataRef data = named ? CFPropertyListCreateData(nullptr, root, kCFPropertyListXMLFormat_v1_0, 0, nullptr) : nullptr;
    CFRelease(files);
    CFRelease(links);
    CFRelease(root);
    if (!data) {
        *reason = "a file or link name of the bundle is not valid UTF-8";
        return false;
    }
    seal->assign(reinterpret_cast<const char*>(CFDataGetBytePtr(data)), size_t(CFDataGetLength(data)));
    CFRelease(data);
    return true;
}

OSStatus CheckResourceSeal(const Layout& layout) {
    std::string bytes, reason;
    if (platform_internal::ReadRegularFile(layout.root + "/" + kResourceSeal, kMaxSeal, &bytes) !=
        platform_internal::RegularFileRead::Read) {
        return errSecCSBadResource;
    }
    std::map<std::string, std::string> files, links;
    std::vector<Entry> entries;
    if (!ParseSeal(bytes, &files, &links) || !ListResources(layout, &entries, &reason)) return errSecCSBadResource;
    if (entries.size() != files.size() + links.size()) return errSecCSBadResource;
    for (const Entry& entry : entries) {
        const auto& sealed = entry.link ? links : files;
        auto found = sealed.find(entry.relative);
        if (found == sealed.end() || (entry.link && found->second != entry.linkTarget)) return errSecCSBadResource;
    }
    if (!HashEntries(layout.root, &entries)) return errSecCSBadResource;
    for (const Entry& entry : entries) {
        if (!entry.link && files[entry.relative] != Hex(entry.digest)) return errSecCSBadResource;
    }
    return errSecSuccess;
}

}  // namespace codesign
