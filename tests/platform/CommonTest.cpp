// The helpers that the platform services and the extractor share.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/common/ByteOrder.h"
#include "platform/common/Elf.h"
#include "platform/common/FileOps.h"
#include "platform/common/UserFolders.h"
#include "platform/common/Utf8.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/SystemCallFault.h"
#include "tests/support/sandbox.h"

using namespace platform_test;
using namespace platform_internal;

namespace {

// Checks the byte, text, file and folder helpers by feeding them small inputs made in place and
// comparing exact values, error numbers and what is left on disk. The decoding tests work in
// memory alone; BigEndianElf builds the image that the ELF test first reads whole and then damages
// one byte at a time. The file tests each start from a folder given by FreshFolder and run in
// sequence inside it, so a later step depends on the files an earlier one left. The environment
// test holds its overrides in scoped objects, which must stay alive across the call they
// influence.
TEST(Utf8Decode, TakesOnlyShortestCompleteForms) {
    const struct {
        std::string text;
        // Bytes taken by the sequence, or 0 when it is refused.
        size_t length;
        uint32_t codePoint;
    } rows[] = {
        {"A", 1, 'A'},
        {"\xC3\xA9", 2, 0xE9},
        {"\xE2\x82\xAC", 3, 0x20AC},
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"\xC0\xAF", 0, 0},              // overlong "/"
        {"\xE0\x80\xAF", 0, 0},          // overlong, three bytes
        {"\xED\xA0\x80", 0, 0},          // a surrogate
        {"\xF4\x90\x80\x80", 0, 0},      // above U+10FFFF
        {"\xE2\x82", 0, 0},              // cut short
        {"\xE2\x41\xAC", 0, 0},          // not a continuation
        {"\x80", 0, 0},                  // a lone continuation
        {"", 0, 0},
    };
    for (const auto& row : rows) {
        uint32_t codePoint = 0;
        // The three bytes E2 82 AC carry the bits 0x2, 0x02 and 0x2C: 0x2000 + 0x80 + 0x2C is
        // 0x20AC, and the length is 3.
        EXPECT_EQ(Utf8Decode(row.text, 0, &codePoint), row.length) << testing::PrintToString(row.text);
        if (row.length != 0) {
            EXPECT_EQ(codePoint, row.codePoint) << testing::PrintToString(row.text);
        }
    }
}

TEST(ByteOrder, FieldsReadTheSameOnAnyHost) {
    // All eight bytes differ, so a swapped, skipped or repeated byte changes the result.
    const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};
    EXPECT_EQ(ReadLE16(bytes), 0x0201u);
    EXPECT_EQ(ReadLE32(bytes), 0x04030201u);
    EXPECT_EQ(ReadLE64(bytes), 0x0807060504030201ull);
    EXPECT_EQ(ReadBE16(bytes), 0x0102u);
    EXPECT_EQ(ReadBE32(bytes), 0x01020304u);
    EXPECT_EQ(ReadBE64(bytes), 0x0102030405060708ull);
    // A width with no integer type of its own. The flag picks big-endian: without it the first
    // byte is lowest, 0x01 + 0x0200 + 0x030000.
    EXPECT_EQ(ReadUnsigned(bytes, 3, false), 0x030201u);
    EXPECT_EQ(ReadUnsigned(bytes, 3, true), 0x010203u);
    uint8_t out[8] = {};
    WriteLE64(out, 0x0807060504030201ull);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 8), std::vector<uint8_t>(bytes, bytes + 8));
    WriteBE32(out, 0x01020304u);
    WriteBE16(out + 4, 0x0506u);
    EXPECT_EQ(std::vector<uint8_t>(out, out + 6), std::vector<uint8_t>(bytes, bytes + 6));
}

// A 32-bit big-endian ELF image with one section named ".payload".
std::vector<uint8_t> BigEndianElf() {
    // Fields not set below stay zero, which also makes the first section header, at 0x40, the null
    // section. The three headers end at 0xB8, before the names at 0xC0 and the payload at 0xE0.
    std::vector<uint8_t> image(0x100, 0);
    auto put = [&](size_t at, uint64_t value, int width) {
        // Highest byte first: the value 40 in two bytes is stored as 0x00, 0x28.
        for (int i = 0; i < width; ++i) image[at + size_t(i)] = uint8_t(value >> (8 * (width - 1 - i)));
    };
    // The magic, then class 1 for 32-bit and data encoding 2 for big-endian.
    image[0] = 0x7f, image[1] = 'E', image[2] = 'L', image[3] = 'F', image[4] = 1, image[5] = 2;
    put(0x20, 0x40, 4);  // section headers at 0x40
    put(0x2E, 40, 2);
    put(0x30, 3, 2);     // null, names, payload
    put(0x32, 1, 2);     // names are section 1
    // The explicit length keeps the embedded NULs. ".shstrtab" starts at 1 and ".payload" at 11,
    // the name offsets used in the headers below.
    const std::string names = std::string("\0.shstrtab\0.payload\0", 20);
    std::copy(names.begin(), names.end(), image.begin() + 0xC0);
    // Within a header, +0 is the name offset, +4 the type (3 is a string table), +0x10 the file
    // offset and +0x14 the size.
    put(0x40 + 40 + 0, 1, 4), put(0x40 + 40 + 4, 3, 4), put(0x40 + 40 + 0x10, 0xC0, 4), put(0x40 + 40 + 0x14, 20, 4);
    put(0x40 + 80 + 0, 11, 4), put(0x40 + 80 + 4, 1, 4), put(0x40 + 80 + 0x10, 0xE0, 4), put(0x40 + 80 + 0x14, 8, 4);
    return image;
}

TEST(ElfReader, FindsSectionsInEitherByteOrderAndStaysInBounds) {
    std::vector<uint8_t> image = BigEndianElf();
    ElfReader elf(image.data(), image.size());
    ASSERT_TRUE(elf.valid());
    uint64_t offset = 0, size = 0;
    EXPECT_TRUE(elf.findSection(".payload", &offset, &size));
    EXPECT_EQ(offset, 0xE0u);
    EXPECT_EQ(size, 8u);
    EXPECT_FALSE(elf.findSection(".missing", &offset, &size));

    // This is the top byte of a big-endian size, so 8 becomes 0x7F000008 in an image of 256 bytes.
    image[0x40 + 80 + 0x14] = 0x7F;  // the payload now runs past the end
    EXPECT_FALSE(ElfReader(image.data(), image.size()).findSection(".payload", &offset, &size));
    // A 32-bit ELF header takes 52 bytes.
    EXPECT_FALSE(ElfReader(image.data(), 40).valid()) << "shorter than a header";
    image[5] = 3;
    EXPECT_FALSE(ElfReader(image.data(), image.size()).valid()) << "an unknown byte order";
}

TEST(FileOps, RenameNoReplaceAndMakeFolders) {
    const std::string folder = FreshFolder("fileops");
    suite_test::WriteFile(folder + "/a", "a");
    suite_test::WriteFile(folder + "/b", "b");
    EXPECT_EQ(RenameNoReplace(folder + "/a", folder + "/b"), EEXIST);
    EXPECT_EQ(suite_test::ReadFile(folder + "/b"), "b");
    // The refused rename moved nothing, so "a" is still there to be renamed.
    EXPECT_EQ(RenameNoReplace(folder + "/a", folder + "/c"), 0);
    EXPECT_EQ(suite_test::ReadFile(folder + "/c"), "a");

    EXPECT_EQ(MakeFolders(folder + "/x/y/z", 0700), 0);
    struct stat info {};
    ASSERT_EQ(stat((folder + "/x/y/z").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(MakeFolders(folder + "/x/y/z", 0700), 0) << "folders already there";
    // "c" is the regular file that the second rename left.
    EXPECT_EQ(MakeFolders(folder + "/c/d", 0700), EEXIST) << "a file on the way";
    EXPECT_EQ(MakeFolders(folder + "/c", 0700), EEXIST) << "a file in the way";
}

// Only a regular file is kept; a FIFO with no writer is refused at once.
TEST(FileOps, OpenRegularFileKeepsOnlyRegularFiles) {
    const std::string folder = FreshFolder("regular");
    suite_test::WriteFile(folder + "/file", "bytes");
    ASSERT_EQ(mkfifo((folder + "/fifo").c_str(), 0600), 0);
    const struct {
        const char* name;
        int error;  // 0: opened
    } rows[] = {{"file", 0}, {"fifo", EINVAL}, {".", EINVAL}, {"missing", ENOENT}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        struct stat info {};
        // Cleared so that an error left by an earlier row cannot pass for this one's.
        errno = 0;
        // A plain read-only open of a folder succeeds, so EINVAL for "." has to come from a look
        // at the file type.
        const int fd = OpenRegularFile((folder + "/" + row.name).c_str(), O_RDONLY | O_CLOEXEC, &info);
        EXPECT_EQ(fd >= 0, row.error == 0);
        if (fd >= 0) {
            EXPECT_EQ(info.st_size, 5);
            close(fd);
        } else {
            EXPECT_EQ(errno, row.error);
        }
    }
}

// The target is the old file or the whole new one, and no temporary stays.
TEST(FileOps, FileReplacementIsWholeOrNothing) {
    const std::string folder = FreshFolder("replace");
    const std::string target = folder + "/target";
    suite_test::WriteFile(target, "old");
    // The temporary name lies beside the target, so one left behind would show up here as a second
    // entry.
    auto entries = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        return names;
    };
    {
        FileReplacement file(target, target + ".XXXXXX", 0640, Flush::File);
        ASSERT_TRUE(file.Created());
        EXPECT_TRUE(file.Write("new", 3));
    }  // never committed
    EXPECT_EQ(suite_test::ReadFile(target), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"target"});
    {
        suite_test::ScopedSystemCallFault fault(platform_sys::SystemCall::Fsync, 1, EIO);
        EXPECT_FALSE(ReplaceFile(target, target + ".XXXXXX", 0640, Flush::File, "new", 3));
        // Cleaning up after the failed flush must not overwrite the errno the caller sees.
        EXPECT_EQ(errno, EIO);
    }
    EXPECT_EQ(suite_test::ReadFile(target), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"target"});

    EXPECT_TRUE(ReplaceFile(target, target + ".XXXXXX", 0640, Flush::FileAndFolder, "new", 3));
    EXPECT_EQ(suite_test::ReadFile(target), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{"target"});
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    // The mask drops the file type bits; the mode is the one asked for, not that of the old file.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

TEST(UserFolders, RelativeXdgValuesCountAsUnset) {
    const std::string home = FreshFolder("home");
    // The fallback is built from HOME, so it is pinned to a known folder.
    ScopedEnv homeEnv("HOME", home.c_str());
    {
        ScopedEnv config("XDG_CONFIG_HOME", "relative/config");
        EXPECT_EQ(XdgFolder("XDG_CONFIG_HOME", ".config"), home + "/.config");
    }
    {
        ScopedEnv config("XDG_CONFIG_HOME", "/somewhere/config");
        EXPECT_EQ(XdgFolder("XDG_CONFIG_HOME", ".config"), "/somewhere/config");
    }
    // An empty value counts as unset too.
    ScopedEnv tmp("TMPDIR", "");
    EXPECT_EQ(TemporaryFolder(), "/tmp");
}

}  // namespace
