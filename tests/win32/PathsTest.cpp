// Directory tokens, PathToFSSpec and the conversions to POSIX paths.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/sandbox.h"
#include "tests/win32/Win32TestSupport.h"

namespace win32_test {
namespace {

namespace sb = suite_test;

// Gives each test a folder of its own that is already registered. token_ ends in a separator, so a
// test appends a relative name to it directly.
class Win32Paths : public Win32Layer {
protected:
    void SetUp() override {
        // gtest calls only the most derived SetUp, so the base class's part has to be called by
        // hand.
        Win32Layer::SetUp();
        folder_ = SandboxFolder("paths");
        token_ = TokenFor(folder_);
        // After a fatal failure in SetUp gtest skips the test body, so a missing token is reported
        // here once and not as a string of odd path errors.
        ASSERT_FALSE(token_.empty());
    }
    std::string folder_;
    std::string token_;
};

// The name is a Pascal string: the bytes 4, 'f', 'i', 'l', 'e' give "file".
std::string NameOf(const FSSpec& spec) { return std::string(reinterpret_cast<const char*>(spec.name + 1), spec.name[0]); }

TEST(Win32MacPathForm, Recognition) {
    // The form needs a separator of either kind at both ends, the word in its exact case and the
    // closing brace. What follows the second separator does not matter, and a null path is simply
    // no match.
    struct Row {
        const char* path;
        bool form;
    } rows[] = {
        {"\\{MacPath01}\\", true},
        {"/{MacPath01}/rest", true},
        {"\\{MacPathZZ}\\x", true},  // the digits are not part of the test
        {"\\{MacPath01}", false},
        {"\\{macpath01}\\", false},
        {"\\{MacPath01)\\", false},
        {"{MacPath01}\\x", false},
        {"/usr/lib", false},
        {"", false},
        {nullptr, false},
    };
    for (const Row& row : rows) EXPECT_EQ(IsMacPathForm(row.path), row.form) << (row.path ? row.path : "null");
}

TEST_F(Win32Paths, RegistryNumbersInOrderAndOnce) {
    char module[260];
    ASSERT_GT(GetModuleFileName(0, module, sizeof(module)), 0u);
    EXPECT_EQ(std::string(module, 13), "\\{MacPath01}\\") << "the application's folder is registered first";
    // SetUp has registered this folder already, so asking again must give the same token and not a
    // new number.
    EXPECT_EQ(TokenFor(folder_), token_);
    std::string tenth;
    // i only keeps the folder names apart. The loop ends with the folder that brings the count to
    // ten, and the number in a token is upper-case hex, so ten reads 0A.
    for (int i = 0; MacPathRegistryCount() < 10; ++i) tenth = TokenFor(SandboxFolder("reg" + std::to_string(i)));
    EXPECT_EQ(tenth, "\\{MacPath0A}\\");
    const UInt8 name[] = {3, 'a', 'b', 'c'};
    char out[20];
    FSVolumeRefNum volume;
    SInt32 directory;
    // Turns the token back into the volume and directory pair that MacPathRegister takes, so the
    // calls below concern a folder that is already registered.
    ASSERT_TRUE(MacPathLookup(token_.c_str(), &volume, &directory));
    EXPECT_FALSE(MacPathRegister(out, 16, name, volume, directory)) << "13 + 3 + NUL do not fit in 16";
    EXPECT_STREQ(out, "");
    // 17 bytes are the exact fit: 13 for the token, 3 for "abc" and 1 for the NUL.
    EXPECT_TRUE(MacPathRegister(out, 17, name, volume, directory));
    EXPECT_EQ(std::string(out), token_ + "abc");
}

// In a child process, so the full registry does not reach the other tests.
TEST_F(Win32Paths, RegistryStopsAtTheTokensRoom) {
    // The exit codes keep three failures apart: 2 for a registration refused before the registry
    // is full, 3 for one accepted after that, and 4 for a last entry that cannot be converted.
    EXPECT_EXIT(
        {
            while (MacPathRegistryCount() < MACPATH_REGISTRY_CAPACITY) {
                // The folder's name comes from the current count, so each round makes a new folder
                // and adds an entry, which is what ends the loop.
                if (TokenFor(SandboxFolder("many" + std::to_string(MacPathRegistryCount()))).empty()) std::exit(2);
            }
            char out[64];
            const UInt8 empty[1] = {0};
            if (MacPathRegister(out, sizeof(out), empty, -1, 999999)) std::exit(3);
            char last[64];
            std::snprintf(last, sizeof(last), "\\{MacPath%02X}\\x", MACPATH_REGISTRY_CAPACITY);
            FSSpec spec;
            std::exit(PathToFSSpec(&spec, last, 0) == noErr ? 0 : 4);  // entry 0xFF stays usable
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(Win32Paths, PathToFSSpecCases) {
    sb::MakeDirs(folder_ + "/sub/deeper");
    sb::WriteFile(folder_ + "/sub/file", "x");
    // The link points to sub, so the row "alias\file" has to pass through it to the same file.
    ASSERT_EQ(symlink((folder_ + "/sub").c_str(), (folder_ + "/alias").c_str()), 0);
    // Characters 9 and 10 of a token are its two hex digits. One row uses the first of them to
    // build a number with a lower-case second digit, such as 0a, which must be refused.
    std::string digits = token_.substr(9, 2);
    // The last component may be missing, since a spec can name a file still to be made, but a
    // folder before it must exist and be a folder, or the result is dirNFErr. Names may have 31
    // characters; with 32 the result is fnfErr, even when the long name is a folder that does not
    // exist. The components "." and ".." are refused.
    struct Row {
        std::string path;
        OSErr error;
        // A null name skips the comparison. With a separator at the end, an existing folder gives
        // a spec without a name, while a missing one such as "newfolder" gives its own name.
        const char* name;  // the FSSpec's name on success
    } rows[] = {
        {token_ + "sub\\file", noErr, "file"},
        {token_ + "sub/missing", noErr, "missing"},
        {token_ + "sub\\deeper\\", noErr, ""},
        {token_ + "sub\\newfolder\\", noErr, "newfolder"},
        {token_ + "alias\\file", noErr, "file"},
        {token_ + "sub\\\\file", noErr, "file"},
        {token_ + std::string(31, 'n'), noErr, nullptr},
        {token_ + std::string(32, 'n'), fnfErr, nullptr},
        {token_ + "sub\\" + std::string(32, 'd') + "\\file", fnfErr, nullptr},
        {token_ + "..", dirNFErr, nullptr},
        {token_ + "sub\\..\\file", dirNFErr, nullptr},
        {token_ + ".\\sub", dirNFErr, nullptr},
        {token_ + "none\\file", dirNFErr, nullptr},
        {token_ + "sub\\file\\x", dirNFErr, nullptr},
        {"\\{MacPath00}\\x", dirNFErr, nullptr},
        {"\\{MacPathFF}\\x", dirNFErr, nullptr},
        {"\\{MacPath" + std::string(1, char(std::tolower(digits[0]))) + "a}\\x", dirNFErr, nullptr},
        {"\\{MacPathG1}\\x", dirNFErr, nullptr},
        {"\\{MacPath!1}\\x", dirNFErr, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        FSSpec spec{};
        // The names that convert here have at most 31 characters, so a length of 99 can only be
        // left over from this line.
        spec.name[0] = 99;
        OSErr error = PathToFSSpec(&spec, row.path.c_str(), 0);
        EXPECT_EQ(error, row.error);
        if (error == noErr && row.name) {
            EXPECT_EQ(NameOf(spec), row.name);
        }
        if (error != noErr) {
            EXPECT_EQ(spec.name[0], 99) << "a failed conversion leaves the spec alone";
        }
    }
}

TEST_F(Win32Paths, RelativePathsStartAtTheCurrentDirectoryOrTheModule) {
    char current[64];
    DWORD length = CurrentDirectoryPath(sizeof(current), current);
    char module[260];
    GetModuleFileName(0, module, sizeof(module));
    EXPECT_EQ(length, 13u);
    EXPECT_EQ(std::string(current), std::string(module, 13));
    // The result needs just 14 bytes with its NUL, yet a size of 39 is refused: the call asks for
    // more room than it fills.
    EXPECT_EQ(CurrentDirectoryPath(39, current), 0u);
    FSSpec relative;
    FSSpec token;
    std::string own = std::string(module + 13);
    // The program's file name alone and its full token path must lead to the same spec, because
    // the current directory is the application's folder.
    ASSERT_EQ(PathToFSSpec(&relative, own.c_str(), 0), noErr);
    ASSERT_EQ(PathToFSSpec(&token, module, 0), noErr);
    // The specs are compared field by field, since the bytes of name beyond its length may differ
    // between equal specs.
    EXPECT_TRUE(relative.vRefNum == token.vRefNum && relative.parID == token.parID && NameOf(relative) == own);
    FSSpec fromModule;
    ASSERT_EQ(PathToFSSpec(&fromModule, "", GetModuleHandle(nullptr)), noErr);
    EXPECT_EQ(NameOf(fromModule), own) << "an empty path names the module's own file";
}

TEST_F(Win32Paths, PathToPosix) {
    sb::MakeDirs(folder_ + "/sub");
    char real[4096];
    ASSERT_NE(realpath(folder_.c_str(), real), nullptr);
    char out[4096];
    // The last component need not exist, as "sub/notyet" shows, but the folder before it must, so
    // "missing\x" fails. A separator at the end is kept, and a path without a token comes back as
    // it stands.
    struct Row {
        std::string path;
        bool ok;
        std::string posix;
    } rows[] = {
        {token_, true, std::string(real) + "/"},
        {token_ + "sub\\", true, std::string(real) + "/sub/"},
        {token_ + "sub/notyet", true, std::string(real) + "/sub/notyet"},
        {"/" + token_.substr(1, 11) + "/sub/x", true, std::string(real) + "/sub/x"},  // slash form
        {token_ + "missing\\x", false, ""},
        {"/already/posix", true, "/already/posix"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(PathToPosix(row.path.c_str(), out, sizeof(out)), row.ok);
        // out is used again for each row, so the failing row also shows that the buffer is cleared
        // and does not keep the path converted before it.
        EXPECT_EQ(std::string(out), row.posix);
    }
    std::string full = std::string(real) + "/sub/x";
    // The size equals the number of characters and leaves no byte for the NUL, so the call fails;
    // one byte more is enough.
    EXPECT_FALSE(PathToPosix((token_ + "sub\\x").c_str(), out, DWORD(full.size())));
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(PathToPosix((token_ + "sub\\x").c_str(), out, DWORD(full.size() + 1)));
}

TEST_F(Win32Paths, StreamsAndStatThroughTokens) {
    FILE* stream = OpenStream((token_ + "stream.txt").c_str(), "w");
    ASSERT_NE(stream, nullptr);
    std::fputs("hello", stream);
    // The five bytes may still sit in the stream's buffer, so the file has to be closed before it
    // is read back by its POSIX path.
    std::fclose(stream);
    EXPECT_EQ(sb::ReadFile(folder_ + "/stream.txt"), "hello");
    struct stat info;
    EXPECT_EQ(StatPath((token_ + "stream.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 5);
    // A plain POSIX path to the same file works as well; the token is not required.
    EXPECT_EQ(StatPath((folder_ + "/stream.txt").c_str(), &info), 0);
    EXPECT_EQ(StatPath((token_ + "none\\stream.txt").c_str(), &info), -1);
    EXPECT_EQ(OpenStream((token_ + "none\\stream.txt").c_str(), "r"), nullptr);
}

TEST_F(Win32Paths, FullPathNameUsesTheParentsOwnToken) {
    sb::MakeDirs(folder_ + "/sub");
    char out[260];
    std::string subToken = TokenFor(folder_ + "/sub");
    // The folder's prefix, token_ followed by "sub\", is replaced by the token that was registered
    // for sub itself.
    EXPECT_EQ(std::string(FullPathName(out, (token_ + "sub\\data.kvx").c_str(), sizeof(out))),
              subToken + "data.kvx");
    EXPECT_EQ(std::string(FullPathName(out, (token_ + "missing\\data.kvx").c_str(), sizeof(out))),
              token_ + "missing\\data.kvx") << "an unconvertible path stays as built";
    char module[260];
    GetModuleFileName(0, module, sizeof(module));
    // A bare name is put behind the current directory, here the token of the application's folder.
    EXPECT_EQ(std::string(FullPathName(out, "x.kvx", sizeof(out))), std::string(module, 13) + "x.kvx");
    // A path that starts with two backslashes is handed back unchanged.
    EXPECT_STREQ(FullPathName(out, "\\\\server\\x", sizeof(out)), "\\\\server\\x");
}

TEST_F(Win32Paths, OverlongInputsFailCleanly) {
    std::string deep = token_;
    // 800 rounds add 3200 characters in components of three letters, while longName below is a
    // single component of 3000. One is too long as a path, the other already as a name.
    for (int i = 0; i < 800; ++i) deep += "abc\\";
    std::string longName = token_ + std::string(3000, 'x');
    char out[260];
    FSSpec spec;
    EXPECT_EQ(PathToFSSpec(&spec, (deep + "file").c_str(), 0), dirNFErr);
    EXPECT_FALSE(PathToPosix((deep + "file").c_str(), out, sizeof(out)));
    EXPECT_FALSE(PathToPosix(longName.c_str(), out, sizeof(out)));
    EXPECT_OUTCOME(Call([&] { return GetFileAttributes(longName.c_str()); }), INVALID_FILE_ATTRIBUTES,
                   ERROR_FILE_NOT_FOUND);
    // 5000 characters go beyond the 4096 that Linux allows for a path, so this covers long paths
    // that carry no token.
    std::string posix = "/" + std::string(5000, 'p');
    EXPECT_OUTCOME(Call([&] { return GetFileAttributes(posix.c_str()); }), INVALID_FILE_ATTRIBUTES,
                   ERROR_FILE_NOT_FOUND);
    // Creating a folder reports ERROR_BAD_PATHNAME, unlike the other calls here, which report
    // ERROR_FILE_NOT_FOUND.
    EXPECT_OUTCOME(Call([&] { return CreateDirectory((deep + "x").c_str()); }), FALSE, ERROR_BAD_PATHNAME);
    EXPECT_OUTCOME(Call([&] {
                       return CreateFile(longName.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, 0);
                   }),
                   0, ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(OpenStream(posix.c_str(), "r"), nullptr);
    FullPathName(out, longName.c_str(), sizeof(out));
    // Only the terminator is checked: whatever part of the long path is left, it must end within
    // the 260 bytes.
    EXPECT_LT(std::strlen(out), sizeof(out));
    EXPECT_STREQ(FullPathName(out, std::string(300, 'r').c_str(), sizeof(out)), "")
        << "not the current directory alone";
    // With a size of 0 there is no room even for a NUL, so this call and the next one must report
    // failure.
    EXPECT_EQ(CurrentDirectoryPath(0, out), 0u);
    EXPECT_FALSE(PathToPosix(token_.c_str(), out, 0));
}

TEST(Win32FileTypes, ForName) {
    // The extension is matched whole and without regard to case: ".Log" counts as text, ".txtx"
    // does not. A dot in a folder's name is no extension, as "dir.d/file" shows.
    struct Row {
        const char* path;
        OSType creatorIn, type, creatorOut;
    } rows[] = {
        {"notes.txt", FourCC("abcd"), FourCC("TEXT"), FourCC("ttxt")},
        {"run.Log", FourCC("abcd"), FourCC("TEXT"), FourCC("ttxt")},
        {"base.kvx", FourCC("abcd"), FourCC("KVXa"), FourCC("abcd")},
        {"noextension", FourCC("abcd"), FourCC("Temp"), FourCC("abcd")},
        {"dir.d/file", FourCC("abcd"), FourCC("Temp"), FourCC("abcd")},
        {"archive.zip", FourCC("abcd"), FourCC("Temp"), FourCC("abcd")},
        {"long.txtx", FourCC("abcd"), FourCC("Temp"), FourCC("abcd")},
        {nullptr, FourCC("abcd"), FourCC("Temp"), FourCC("abcd")},
    };
    for (const Row& row : rows) {
        // The creator goes in and out: the text rows replace it with "ttxt", and the other rows
        // must leave the caller's value as it was.
        OSType creator = row.creatorIn;
        EXPECT_EQ(FileTypeForName(row.path, &creator), row.type) << (row.path ? row.path : "null");
        EXPECT_EQ(creator, row.creatorOut) << (row.path ? row.path : "null");
    }
}

}  // namespace
}  // namespace win32_test
