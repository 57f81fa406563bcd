// Writes the seed corpora of the fuzz targets into OUT/<target>/, made with
// the project's own encoders, zip writer and image layouts, so that nothing
// binary has to be kept in the source tree. The archives come from
// archive_seeds.sh (the kvx tool), which takes its input files from
// OUT/archive-input/.
#include <sys/stat.h>
#include <zip.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/corefoundation/CoreFoundation.h"
#include "tools/common/ZipWriter.h"
#include "tools/encoders/Encoders.h"

namespace {

// Set by main before any writer runs; every path below starts with it.
std::string g_out;
// Failures are counted rather than ending the run, so one bad seed does not keep the others from
// being written. main turns the count into the exit code.
int g_failures = 0;

// Makes each parent in turn: "out/zip" makes "out", then "out/zip". The search starts at 1 to pass
// over the slash of an absolute path. mkdir's result is ignored because a folder that already
// exists is the normal case.
void MakeDirs(const std::string& path) {
    for (size_t slash = path.find('/', 1); ; slash = path.find('/', slash + 1)) {
        mkdir(path.substr(0, slash).c_str(), 0755);
        if (slash == std::string::npos) return;
    }
}

// A folder that could not be made shows up here, as the stream then fails to open and the failure
// is counted.
void Write(const std::string& target, const std::string& name, const ByteVector& bytes) {
    MakeDirs(g_out + "/" + target);
    std::ofstream out(g_out + "/" + target + "/" + name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) ++g_failures;
}

void WriteText(const std::string& target, const std::string& name, const std::string& text) {
    Write(target, name, ByteVector(text.begin(), text.end()));
}

// The index i * 7 / 5 runs 0, 1, 2, 4, 5, 7, skipping letters, and the modulus leaves out the
// terminating NUL. The 68 characters make the output repeat every 340 bytes, which gives the
// compressors matches to find, and it is the same on every run.
ByteVector Prose(size_t size) {
    static const char kWords[] = "the quick brown fox jumps over the lazy dog while the river runs on ";
    ByteVector bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(kWords[(i * 7 / 5) % (sizeof kWords - 1)]);
    return bytes;
}

// 16-bit little-endian samples of a slow wave.
ByteVector Samples(size_t count) {
    // Two bytes a sample, low byte first, so 1000 samples give 2000 bytes. The peak of 12000 stays
    // inside 16 bits, and one wave takes about 57 samples.
    ByteVector bytes;
    for (size_t i = 0; i < count; ++i) {
        int16_t sample = int16_t(12000 * std::sin(double(i) / 9.0));
        bytes.push_back(uint8_t(sample & 0xFF));
        bytes.push_back(uint8_t((uint16_t(sample) >> 8) & 0xFF));
    }
    return bytes;
}

// A decoder seed: the output room as two little-endian bytes, then the stream.
ByteVector WithRoom(size_t room, const ByteVector& stream, int lead = -1) {
    // A lead of -1 means no lead byte. A room of 700 becomes BC 02; the stereo ADPCM seed with a
    // room of 2000 starts 01 D0 07.
    ByteVector seed;
    if (lead >= 0) seed.push_back(uint8_t(lead));
    seed.push_back(uint8_t(room & 0xFF));
    seed.push_back(uint8_t((room >> 8) & 0xFF));
    seed.insert(seed.end(), stream.begin(), stream.end());
    return seed;
}

// The room given with each stream is the length of the data that was encoded, so a decoder has
// just enough space for the whole output. An encoder that declines a combination leaves out that
// seed without counting a failure.
void DecoderSeeds() {
    const ByteVector text = Prose(3000), pcm = Samples(1000);
    for (int type = 0; type <= 8; ++type) {
        ByteVector stream;
        if (HuffmanCompress(type, text.data(), 700, stream)) Write("huffman", "type" + std::to_string(type), WithRoom(700, stream));
    }
    for (int literal = 0; literal <= 1; ++literal)
        for (unsigned dictionary : {1024u, 2048u, 4096u}) {
            ByteVector stream;
            if (Implode(literal, dictionary, text.data(), text.size(), stream))
                Write("explode", "lit" + std::to_string(literal) + "-dict" + std::to_string(dictionary),
                      WithRoom(text.size(), stream, 7));
        }
    for (int channels = 1; channels <= 2; ++channels)
        for (int shift : {0, 2, 5}) {
            ByteVector stream;
            // The lead byte is 0 for mono and 1 for stereo, the low bit by which AdpcmFuzz chooses
            // its decoder.
            if (AdpcmCompress(channels, shift, pcm.data(), pcm.size(), stream, nullptr))
                Write("adpcm", "ch" + std::to_string(channels) + "-shift" + std::to_string(shift),
                      WithRoom(pcm.size(), stream, channels - 1));
        }
    for (uint8_t mask : {0x01, 0x02, 0x08, 0x03, 0x0A, 0x0B, 0x40, 0x80, 0x41, 0x81, 0x42, 0x82}) {
        // Masks with either of the top two bits get the samples, the rest the text: 0x41 encodes
        // samples, 0x0B text. Both sources are longer than the 1024 bytes taken.
        const ByteVector& data = (mask & 0xC0) ? pcm : text;
        ByteVector stored;
        std::string error;
        char name[16];
        std::snprintf(name, sizeof name, "mask%02X", mask);
        if (EncodeUnit(mask, data.data(), 1024, UnitOptions(), stored, nullptr, &error))
            Write("decompress", name, WithRoom(1024, stored));
    }
}

// The source may also be a single file, as for single.zip. The result is left to the caller to
// count.
bool ZipFromFolder(const std::string& name, const std::string& folder, const std::string& entry) {
    const std::string path = g_out + "/zip/" + name;
    return zip_archive_write(path.c_str(), entry.c_str(), folder.c_str());
}

// A zip written with libzip directly, for entries the packer never makes.
void ZipOfOddEntries(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                     const std::string& link, const std::string& linkTarget) {
    const std::string path = g_out + "/zip/" + name;
    // Truncating drops the archive of an earlier run, so its entries do not mix with the new ones.
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, nullptr);
    if (!archive) return void(++g_failures);
    for (const auto& file : files) {
        // A name ending in a slash makes a folder entry; its content string is ignored.
        if (!file.first.empty() && file.first.back() == '/') {
            zip_dir_add(archive, file.first.c_str(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        // libzip reads the buffer only at zip_close and, because of the final 1, frees it itself,
        // hence a heap copy. strdup stops at a NUL, so the contents passed in must hold none.
        zip_source_t* data = zip_source_buffer(archive, strdup(file.second.c_str()), file.second.size(), 1);
        zip_file_add(archive, file.first.c_str(), data, ZIP_FL_ENC_UTF_8);
    }
    if (!link.empty()) {
        zip_source_t* data = zip_source_buffer(archive, strdup(linkTarget.c_str()), linkTarget.size(), 1);
        zip_int64_t index = zip_file_add(archive, link.c_str(), data, ZIP_FL_ENC_UTF_8);
        // A zip stores a symbolic link as a file whose content is the target. What marks it as a
        // link is the Unix mode 0120777 in the upper 16 bits of the external attributes. The link
        // is added after all the files.
        if (index >= 0) zip_file_set_external_attributes(archive, zip_uint64_t(index), 0, ZIP_OPSYS_UNIX, (0120777u << 16));
    }
    // Nothing reaches the disk before this call, so errors in writing the archive appear here.
    if (zip_close(archive) != 0) ++g_failures;
}

void ZipSeeds() {
    // zip_open does not create folders, so this must come first.
    MakeDirs(g_out + "/zip");
    const std::string tree = g_out + "/zip-input/Fuzz.app";
    MakeDirs(tree + "/Contents/MacOS");
    // An empty folder gives the packer a case that no file's path implies.
    MakeDirs(tree + "/Contents/Resources/empty");
    // The unnamed stream closes at the end of its statement, so the file is complete before the
    // packer reads it.
    std::ofstream(tree + "/Contents/Info.plist") << "<plist><dict><key>CFBundleExecutable</key><string>Fuzz</string></dict></plist>\n";
    std::ofstream(tree + "/Contents/MacOS/Fuzz") << "#!/bin/sh\nexit 0\n";
    if (!ZipFromFolder("bundle.zip", tree, "Fuzz.app")) ++g_failures;
    if (!ZipFromFolder("single.zip", tree + "/Contents/Info.plist", "Info.plist")) ++g_failures;
    ZipOfOddEntries("folders.zip", {{"A.app/", ""}, {"A.app/Contents/", ""}, {"A.app/Contents/x", "x"}}, "", "");
    // The harmless entry comes first, so an unpacker that checked names only as it went would
    // already have written a file by the time it met the climbing one.
    ZipOfOddEntries("climb.zip", {{"A.app/ok", "ok"}, {"../a/escaped", "no"}}, "", "");
    ZipOfOddEntries("absolute.zip", {{"/tmp/fuzz-absolute-entry", "no"}}, "", "");
    ZipOfOddEntries("link.zip", {{"A.app/ok", "ok"}}, "A.app/out", "../../../../..");
    // "A.app/in" is at once a link and the folder of another entry, so the two names clash.
    ZipOfOddEntries("link-then-file.zip", {{"A.app/in/file", "through"}}, "A.app/in", "/tmp");
}

// Writes in the host's byte order, or the opposite one when swapped. There is no bounds check: the
// caller must have sized the buffer for at + 4 bytes.
void Put32(ByteVector& b, size_t at, uint32_t v, bool swapped) {
    if (swapped) v = __builtin_bswap32(v);
    std::memcpy(b.data() + at, &v, 4);
}

// Copies no terminator. The names rely on the zero-filled buffer for their padding and must fit a
// 16-byte field.
void PutName(ByteVector& b, size_t at, const char* name) { std::memcpy(b.data() + at, name, std::strlen(name)); }

// A Mach-O image with an LC_UUID and a segment "__ARCHIVE" holding the
// sections "__data" and "__options".
ByteVector MachO(bool wide, bool swapped) {
    // Sizes of the Mach-O header, segment command and section record in both widths. The commands
    // take 24 + 72 + 160 = 256 bytes in the wide form and 24 + 56 + 136 = 216 in the narrow one;
    // 64 zero bytes follow them.
    const size_t header = wide ? 32 : 28, segment = wide ? 72 : 56, section = wide ? 80 : 68;
    const size_t commands = 24 + segment + 2 * section;
    ByteVector b(header + commands + 64, 0);
    Put32(b, 0, wide ? 0xFEEDFACF : 0xFEEDFACE, swapped);
    Put32(b, 4, 7, swapped);
    Put32(b, 12, 2, swapped);
    // The number of load commands, the UUID and the segment; the next line gives their total size.
    // Both must change when a command is added, or a walker stops early or runs on.
    Put32(b, 16, 2, swapped);
    Put32(b, 20, uint32_t(commands), swapped);
    size_t at = header;
    Put32(b, at, 0x1B, swapped);
    Put32(b, at + 4, 24, swapped);
    // The UUID is a plain byte string, so it is the same in the swapped images.
    for (int i = 0; i < 16; ++i) b[at + 8 + i] = uint8_t(0xA0 + i);
    at += 24;
    Put32(b, at, wide ? 0x19 : 0x1, swapped);
    // A segment command's size includes the section records behind it: 232 bytes wide, 192 narrow.
    Put32(b, at + 4, uint32_t(segment + 2 * section), swapped);
    PutName(b, at + 8, "__ARCHIVE");
    // The section count, which must match the number of names in the loop below.
    Put32(b, at + (wide ? 64 : 48), 2, swapped);
    at += segment;
    for (const char* name : {"__data", "__options"}) {
        PutName(b, at, name);
        // Each section record repeats its segment's name 16 bytes in, after its own.
        PutName(b, at + 16, "__ARCHIVE");
        at += section;
    }
    return b;
}

void Put16LE(ByteVector& b, size_t at, uint16_t v) { b[at] = uint8_t(v); b[at + 1] = uint8_t(v >> 8); }
// Writes byte by byte, so the result is little-endian on any host, unlike Put32. For an 8-byte ELF
// field it sets the low half, and the zero-filled buffer supplies the rest.
void Put32LE(ByteVector& b, size_t at, uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i)); }

// A 64-bit ELF file whose only program header is a note with a 16-byte build ID.
ByteVector ElfWithBuildId() {
    // File header, one program header, then the note. The note starts at 64 + 56 = 120 and the
    // build ID at 120 + 12 + 4 = 136; the offsets below depend on this layout.
    ByteVector b(64 + 56 + 36, 0);
    std::memcpy(b.data(), "\x7f" "ELF", 4);
    b[4] = 2;  // 64-bit
    b[5] = 1;  // little-endian
    b[6] = 1;
    Put16LE(b, 16, 2);
    Put16LE(b, 18, 62);
    Put32LE(b, 20, 1);
    Put32LE(b, 32, 64);  // program headers at 64
    // Size of the file header, size of one program header, and their number.
    Put16LE(b, 52, 64);
    Put16LE(b, 54, 56);
    Put16LE(b, 56, 1);
    Put32LE(b, 64, 4);         // PT_NOTE
    Put32LE(b, 64 + 8, 120);   // offset
    Put32LE(b, 64 + 32, 36);   // file size
    // Length of the note's name, counting its NUL, then the length of the ID.
    Put32LE(b, 120, 4);
    Put32LE(b, 124, 16);
    Put32LE(b, 128, 3);        // NT_GNU_BUILD_ID
    std::memcpy(b.data() + 132, "GNU", 4);
    // Gives 00, 11, 22 up to FF, easy to recognise in a dump.
    for (int i = 0; i < 16; ++i) b[136 + i] = uint8_t(i * 17);
    return b;
}

void ImageSeeds() {
    Write("macho", "macho32", MachO(false, false));
    Write("macho", "macho64", MachO(true, false));
    Write("macho", "macho32-swapped", MachO(false, true));
    Write("macho", "macho64-swapped", MachO(true, true));
    Write("macho", "elf64-build-id", ElfWithBuildId());
}

// Leaves the plist element open; each text built on it must add the closing tag.
const char kPlistHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";

// The same list in the binary form, read and written by the platform layer.
void WriteBinaryPlist(const std::string& target, const std::string& name, const std::string& xml) {
    CFDataRef data = CFDataCreate(nullptr, reinterpret_cast<const UInt8*>(xml.data()), CFIndex(xml.size()));
    CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
    // XML that does not parse gives no list and hence no binary form, so either step failing
    // counts as one failure.
    CFDataRef binary = list ? CFPropertyListCreateData(nullptr, list, kCFPropertyListBinaryFormat_v1_0, 0, nullptr)
                            : nullptr;
    if (binary == nullptr) ++g_failures;
    else Write(target, name, ByteVector(CFDataGetBytePtr(binary), CFDataGetBytePtr(binary) + CFDataGetLength(binary)));
    // CFRelease must not be given null, so both results are tested first.
    if (binary) CFRelease(binary);
    if (list) CFRelease(list);
    CFRelease(data);
}

void PlistSeeds() {
    const std::string every = std::string(kPlistHead) +
        "<dict>\n <key>Locale</key><integer>1701729619</integer>\n <key>Launcher</key><string>/Applications/Grim.app</string>\n"
        " <key>ratio</key><real>0.5</real>\n <key>on</key><true/>\n <key>off</key><false/>\n"
        " <key>blob</key><data>AAECAwQ=</data>\n <key>when</key><date>2026-12-19T02:00:00Z</date>\n"
        " <key>list</key><array><string>a</string><integer>-7</integer><dict/></array>\n"
        " <key>nested</key><dict><key>deep</key><array><array/></array></dict>\n</dict>\n</plist>\n";
    // Both targets take property lists, so they share the seeds. The array root serves
    // PreferencesFuzz as a file that parses but is no dictionary.
    for (const char* target : {"plist", "preferences"}) {
        WriteText(target, "every-type.plist", every);
        WriteText(target, "empty-dict.plist", std::string(kPlistHead) + "<dict/>\n</plist>\n");
        WriteText(target, "array-root.plist", std::string(kPlistHead) + "<array><string>x</string></array>\n</plist>\n");
        WriteBinaryPlist(target, "every-type.bplist", every);
        // The string is split after \xA9 because the "e" that follows would be read as another hex
        // digit. The carriage return is written as &#13; since an XML parser turns a bare one into
        // a line feed.
        WriteBinaryPlist(target, "array-root.bplist", std::string(kPlistHead) +
            "<array><string>Donn\xC3\xA9""es</string><integer>70000</integer><string>a&#13;b</string></array>\n</plist>\n");
    }
    WriteText("infoplist", "Info.plist", std::string(kPlistHead) +
        "<dict>\n <key>CFBundleIdentifier</key><string>com.vantrell.Fuzz</string>\n"
        " <key>CFBundleExecutable</key><string>Fuzz</string>\n</dict>\n</plist>\n");
    // From Contents/MacOS this leads to Contents/up, where InfoPlistFuzz plants a program.
    WriteText("infoplist", "climbing.plist", std::string(kPlistHead) +
        "<dict><key>CFBundleExecutable</key><string>../up</string></dict></plist>\n");
    // Three steps up from Contents/MacOS leave the bundle and reach the "outside" program planted
    // beside it.
    WriteText("infoplist", "climbing-far.plist", std::string(kPlistHead) +
        "<dict><key>CFBundleExecutable</key><string>../../../outside</string></dict></plist>\n");
    WriteText("infoplist", "no-executable.plist", std::string(kPlistHead) + "<dict><key>CFBundleName</key><string>Fuzz</string></dict></plist>\n");
}

void ArchiveInputs() {
    const std::string input = g_out + "/archive-input";
    MakeDirs(input + "/data");
    // ArchiveFuzz tries the name config.txt even when an archive's list does not mention it.
    Write("archive-input", "config.txt", ByteVector({'[', 'Q', 'u', 'e', 'l', 'l', 'o', 'r', 'N', 'e', 't', ']', '\n',
                                                      'L', 'A', 'N', 'G', 'I', 'D', '=', 'e', 'n', 'U', 'S', '\n'}));
    Write("archive-input/data", "text.txt", Prose(2500));
    Write("archive-input/data", "samples.wav", Samples(1200));
    // A one-byte file, the smallest that still has content.
    Write("archive-input/data", "one.bin", ByteVector(1, 0x5A));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seedgen OUT\n");
        return 2;
    }
    g_out = argv[1];
    MakeDirs(g_out);
    DecoderSeeds();
    ZipSeeds();
    ImageSeeds();
    PlistSeeds();
    ArchiveInputs();
    // No seeds are written into these here; the folders are made so that they exist for whatever
    // fills or reads them.
    for (const char* target : {"archive", "profile", "signature"}) MakeDirs(g_out + "/" + target);
    if (g_failures) std::fprintf(stderr, "fuzz_seedgen: %d seeds could not be written\n", g_failures);
    // The count itself is not returned, since an exit status keeps only 8 bits and 256 failures
    // would read as success.
    return g_failures ? 1 : 0;
}
