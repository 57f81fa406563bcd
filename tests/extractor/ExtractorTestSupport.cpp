/*
 * Makes zip archives and app bundles for the launcher's tests and reads back what a run left on
 * disk. File, Folder and the With functions shape single entries as plain values, and BuildZip
 * lays the list out as bytes without checking it, so a hostile name or a wrong CRC goes through as
 * asked. MakeBundle has to come before the UUID functions, which work on a bundle already on disk.
 * TreeContents returns a sorted list, so two trees compare with ==.
 */
#include "tests/extractor/ExtractorTestSupport.h"

#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "extractor/macho_utils.h"
#include "tests/support/sandbox.h"

namespace seatest {
namespace {

// Low byte first, as zip wants; higher bits are dropped, so 70000 (0x11170) goes out as 70 11.
void put16(std::string& out, uint32_t v) {
    out.push_back(char(v & 0xFF));
    out.push_back(char((v >> 8) & 0xFF));
}
void put32(std::string& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

}  // namespace

ZipEntry File(const std::string& name, const std::string& data) {
    ZipEntry entry;
    entry.name = name;
    entry.data = data;
    return entry;
}

// Adds no slash: the caller ends the name with "/", which is what marks a folder in a zip.
ZipEntry Folder(const std::string& name) { return File(name, ""); }

// For system 3 the Unix mode belongs in the upper 16 bits, such as 0100755 << 16.
ZipEntry WithAttributes(ZipEntry entry, uint8_t system, uint32_t attributes) {
    entry.system = system;
    entry.attributes = attributes;
    return entry;
}

ZipEntry WithDamagedCrc(ZipEntry entry) {
    entry.damage_crc = true;
    return entry;
}

std::string BuildZip(const std::vector<ZipEntry>& entries) {
    std::string body, directory;
    for (const auto& e : entries) {
        uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), uInt(e.data.size())));
        // XOR with a nonzero constant changes any CRC, so the stored value can't match by chance.
        if (e.damage_crc) crc ^= 0x5A5A5A5A;
        // Taken before the local header is appended, as the directory must point at its signature.
        // With a 7-byte name and 1 byte of data, the next entry starts at 30 + 7 + 1 = 38.
        uint32_t offset = uint32_t(body.size());
        body += "PK\x03\x04";
        for (uint32_t v : {20u, 0u, uint32_t(e.method), uint32_t(e.dos_time), uint32_t(e.dos_date)}) put16(body, v);
        put32(body, crc);
        // Compressed and uncompressed size get the same value, whatever the method says.
        put32(body, uint32_t(e.data.size()));
        put32(body, uint32_t(e.data.size()));
        put16(body, uint32_t(e.name.size()));
        put16(body, 0);
        body += e.name + e.data;

        directory += "PK\x01\x02";
        // Maker in the high byte, zip version 2.0 in the low one: Unix gives 0x0314.
        put16(directory, uint32_t(e.system) << 8 | 20);
        for (uint32_t v : {20u, 0u, uint32_t(e.method), uint32_t(e.dos_time), uint32_t(e.dos_date)})
            put16(directory, v);
        put32(directory, crc);
        put32(directory, uint32_t(e.data.size()));
        put32(directory, uint32_t(e.data.size()));
        for (uint32_t v : {uint32_t(e.name.size()), 0u, 0u, 0u, 0u}) put16(directory, v);
        put32(directory, e.attributes);
        put32(directory, offset);
        directory += e.name;
    }
    std::string end = "PK\x05\x06";
    for (uint32_t v : {0u, 0u, uint32_t(entries.size()), uint32_t(entries.size())}) put16(end, v);
    put32(end, uint32_t(directory.size()));
    put32(end, uint32_t(body.size()));
    put16(end, 0);
    return body + directory + end;
}

std::string InfoPlist(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n";
}

std::string MakeBundle(const std::string& folder, const std::string& name) {
    std::string bundle = folder + "/" + name + ".app";
    suite_test::MakeDirs(bundle + "/Contents/MacOS");
    suite_test::WriteFile(bundle + "/Contents/Info.plist",
                          InfoPlist("  <key>CFBundleExecutable</key>\n  <string>seatest_app</string>\n"));
    std::filesystem::copy_file(SEATEST_APP, bundle + "/Contents/MacOS/seatest_app",
                               std::filesystem::copy_options::overwrite_existing);
    chmod((bundle + "/Contents/MacOS/seatest_app").c_str(), 0755);
    suite_test::WriteFile(bundle + "/Contents/Resources/readme.txt", "a resource\n");
    return bundle;
}

// A fill of 0x11 reads back from BundleUuid as 11111111-1111-1111-1111-111111111111.
void SetBundleUuid(const std::string& bundle, uint8_t fill) {
    uint8_t uuid[16];
    memset(uuid, fill, sizeof uuid);
    if (!set_uuid_app(bundle.c_str(), uuid)) throw std::runtime_error("cannot set the UUID of " + bundle);
}

std::string BundleUuid(const std::string& bundle) {
    uint8_t uuid[16];
    if (!get_uuid_app(bundle.c_str(), uuid)) return "";
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

void WriteFileMode(const std::string& path, const std::string& bytes, unsigned mode) {
    suite_test::WriteFile(path, bytes);
    chmod(path.c_str(), mode);
}

// lstat looks at the link itself, so a dangling symlink counts as existing.
bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Empty folders and file modes leave no trace in the result, so equal lists don't prove those
// equal.
std::vector<std::pair<std::string, std::string>> TreeContents(const std::string& root) {
    std::vector<std::pair<std::string, std::string>> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file())
            files.emplace_back(std::filesystem::relative(entry.path(), root).string(),
                               suite_test::ReadFile(entry.path().string()));
    std::sort(files.begin(), files.end());
    return files;
}

bool WaitForFile(const std::string& path) {
    for (int i = 0; i < 2000; ++i) {  // up to 20 s on a loaded machine
        if (Exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// "a\0\0b\0" gives "a", "" and "b": an empty field inside is kept, while a final NUL adds none.
std::vector<std::string> SplitRecord(const std::string& record) {
    std::vector<std::string> fields;
    size_t start = 0;
    while (start < record.size()) {
        size_t end = record.find('\0', start);
        if (end == std::string::npos) end = record.size();
        fields.push_back(record.substr(start, end - start));
        start = end + 1;
    }
    return fields;
}

}  // namespace seatest
