#include "tools/kvx/KvxManifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

bool Fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

bool ParseNumber(const std::string& text, uint64_t limit, uint64_t* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != 0 || text[0] == '-' || v > limit) return false;
    *value = v;
    return true;
}

bool ApplyCompression(const std::string& method, KvxEntry& e) {
    e.flags &= ~ARCHIVE_BLOCK_COMPRESSION_MASK;
    static const struct {
        const char* name;
        uint8_t mask;
    } kMethods[] = {{"zlib", COMPRESSION_ZLIB},
                    {"huffman", COMPRESSION_HUFFMAN},
                    {"adpcm-mono", COMPRESSION_ADPCM_MONO},
                    {"adpcm-stereo", COMPRESSION_ADPCM_STEREO}};
    if (method == "none") return true;
    if (method == "implode") {
        e.flags |= ARCHIVE_BLOCK_IMPLODE;
        return true;
    }
    for (const auto& m : kMethods) {
        if (method == m.name) {
            e.flags |= ARCHIVE_BLOCK_MULTI;
            e.mask = m.mask;
            return true;
        }
    }
    return false;
}

bool ReadWholeFile(const std::string& path, std::vector<uint8_t>& data, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(error, "cannot read " + path);
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return Fail(error, "cannot read " + path);
    return true;
}

uint64_t TimeStampOf(const std::string& path) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return 0;
    return KvxTimeStampOf(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

bool LoadEntry(const std::string& source, const std::string& name, KvxEntry& e, std::string* error) {
    e.name = name;
    e.timeStamp = TimeStampOf(source);
    return ReadWholeFile(source, e.data, error);
}

std::string BackslashName(std::string name) {
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

bool ManifestLine(const std::vector<std::string>& f, const fs::path& base, KvxOptions& archive,
                  const KvxEntry& defaults, std::vector<KvxEntry>& entries, std::string* error) {
    KvxEntry scratch = defaults;
    if (f[0] == "set") {
        for (size_t i = 1; i < f.size(); ++i)
            if (!KvxApplyOption(f[i], archive, scratch, error)) return false;
        return true;
    }
    if (f[0] == "delete" && f.size() >= 2) {
        KvxEntry e = defaults;
        e.flags = ARCHIVE_BLOCK_DELETE_MARKER;
        e.name = f[1];
        for (size_t i = 2; i < f.size(); ++i)
            if (!KvxApplyOption(f[i], archive, e, error)) return false;
        entries.push_back(e);
        return true;
    }
    if (f[0] == "file" && f.size() >= 2) {
        KvxEntry e = defaults;
        size_t next = 2;
        std::string name = BackslashName(f[1]);
        if (f.size() > 2 && f[2].find('=') == std::string::npos && f[2] != "encipher" &&
            f[2] != "key-adjusted" && f[2] != "single-unit") {
            name = f[2];
            next = 3;
        }
        for (size_t i = next; i < f.size(); ++i)
            if (!KvxApplyOption(f[i], archive, e, error)) return false;
        fs::path source = fs::path(f[1]).is_absolute() ? fs::path(f[1]) : base / f[1];
        if (!LoadEntry(source.string(), name, e, error)) return false;
        entries.push_back(std::move(e));
        return true;
    }
    return Fail(error, "bad manifest line starting with \"" + f[0] + "\"");
}

}  // namespace

std::vector<std::string> KvxSplitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::string current;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
            if (any) fields.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    if (any) fields.push_back(current);
    return fields;
}

bool KvxApplyOption(const std::string& option, KvxOptions& archive, KvxEntry& e, std::string* error) {
    size_t eq = option.find('=');
    std::string key = option.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
    uint64_t n = 0;
    bool ok = true;
    if (key == "encipher" && eq == std::string::npos) e.flags |= ARCHIVE_BLOCK_ENCIPHERED;
    else if (key == "key-adjusted" && eq == std::string::npos)
        e.flags |= ARCHIVE_BLOCK_KEY_ADJUSTED;
    else if (key == "single-unit" && eq == std::string::npos) e.flags |= ARCHIVE_BLOCK_SINGLE_UNIT;
    else if (key == "compress") ok = ApplyCompression(value, e);
    else if (key == "mask" && (ok = ParseNumber(value, 0xFF, &n))) {
        e.flags = (e.flags & ~ARCHIVE_BLOCK_COMPRESSION_MASK) | ARCHIVE_BLOCK_MULTI;
        e.mask = uint8_t(n);
    } else if (key == "locale" && (ok = ParseNumber(value, 0xFFFF, &n))) e.locale = uint16_t(n);
    else if (key == "platform" && (ok = ParseNumber(value, 0xFF, &n))) e.platform = uint8_t(n);
    else if (key == "huffman-type" && (ok = ParseNumber(value, 8, &n))) e.unit.huffmanType = int(n);
    else if (key == "adpcm-shift" && (ok = ParseNumber(value, 15, &n))) e.unit.adpcmShift = int(n);
    else if (key == "implode-literal" && (ok = ParseNumber(value, 1, &n))) e.unit.implodeLiteralMode = int(n);
    else if (key == "implode-dict" && (ok = ParseNumber(value, 4096, &n))) e.unit.implodeDictionary = unsigned(n);
    else if (key == "zlib-level" && (ok = ParseNumber(value, 9, &n))) e.unit.zlibLevel = int(n);
    else if (key == "sector-shift" && (ok = ParseNumber(value, ARCHIVE_MAX_SECTOR_SHIFT, &n)))
        archive.sectorShift = uint16_t(n);
    else if (key == "header-offset" && (ok = ParseNumber(value, 0x40000000, &n))) archive.prefix.assign(n, 0);
    else if (key == "hash-size" && (ok = ParseNumber(value, ARCHIVE_MAX_ENTRIES, &n)))
        archive.hashTableSize = uint32_t(n);
    else if (key == "names") {
        ok = value == "on" || value == "off";
        archive.names = value == "on";
    } else if (key == "attributes") {
        archive.attributeFlags = 0;
        std::stringstream parts(value);
        std::string part;
        while (ok && std::getline(parts, part, ',')) {
            if (part == "crc32") archive.attributeFlags |= ARCHIVE_ATTR_CRC32;
            else if (part == "time") archive.attributeFlags |= ARCHIVE_ATTR_TIME;
            else if (part == "md5") archive.attributeFlags |= ARCHIVE_ATTR_MD5;
            else ok = part == "none";
        }
    } else {
        return Fail(error, "unknown option \"" + option + "\"");
    }
    return ok ? true : Fail(error, "bad value in \"" + option + "\"");
}

bool KvxEntriesFromFolder(const std::string& folder, const KvxEntry& defaults,
                          std::vector<KvxEntry>& entries, std::string* error) {
    std::error_code ec;
    fs::path root(folder);
    if (!fs::is_directory(root, ec)) return Fail(error, folder + " is not a folder");
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    if (ec) return Fail(error, "cannot list " + folder + ": " + ec.message());
    std::sort(files.begin(), files.end());
    for (const fs::path& path : files) {
        KvxEntry e = defaults;
        if (!LoadEntry(path.string(), BackslashName(path.lexically_relative(root).string()), e, error))
            return false;
        entries.push_back(std::move(e));
    }
    return true;
}

bool KvxEntriesFromManifest(const std::string& manifest, KvxOptions& archive, const KvxEntry& defaults,
                            std::vector<KvxEntry>& entries, std::string* error) {
    std::ifstream in(manifest);
    if (!in) return Fail(error, "cannot read " + manifest);
    fs::path base = fs::path(manifest).parent_path();
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::vector<std::string> fields = KvxSplitFields(line);
        if (fields.empty() || fields[0][0] == '#') continue;
        std::string message;
        if (!ManifestLine(fields, base, archive, defaults, entries, &message))
            return Fail(error, manifest + ":" + std::to_string(number) + ": " + message);
    }
    return true;
}
