/*
 * Turns a folder or a manifest into the list of entries to pack, without reading any file
 * contents. Each entry starts as a copy of the caller's defaults, then takes its options and the
 * size and time of its source. Manifest lines are split by KvxSplitFields and passed to
 * ManifestLine, which hands options to KvxApplyOption; that one changes either the entry or the
 * archive-wide settings. On failure, entries added earlier stay in the caller's list.
 */
#include "tools/kvx/KvxManifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "tools/common/ToolFailure.h"

namespace fs = std::filesystem;

namespace {

// Base 0 accepts decimal, hexadecimal and octal, so "512", "0x200" and "01000" are the same
// number. The minus sign is refused because strtoull would wrap it to a large value, and *end
// catches trailing text as in "12k". errno is cleared first since strtoull sets it only on
// failure.
bool ParseNumber(const std::string& text, uint64_t limit, uint64_t* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 0);
    if (errno != 0 || *end != 0 || text[0] == '-' || v > limit) return false;
    *value = v;
    return true;
}

// The old compression flags are cleared first, so the last compress option wins and "none" needs
// nothing more.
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

// The file is read while the archive is written; here it is only looked at.
bool LoadEntry(const std::string& source, const std::string& name, KvxEntry& e, std::string* error) {
    struct stat info;
    if (stat(source.c_str(), &info) != 0) return FailWithMessage(error, "cannot read " + source + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return FailWithMessage(error, source + ": not a regular file");
    e.name = name;
    e.source = source;
    e.sourceSize = uint64_t(info.st_size);
    e.timeStamp = KvxTimeStampOf(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    return true;
}

std::string BackslashName(std::string name) {
    std::replace(name.begin(), name.end(), '/', '\\');
    return name;
}

bool ManifestLine(const std::vector<std::string>& f, const fs::path& base, KvxOptions& archive,
                  const KvxEntry& defaults, std::vector<KvxEntry>& entries, std::string* error) {
    // A set line is for archive-wide settings; per-file options on it are accepted but go into
    // this scratch entry, which is dropped.
    KvxEntry scratch = defaults;
    if (f[0] == "set") {
        for (size_t i = 1; i < f.size(); ++i)
            if (!KvxApplyOption(f[i], archive, scratch, error)) return false;
        return true;
    }
    if (f[0] == "delete" && f.size() >= 2) {
        KvxEntry e = defaults;
        // Assigned, not added, so compression and other flags from the defaults do not reach the
        // marker.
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
        // The third field is the archive name unless it looks like an option. "file a/b.txt
        // encipher" packs a\b.txt enciphered, while "file a/b.txt c.txt encipher" packs it as
        // c.txt and starts the options at index 3. The words compared here must match the options
        // KvxApplyOption takes without a value, or a new one would be read as a name.
        if (f.size() > 2 && f[2].find('=') == std::string::npos && f[2] != "encipher" &&
            f[2] != "key-adjusted" && f[2] != "single-unit") {
            name = f[2];
            next = 3;
        }
        for (size_t i = next; i < f.size(); ++i)
            if (!KvxApplyOption(f[i], archive, e, error)) return false;
        // Relative sources are resolved against the manifest's folder, not the current directory.
        fs::path source = fs::path(f[1]).is_absolute() ? fs::path(f[1]) : base / f[1];
        if (!LoadEntry(source.string(), name, e, error)) return false;
        entries.push_back(std::move(e));
        return true;
    }
    return FailWithMessage(error, "bad manifest line starting with \"" + f[0] + "\"");
}

}  // namespace

// Quotes switch splitting off and on and are dropped themselves, so a"b c"d is the one field ab
// cd. any records that a field has begun, which lets "" yield an empty field while runs of blanks
// yield none. There is no escape for a quote, and an unclosed one lasts to the end of the line.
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

namespace {

// Settings that take a number: where it goes and its largest value.
bool ApplyNumber(const std::string& key, uint64_t n, KvxOptions& archive, KvxEntry& e) {
    // The casts lose nothing because n was checked against NumberLimit for the same key. A key
    // must appear in both functions: with a limit alone, it is reported as a bad value.
    if (key == "locale") e.locale = uint16_t(n);
    else if (key == "platform") e.platform = uint8_t(n);
    else if (key == "huffman-type") e.unit.huffmanType = int(n);
    else if (key == "adpcm-shift") e.unit.adpcmShift = int(n);
    else if (key == "implode-literal") e.unit.implodeLiteralMode = int(n);
    else if (key == "implode-dict") e.unit.implodeDictionary = unsigned(n);
    else if (key == "zlib-level") e.unit.zlibLevel = int(n);
    else if (key == "sector-shift") archive.sectorShift = uint16_t(n);
    else if (key == "header-offset") archive.zeroPrefix = uint32_t(n);
    else if (key == "hash-size") archive.hashTableSize = uint32_t(n);
    else if (key == "mask") {
        e.flags = (e.flags & ~ARCHIVE_BLOCK_COMPRESSION_MASK) | ARCHIVE_BLOCK_MULTI;
        e.mask = uint8_t(n);
    } else return false;
    return true;
}

// Zero means the key is not a numeric setting, so no real key can have a limit of 0.
uint64_t NumberLimit(const std::string& key) {
    static const struct {
        const char* key;
        uint64_t limit;
    } kLimits[] = {{"locale", 0xFFFF},         {"platform", 0xFF},      {"huffman-type", 8},
                   {"adpcm-shift", 15},         {"implode-literal", 1},  {"implode-dict", 4096},
                   {"zlib-level", 9},           {"sector-shift", ARCHIVE_MAX_SECTOR_SHIFT},
                   {"header-offset", 0x40000000}, {"hash-size", ARCHIVE_MAX_ENTRIES}, {"mask", 0xFF}};
    for (const auto& l : kLimits)
        if (key == l.key) return l.limit;
    return 0;
}

bool ApplyAttributes(const std::string& value, KvxOptions& archive) {
    // The list replaces any earlier one: "crc32,md5" sets exactly those two flags, and "none" adds
    // nothing.
    archive.attributeFlags = 0;
    std::stringstream parts(value);
    std::string part;
    while (std::getline(parts, part, ',')) {
        if (part == "crc32") archive.attributeFlags |= ARCHIVE_ATTR_CRC32;
        else if (part == "time") archive.attributeFlags |= ARCHIVE_ATTR_TIME;
        else if (part == "md5") archive.attributeFlags |= ARCHIVE_ATTR_MD5;
        else if (part != "none") return false;
    }
    return true;
}

}  // namespace

// The first equals sign splits key from value, and its absence marks a bare option, so
// "encipher=1" is unknown. "platform=300" exceeds its limit of 255 and is a bad value.
// Archive-wide keys change archive even on a file line, and a failed option may leave settings
// partly changed.
bool KvxApplyOption(const std::string& option, KvxOptions& archive, KvxEntry& e, std::string* error) {
    size_t eq = option.find('=');
    std::string key = option.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : option.substr(eq + 1);
    bool bare = eq == std::string::npos;
    bool ok = true;
    if (bare && key == "encipher") e.flags |= ARCHIVE_BLOCK_ENCIPHERED;
    else if (bare && key == "key-adjusted") e.flags |= ARCHIVE_BLOCK_KEY_ADJUSTED;
    else if (bare && key == "single-unit") e.flags |= ARCHIVE_BLOCK_SINGLE_UNIT;
    else if (!bare && key == "compress") ok = ApplyCompression(value, e);
    else if (!bare && key == "attributes") ok = ApplyAttributes(value, archive);
    else if (!bare && key == "names") {
        ok = value == "on" || value == "off";
        archive.names = value == "on";
    } else if (!bare && NumberLimit(key) != 0) {
        uint64_t n = 0;
        ok = ParseNumber(value, NumberLimit(key), &n) && ApplyNumber(key, n, archive, e);
        // The reader looks for the header only at multiples of 512.
        if (ok && key == "header-offset" && n % ARCHIVE_SECTOR_BASE != 0) ok = false;
    } else {
        return FailWithMessage(error, "unknown option \"" + option + "\"");
    }
    return ok ? true : FailWithMessage(error, "bad value in \"" + option + "\"");
}

bool KvxEntriesFromFolder(const std::string& folder, const KvxEntry& defaults, std::vector<KvxEntry>& entries,
                          std::vector<std::string>* skipped, std::string* error, const std::string& leaveOut) {
    struct stat info, left;
    if (stat(folder.c_str(), &info) != 0) return FailWithMessage(error, "cannot read " + folder + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) return FailWithMessage(error, folder + ": not a folder");
    // leaveOut may not exist yet, in which case there is nothing to leave out. Device and inode
    // are compared below because the same file can be reached by differently spelled paths.
    const bool leaving = !leaveOut.empty() && stat(leaveOut.c_str(), &left) == 0;
    std::error_code ec;
    fs::path root(folder);
    std::vector<fs::path> files;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        // The archive's own earlier output is not packed into it.
        if (leaving && stat(it->path().c_str(), &info) == 0 && info.st_dev == left.st_dev && info.st_ino == left.st_ino)
            continue;
        files.push_back(it->path());
    }
    if (ec) return FailWithMessage(error, "cannot read " + folder + ": " + ec.message());
    // Directory order is not fixed, so sorting gives the same entries on each run and decides
    // which spelling is kept: A.txt sorts before a.txt and wins.
    std::sort(files.begin(), files.end());
    std::set<std::string> taken;
    for (const fs::path& path : files) {
        std::string name = BackslashName(path.lexically_relative(root).string());
        // Names are looked up without regard to case: the first spelling keeps the name.
        if (!taken.insert(KvxFoldName(name)).second) {
            if (skipped) skipped->push_back(name);
            continue;
        }
        KvxEntry e = defaults;
        if (!LoadEntry(path.string(), name, e, error)) return false;
        entries.push_back(std::move(e));
    }
    return true;
}

bool KvxEntriesFromManifest(const std::string& manifest, KvxOptions& archive, const KvxEntry& defaults,
                            std::vector<KvxEntry>& entries, std::string* error) {
    std::ifstream in(manifest);
    if (!in) return FailWithMessage(error, "cannot read " + manifest + ": " + std::strerror(errno));
    fs::path base = fs::path(manifest).parent_path();
    std::string line;
    // Blank and comment lines are counted too, so the number in an error matches the manifest. A #
    // starts a comment only at the first field; later it is ordinary text.
    for (int number = 1; std::getline(in, line); ++number) {
        std::vector<std::string> fields = KvxSplitFields(line);
        if (fields.empty() || fields[0][0] == '#') continue;
        std::string message;
        if (!ManifestLine(fields, base, archive, defaults, entries, &message))
            return FailWithMessage(error, manifest + ":" + std::to_string(number) + ": " + message);
    }
    return true;
}
