/*
 * Checks how UUIDs, segments, sections and bundle executables are found, mostly on input assembled
 * byte by byte. Image collects the bytes, and MachO and Elf use it to lay out small files. The
 * finders get images in memory, while get_uuid_executable reads files written into a Sandbox.
 * BundleLookup builds .app folders around a property list and compares the path that comes back.
 * The tests repeat the layout arithmetic by hand to swap, damage or cut single words, so a change
 * to the sizes in MachO must be carried into their offsets.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <thread>
#include <filesystem>
#include <string>
#include <vector>

#include "extractor/macho_utils.h"
#include "tests/extractor/ExtractorTestSupport.h"
#include "tests/support/sandbox.h"

namespace {

// An image under construction, kept in 8-byte aligned storage.
class Image {
public:
    // Integers go in with the host's byte order, so an image reads as native until its words are
    // swapped.
    void u32(uint32_t v) { append(&v, 4); }
    void u64(uint64_t v) { append(&v, 8); }
    // A name of 16 characters fills the field and leaves no terminator, and a longer one is cut.
    // Readers therefore have to limit every comparison to 16 bytes.
    void name16(const std::string& name) {
        char field[16] = {};
        memcpy(field, name.data(), std::min<size_t>(16, name.size()));
        append(field, 16);
    }
    void zeros(size_t n) { bytes_.append(n, '\0'); }
    void append(const void* p, size_t n) { bytes_.append(static_cast<const char*>(p), n); }
    // Overwrites four bytes already appended. There is no bounds check, so at + 4 must not exceed
    // size().
    void put32(size_t at, uint32_t v) { memcpy(bytes_.data() + at, &v, 4); }
    size_t size() const { return bytes_.size(); }
    std::string& bytes() { return bytes_; }
    // An aligned copy for the functions under test.
    const void* data() {
        // The size is rounded up to whole words: 244 bytes need 31 words, or 248 bytes. Each call
        // copies bytes_ afresh, so a later put32 shows only after another data() call, and a
        // pointer from an earlier call should not be used past that.
        storage_.assign((bytes_.size() + 7) / 8, 0);
        memcpy(storage_.data(), bytes_.data(), bytes_.size());
        return storage_.data();
    }

private:
    std::string bytes_;
    // The uint64_t elements give the alignment that the string in bytes_ does not promise.
    std::vector<uint64_t> storage_;
};

// Sixteen different values, so that a shifted or byte-swapped copy cannot compare equal.
const uint8_t kUuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// A Mach-O image: header, then a segment with two sections, then LC_UUID.
Image MachO(bool is64, const std::string& segment = "__ARCHIVE", const std::string& section = "__data") {
    // In the 64-bit form the header takes bytes 0 to 31, the segment command starts at 32, LC_UUID
    // at 264, and the image ends at 288. In the 32-bit form the same places are 0, 28, 220 and
    // 244.
    Image image;
    image.u32(is64 ? MH_MAGIC_64 : MH_MAGIC);
    // sizeofcmds goes in as 0 here because the commands are not laid out yet; the last step fills
    // it in.
    for (uint32_t v : {7u, 3u, 2u, 2u, 0u, 0u}) image.u32(v);  // cpu, subtype, filetype, ncmds, sizeofcmds, flags
    // The 64-bit header has one more reserved word, which makes it 32 bytes instead of 28.
    if (is64) image.u32(0);
    size_t start = image.size();
    image.u32(is64 ? LC_SEGMENT_64 : LC_SEGMENT);
    // The command's size includes the section records behind it: 72 + 160 = 232 bytes, or 56 + 136
    // = 192. The walk uses it to step to LC_UUID, so it has to match what is appended below.
    image.u32(is64 ? 72 + 2 * 80 : 56 + 2 * 68);
    image.name16(segment);
    image.zeros(is64 ? 32 : 16);  // addresses and sizes
    image.zeros(8);               // protections
    image.u32(2);                 // nsects
    image.u32(0);
    for (const std::string& name : {std::string("__first"), section}) {
        image.name16(name);
        image.name16(segment);
        // Two names of 16 bytes and this remainder make up one section record: 32 + 48 = 80 bytes,
        // or 32 + 36 = 68.
        image.zeros(is64 ? 48 : 36);
    }
    image.u32(LC_UUID);
    image.u32(24);
    image.append(kUuid, 16);
    // Offset 20 is sizeofcmds in both header forms. It counts from the end of the header: 288 - 32
    // = 256, or 244 - 28 = 216.
    image.put32(20, uint32_t(image.size() - start));
    return image;
}

// Reverses the bytes of each listed 32-bit word in place. Listing an offset twice would restore
// the word.
void SwapWordsAt(Image& image, std::initializer_list<size_t> offsets) {
    for (size_t at : offsets) {
        uint32_t v;
        memcpy(&v, image.bytes().data() + at, 4);
        image.put32(at, __builtin_bswap32(v));
    }
}

TEST(MachO, ByteSwappedHeaderIsWalked) {
    Image image = MachO(false);
    const size_t segment = 28, uuid = 28 + 56 + 2 * 68;
    // These are the seven header words, the type and size of both commands, and the segment's
    // section count at its offset 48. Names and the UUID are byte strings and stay as they are,
    // and the remaining numbers are zero, which reads the same in either order.
    SwapWordsAt(image, {0, 4, 8, 12, 16, 20, 24, segment, segment + 4, segment + 48, uuid, uuid + 4});
    uint8_t found_uuid[16];
    ASSERT_TRUE(get_uuid_memory(image.data(), image.size(), found_uuid));
    EXPECT_EQ(0, memcmp(found_uuid, kUuid, 16));
    auto* header = static_cast<const mach_header*>(image.data());
    const segment_command* found = find_segment(header, image.size(), "__ARCHIVE");
    ASSERT_NE(nullptr, found);
    // find_section gets the segment alone, without the header and its magic, and still has to cope
    // with the swapped section count.
    EXPECT_NE(nullptr, find_section(found, "__data"));
}

// Each case damages one valid 64-bit image and asks for the UUID. Since LC_UUID is the second
// command, a walk that stops at a bad segment command never reaches it.
TEST(MachO, MalformedCommandsEndTheWalk) {
    // The result is 264, the place of LC_UUID in the 64-bit image.
    const size_t uuid_at = 32 + 72 + 2 * 80;
    struct Case {
        const char* what;
        size_t at;  // word to change; with value 0 and at 0 nothing changes
        uint32_t value;
        size_t length_cut;  // bytes taken off the mapped length
        bool found;
        size_t also_at = 0;  // a second word to change, when not 0
        uint32_t also_value = 0;
    };
    // Offset 36 holds the segment's size and 268 that of LC_UUID. A sizeofcmds of 232 covers the
    // segment only, so the UUID lies outside it. A cut of 8 leaves 280 bytes, while header and
    // commands claim 288. An ncmds of 1000 does no harm if the UUID comes first, and without one
    // the walk has to end after the 256 bytes of commands.
    const Case cases[] = {
        {"valid", 0, 0, 0, true},
        {"cmdsize below 8", 32 + 4, 4, 0, false},
        {"cmdsize zero", uuid_at + 4, 0, 0, false},
        {"cmdsize past the end", uuid_at + 4, 4096, 0, false},
        {"cmdsize not a multiple of 8", 32 + 4, 72 + 2 * 80 + 4, 0, false},
        {"sizeofcmds too small", 20, 72 + 2 * 80, 0, false},
        {"mapped length too short", 0, 0, 8, false},
        {"ncmds beyond the commands", 16, 1000, 0, true},
        {"ncmds beyond the commands, no UUID", uuid_at, 0x2A, 0, false, 16, 1000},
        {"foreign magic", 0, 0xCAFEBABE, 0, false},
    };
    for (const auto& c : cases) {
        Image image = MachO(true);
        // Offset 0 is the magic, so the foreign magic case is recognized by its value, not by its
        // offset.
        if (c.at || c.value) image.put32(c.at, c.value);
        if (c.also_at) image.put32(c.also_at, c.also_value);
        uint8_t uuid[16];
        EXPECT_EQ(c.found, get_uuid_memory(image.data(), image.size() - c.length_cut, uuid)) << c.what;
    }
    uint8_t uuid[16];
    // A null pointer gives false even with a length that would hold a header.
    EXPECT_FALSE(get_uuid_memory(nullptr, 100, uuid));
    Image tiny;
    // The magic is valid, but four bytes cannot hold the rest of the header.
    tiny.u32(MH_MAGIC_64);
    EXPECT_FALSE(get_uuid_memory(tiny.data(), tiny.size(), uuid));
}

// The 16-character names have no terminator in the image, so a finder that relied on one would run
// into the next field.
TEST(MachO, SegmentsAndSectionsByWidth) {
    Image narrow = MachO(false, "__SIXTEEN_CHARS_", "__sixteen_chars_");
    Image wide = MachO(true, "__SIXTEEN_CHARS_", "__sixteen_chars_");
    auto* header32 = static_cast<const mach_header*>(narrow.data());
    auto* header64 = static_cast<const mach_header_64*>(wide.data());

    const segment_command* segment = find_segment(header32, narrow.size(), "__SIXTEEN_CHARS_");
    ASSERT_NE(nullptr, segment);
    const section* sect = find_section(segment, "__sixteen_chars_");
    ASSERT_NE(nullptr, sect);
    EXPECT_EQ(0, strncmp(sect->sectname, "__sixteen_chars_", 16));
    EXPECT_NE(nullptr, find_section(segment, "__first"));
    // A name that is absent gives null, also when other sections share its leading underscores.
    EXPECT_EQ(nullptr, find_section(segment, "__other"));

    const segment_command_64* segment64 = find_segment_64(header64, wide.size(), "__SIXTEEN_CHARS_");
    ASSERT_NE(nullptr, segment64);
    EXPECT_NE(nullptr, find_section_64(segment64, "__sixteen_chars_"));
    EXPECT_EQ(nullptr, find_segment_64(header64, wide.size(), "__TEXT"));

    // Each finder refuses the other width, although the segment is there.
    EXPECT_EQ(nullptr, find_segment(reinterpret_cast<const mach_header*>(header64), wide.size(), "__SIXTEEN_CHARS_"));
    EXPECT_EQ(nullptr,
              find_segment_64(reinterpret_cast<const mach_header_64*>(header32), narrow.size(), "__SIXTEEN_CHARS_"));

    // More sections claimed than the command holds.
    Image lying = MachO(true);
    // Offset 96 is the section count. Three records would need 72 + 240 = 312 bytes, but the
    // command has 232.
    lying.put32(32 + 64, 3);
    auto* lying_header = static_cast<const mach_header_64*>(lying.data());
    const segment_command_64* bad = find_segment_64(lying_header, lying.size(), "__ARCHIVE");
    ASSERT_NE(nullptr, bad);
    // The segment itself is still found, yet no section is returned, not even "__data", which lies
    // within the command.
    EXPECT_EQ(nullptr, find_section_64(bad, "__data"));
}

// A minimal ELF64 program with one note segment holding a GNU build ID.
std::string Elf(size_t id_size) {
    // The header fills bytes 0 to 63, one program header 64 to 119, and the note starts at 120.
    // With a 16-byte ID the note is 32 bytes long and the file ends at 152.
    Image elf;
    // The literal is split because the hex escape would otherwise take the "E" as another digit.
    elf.append("\x7f" "ELF\x02\x01\x01", 7);
    elf.zeros(9);
    elf.zeros(16);                                     // type, machine, version, entry
    elf.u64(64);                                       // e_phoff
    elf.u64(0);                                        // e_shoff
    elf.u32(0);                                        // flags
    for (uint32_t v : {64u, 56u, 1u, 64u, 0u, 0u}) {  // ehsize, phentsize, phnum, shentsize, shnum, shstrndx
        uint16_t h = uint16_t(v);
        elf.append(&h, 2);
    }
    // The 16 bytes before the ID are three words (name size, ID size, type) and the four-byte name
    // "GNU" with its terminator.
    uint64_t note_at = 64 + 56, note_size = 16 + id_size;
    elf.u32(4);  // PT_NOTE
    elf.u32(4);
    elf.u64(note_at);
    elf.u64(note_at);
    elf.u64(note_at);
    elf.u64(note_size);
    elf.u64(note_size);
    elf.u64(4);
    elf.u32(4);
    elf.u32(uint32_t(id_size));
    elf.u32(3);  // NT_GNU_BUILD_ID
    elf.append("GNU", 4);
    // IDs longer than 16 bytes repeat kUuid from its start, so the first 16 bytes of a 20-byte ID
    // equal kUuid. A reader that merely cut the ID would seem to succeed.
    for (size_t i = 0; i < id_size; ++i) elf.append(&kUuid[i % 16], 1);
    return elf.bytes();
}

TEST(Elf, BuildIdIsTheUuid) {
    suite_test::Sandbox sandbox;
    std::string with16 = sandbox.Path("id16"), with20 = sandbox.Path("id20");
    suite_test::WriteFile(with16, Elf(16));
    suite_test::WriteFile(with20, Elf(20));
    uint8_t uuid[16];
    ASSERT_TRUE(get_uuid_executable(with16.c_str(), uuid));
    EXPECT_EQ(0, memcmp(uuid, kUuid, 16));
    EXPECT_FALSE(get_uuid_executable(with20.c_str(), uuid));  // not a UUID-sized ID

    const uint8_t fresh[16] = {0xFE, 0xED};
    // The new ID is written into the file itself, and the next read by path has to return it.
    ASSERT_TRUE(set_uuid_executable(with16.c_str(), fresh));
    ASSERT_TRUE(get_uuid_executable(with16.c_str(), uuid));
    EXPECT_EQ(0, memcmp(uuid, fresh, 16));

    std::string truncated = Elf(16);
    // The file now has 148 bytes, while the program header still claims a note that ends at 152.
    truncated.resize(truncated.size() - 4);
    suite_test::WriteFile(with16, truncated);
    EXPECT_FALSE(get_uuid_executable(with16.c_str(), uuid));
    // The test program is a real one linked with a 16-byte ID.
    EXPECT_TRUE(get_uuid_executable(SEATEST_APP, uuid));
}

TEST(Uuid, FilesThatHaveNone) {
    suite_test::Sandbox sandbox;
    std::string fat = sandbox.Path("fat");
    Image universal;
    universal.u32(0xBEBAFECA);  // a universal file's magic as stored
    universal.u32(0x01000000);
    universal.zeros(64);
    suite_test::WriteFile(fat, universal.bytes());
    uint8_t uuid[16];
    EXPECT_FALSE(get_uuid_executable(fat.c_str(), uuid));
    // A folder and a missing path give false like a file without a UUID.
    EXPECT_FALSE(get_uuid_executable(sandbox.Root().c_str(), uuid));
    EXPECT_FALSE(get_uuid_executable(sandbox.Path("missing").c_str(), uuid));
    // The same path now holds a single Mach-O image and succeeds, so the refusal above came from
    // the content.
    Image macho = MachO(true);
    suite_test::WriteFile(fat, macho.bytes());
    EXPECT_TRUE(get_uuid_executable(fat.c_str(), uuid));
}

class BundleLookup : public ::testing::Test {
protected:
    // A bundle at `name` with this Info.plist dict body and these executables.
    std::string Bundle(const std::string& name, const std::string& body, std::vector<std::string> executables = {"run"}) {
        std::string bundle = sandbox_.Path(name);
        // The plist and the executables are separate files, so a test can supply either one
        // without its counterpart. With an empty list no MacOS folder is requested here.
        suite_test::WriteFile(bundle + "/Contents/Info.plist", seatest::InfoPlist(body));
        for (const auto& e : executables) suite_test::WriteFile(bundle + "/Contents/MacOS/" + e, "x");
        return bundle;
    }
    std::string Lookup(const std::string& bundle) {
        // Starting with text in the output shows that a failed lookup clears it: if "junk" stayed
        // while the result was false, the check below would fail.
        std::string out = "junk";
        bool ok = get_executable_path_from_app(bundle.c_str(), out);
        EXPECT_EQ(ok, !out.empty()) << bundle;
        return out;
    }
    suite_test::Sandbox sandbox_;
};

TEST_F(BundleLookup, BundlePaths) {
    // The plist is the same valid one throughout, so only the bundle's path decides the outcomes.
    const std::string body = "<key>CFBundleExecutable</key><string>run</string>";
    std::string plain = Bundle("Plain.app", body);
    EXPECT_EQ(plain + "/Contents/MacOS/run", Lookup(plain));
    // A trailing slash, a second dot in the name and a missing .app extension are each refused,
    // while the extension's case does not matter.
    EXPECT_EQ("", Lookup(plain + "/"));
    EXPECT_EQ("", Lookup(Bundle("My.Game.app", body)));
    std::string upper = Bundle("Upper.APP", body);
    EXPECT_EQ(upper + "/Contents/MacOS/run", Lookup(upper));
    EXPECT_EQ("", Lookup(Bundle("Folder", body)));
    suite_test::WriteFile(sandbox_.Path("file.app"), "not a folder");
    EXPECT_EQ("", Lookup(sandbox_.Path("file.app")));
    EXPECT_EQ("", Lookup(sandbox_.Path("missing.app")));
}

TEST_F(BundleLookup, PropertyListCases) {
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> executables;
        std::string expected;  // executable name, or empty for failure
    };
    // Most failing cases still create the file that a laxer lookup would find. "../MacOS/run"
    // resolves to an existing executable and "sub/run" is created, so both are refused for the
    // name. With two keys, only "b" exists in the second case, and the lookup still does not go on
    // to it.
    const Case cases[] = {
        {"lower-case key text", "<key>cfbundleexecutable</key><string>run</string>", {"run"}, "run"},
        {"upper-case key element", "<KEY>CFBundleExecutable</KEY><string>run</string>", {"run"}, "run"},
        {"other keys first", "<key>CFBundleName</key><string>x</string><key>CFBundleExecutable</key><string>run</string>",
         {"run"}, "run"},
        {"first of two keys wins", "<key>CFBundleExecutable</key><string>a</string>"
                                   "<key>CFBundleExecutable</key><string>b</string>", {"a", "b"}, "a"},
        {"first missing, second not tried", "<key>CFBundleExecutable</key><string>a</string>"
                                            "<key>CFBundleExecutable</key><string>b</string>", {"b"}, ""},
        {"empty string", "<key>CFBundleExecutable</key><string></string>", {"run"}, ""},
        {"blanks kept", "<key>CFBundleExecutable</key><string> run </string>", {"run"}, ""},
        {"blanks kept and found", "<key>CFBundleExecutable</key><string> run </string>", {" run "}, " run "},
        {"any element after the key", "<key>CFBundleExecutable</key><data>run</data>", {"run"}, "run"},
        {"key last", "<key>CFBundleExecutable</key>", {"run"}, ""},
        {"no key", "<key>CFBundleName</key><string>run</string>", {"run"}, ""},
        {"key text with blanks", "<key> CFBundleExecutable</key><string>run</string>", {"run"}, ""},
        {"a name that climbs out of MacOS", "<key>CFBundleExecutable</key><string>../MacOS/run</string>", {"run"}, ""},
        {"a name with a folder", "<key>CFBundleExecutable</key><string>sub/run</string>", {"sub/run"}, ""},
    };
    // Numbering gives each case a bundle of its own, so executables left by one cannot satisfy
    // another.
    int n = 0;
    for (const auto& c : cases) {
        std::string bundle = Bundle("Case" + std::to_string(n++) + ".app", c.body, c.executables);
        std::string expected = c.expected.empty() ? "" : bundle + "/Contents/MacOS/" + c.expected;
        EXPECT_EQ(expected, Lookup(bundle)) << c.what;
    }
}

TEST_F(BundleLookup, DocumentsThatAreNoPropertyList) {
    // The executable exists in each of these bundles, so an empty result is due to the document.
    const std::pair<const char*, std::string> documents[] = {
        {"binary", std::string("bplist00\xd1\x01\x02_\x10\x12" "CFBundleExecutable", 30)},
        {"malformed", "<plist><dict><key>CFBundleExecutable</key><string>run</string>"},
        {"no dict", "<plist><array><key>CFBundleExecutable</key><string>run</string></array></plist>"},
        {"no plist", "<dict><key>CFBundleExecutable</key><string>run</string></dict>"},
    };
    int n = 0;
    for (const auto& [what, text] : documents) {
        std::string bundle = sandbox_.Path("Doc" + std::to_string(n++) + ".app");
        suite_test::WriteFile(bundle + "/Contents/Info.plist", text);
        suite_test::WriteFile(bundle + "/Contents/MacOS/run", "x");
        EXPECT_EQ("", Lookup(bundle)) << what;
    }
    std::string no_plist = sandbox_.Path("Bare.app");
    suite_test::MakeDirs(no_plist + "/Contents/MacOS");
    EXPECT_EQ("", Lookup(no_plist));
}

// Runs `call` and tells whether it came back without waiting for a writer of
// the fifo; one that waited is released by a writer that opens and closes it.
bool ReturnsWithoutWaiting(const std::string& fifo, const std::function<bool()>& call, bool* result) {
    // The async policy forces a thread. A deferred call would not start, and wait_for would not
    // report it ready.
    auto pending = std::async(std::launch::async, call);
    if (pending.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
        *result = pending.get();
        return true;
    }
    // The future's destructor waits for its thread, so a blocked call has to be released before
    // returning, or the test would hang.
    for (;;) {
        // Without O_NONBLOCK this open would itself wait for a reader. With it, the open fails
        // until the call has the fifo open, and the loop tries again.
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) {
            // Closing the only writer gives the reader end of file. The call may open the fifo
            // more than once, so the loop goes on until the result is ready.
            close(fd);
            if (pending.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    *result = pending.get();
    // The result has been collected here too, so the references captured by the call are no longer
    // in use.
    return false;
}

TEST_F(BundleLookup, FifosInTheBundleGiveFalseWithoutWaiting) {
    std::string plist_fifo = Bundle("PlistFifo.app", "");
    std::string plist = plist_fifo + "/Contents/Info.plist";
    // mkfifo fails on an existing path, so the plist that Bundle wrote has to go first.
    ASSERT_EQ(0, unlink(plist.c_str()));
    ASSERT_EQ(0, mkfifo(plist.c_str(), 0600));
    // No executable is created, which leaves the name "run" free for the fifo, but the MacOS
    // folder then has to be made separately.
    std::string executable_fifo = Bundle("ExecutableFifo.app", "<key>CFBundleExecutable</key><string>run</string>", {});
    std::string executable = executable_fifo + "/Contents/MacOS/run";
    suite_test::MakeDirs(executable_fifo + "/Contents/MacOS");
    ASSERT_EQ(0, mkfifo(executable.c_str(), 0700));

    uint8_t uuid[16];
    // Starts as true, and is reset before the second call, so that false can only come from the
    // call.
    bool found = true;
    EXPECT_TRUE(ReturnsWithoutWaiting(plist, [&] { return get_uuid_app(plist_fifo.c_str(), uuid); }, &found));
    EXPECT_FALSE(found);
    found = true;
    EXPECT_TRUE(ReturnsWithoutWaiting(executable, [&] { return get_uuid_app(executable_fifo.c_str(), uuid); }, &found));
    EXPECT_FALSE(found);
}


}  // namespace
