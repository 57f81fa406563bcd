// File calls on real files, through both path forms.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <vector>

#include "tests/support/SystemCallFault.h"
#include "tests/support/sandbox.h"
#include "tests/win32/Win32TestSupport.h"

namespace win32_test {
namespace {

namespace sb = suite_test;

// Gives each test a sandbox folder under two names: a POSIX path, and a token that the layer's
// file calls accept. Tests prepare and check files through the POSIX side and make the calls under
// test through either form.
class Win32Files : public Win32Layer {
protected:
    // The base class has to be set up before a token is asked for. A failed assertion here makes
    // gtest skip the test body, so no test runs with an empty token.
    void SetUp() override {
        Win32Layer::SetUp();
        folder_ = SandboxFolder("files");
        token_ = TokenFor(folder_);
        ASSERT_FALSE(token_.empty());
    }
    std::string Posix(const std::string& name) const { return folder_ + "/" + name; }
    // The name is appended with no separator, unlike in Posix, so Token("") names the folder
    // itself. Deeper names use a backslash, as in "missing\\deeper".
    std::string Token(const std::string& name) const { return token_ + name; }
    void Make(const std::string& name, const std::string& bytes) { sb::WriteFile(Posix(name), bytes); }
    // access follows symbolic links, so a link whose target is gone also counts as not existing.
    bool Exists(const std::string& name) const { return access(Posix(name).c_str(), F_OK) == 0; }
    // A missing file gives -1, so an expected size of 0 also proves that the file is there.
    off_t SizeOf(const std::string& name) const {
        struct stat info;
        return stat(Posix(name).c_str(), &info) == 0 ? info.st_size : -1;
    }
    // Share mode, security attributes and template are fixed at 0 or null. Tests that vary the
    // last two call CreateFile directly.
    HANDLE Open(const std::string& path, DWORD access, DWORD disposition, DWORD flags = 0) {
        return CreateFile(path.c_str(), access, 0, nullptr, disposition, flags, 0);
    }

    std::string folder_;
    std::string token_;
};

// Each row must give handle 0 and its own error code. The path form matters: a missing file opened
// with OPEN_EXISTING reports ERROR_FILE_NOT_FOUND through a token but ERROR_INVALID_PARAMETER
// through a POSIX path. The new0 to new6 rows each spoil one argument of a call that creates a
// file, so a late check would leave a file behind.
TEST_F(Win32Files, CreateFileRefusals) {
    Make("existing", "abcd");
    sb::MakeDirs(Posix("folder"));
    SECURITY_ATTRIBUTES security{};
    struct Row {
        const char* what;
        std::string path;
        DWORD access, disposition, flags;
        LPSECURITY_ATTRIBUTES security;
        HANDLE templateFile;
        DWORD error;
    } rows[] = {
        {"missing file, token", Token("missing"), GENERIC_READ, OPEN_EXISTING, 0, nullptr, 0, ERROR_FILE_NOT_FOUND},
        {"missing file, POSIX", Posix("missing"), GENERIC_READ, OPEN_EXISTING, 0, nullptr, 0, ERROR_INVALID_PARAMETER},
        {"missing folder on the way", Token("nowhere\\file"), GENERIC_READ, OPEN_ALWAYS, 0, nullptr, 0, ERROR_BAD_PATHNAME},
        {"CREATE_NEW on an existing file", Token("existing"), GENERIC_WRITE, CREATE_NEW, 0, nullptr, 0, ERROR_ALREADY_EXISTS},
        {"CREATE_NEW on an existing file, POSIX", Posix("existing"), GENERIC_WRITE, CREATE_NEW, 0, nullptr, 0, ERROR_ALREADY_EXISTS},
        {"a folder", Token("folder"), GENERIC_READ, OPEN_EXISTING, 0, nullptr, 0, ERROR_FILE_NOT_FOUND},
        {"a folder, POSIX", Posix("folder"), GENERIC_READ, OPEN_EXISTING, 0, nullptr, 0, ERROR_FILE_NOT_FOUND},
        {"access 0", Token("new0"), 0, CREATE_NEW, 0, nullptr, 0, ERROR_INVALID_PARAMETER},
        {"other access bits", Token("new1"), 0x10000000, CREATE_NEW, 0, nullptr, 0, ERROR_INVALID_PARAMETER},
        {"overlapped", Token("new2"), GENERIC_WRITE, CREATE_NEW, FILE_FLAG_OVERLAPPED, nullptr, 0, ERROR_INVALID_PARAMETER},
        {"security attributes", Token("new3"), GENERIC_WRITE, CREATE_NEW, 0, &security, 0, ERROR_INVALID_PARAMETER},
        {"a template", Token("new4"), GENERIC_WRITE, CREATE_NEW, 0, nullptr, 1, ERROR_INVALID_PARAMETER},
        {"disposition 0", Token("new5"), GENERIC_WRITE, 0, 0, nullptr, 0, ERROR_INVALID_PARAMETER},
        {"disposition 6", Token("new6"), GENERIC_WRITE, 6, 0, nullptr, 0, ERROR_INVALID_PARAMETER},
        {"32-character name", Token(std::string(32, 'n')), GENERIC_WRITE, CREATE_NEW, 0, nullptr, 0, ERROR_FILE_NOT_FOUND},
        {"\"..\" on the way", Token("..\\existing"), GENERIC_READ, OPEN_EXISTING, 0, nullptr, 0, ERROR_BAD_PATHNAME},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Outcome outcome = Call([&] {
            return CreateFile(row.path.c_str(), row.access, 0, row.security, row.disposition, row.flags,
                              row.templateFile);
        });
        EXPECT_OUTCOME(outcome, 0, row.error);
    }
    // Refused calls never reach the disk, and the existing file is intact.
    for (const char* name : {"new0", "new1", "new2", "new3", "new4", "new5", "new6"}) {
        EXPECT_FALSE(Exists(name)) << name;
    }
    // Two CREATE_NEW rows asked to write to this file, so its bytes show that the refusal came
    // before any truncation.
    EXPECT_EQ(sb::ReadFile(Posix("existing")), "abcd");
}

// Mode 0444 leaves only read permission. The same file still opens for reading, which ties the
// refusal to the requested access and not to the path.
TEST_F(Win32Files, LockedFileRefusesWriting) {
    Make("locked", "abcd");
    chmod(Posix("locked").c_str(), 0444);
    EXPECT_OUTCOME(Call([&] { return Open(Token("locked"), GENERIC_WRITE, OPEN_EXISTING); }), 0,
                   ERROR_ACCESS_DENIED);
    HANDLE reader = Open(Token("locked"), GENERIC_READ, OPEN_EXISTING);
    EXPECT_NE(reader, 0u);
    CloseHandle(reader);
}

// Only CREATE_ALWAYS empties the file. In this layer TRUNCATE_EXISTING opens it with its 4 bytes
// kept, through both path forms.
TEST_F(Win32Files, DispositionsOnAnExistingFile) {
    struct Row {
        DWORD disposition;
        off_t sizeAfter;
    } rows[] = {{CREATE_ALWAYS, 0}, {OPEN_EXISTING, 4}, {OPEN_ALWAYS, 4}, {TRUNCATE_EXISTING, 4}};
    for (const Row& row : rows) {
        for (bool token : {true, false}) {
            SCOPED_TRACE(testing::Message() << "disposition " << row.disposition << (token ? " token" : " POSIX"));
            // The file is written again on every pass, because a CREATE_ALWAYS pass leaves it
            // empty and the next one expects 4 bytes to start from.
            Make("file", "abcd");
            std::string path = token ? Token("file") : Posix("file");
            Outcome outcome = Call([&] { return Open(path, GENERIC_READ | GENERIC_WRITE, row.disposition); });
            EXPECT_NE(outcome.result, 0u) << "last error " << outcome.error;
            EXPECT_EQ(SizeOf("file"), row.sizeAfter);
            CloseHandle(HANDLE(outcome.result));
        }
    }
}

// The three creating dispositions make the file, while the two that need an existing one fail and
// must leave nothing on disk.
TEST_F(Win32Files, DispositionsOnAMissingFile) {
    struct Row {
        DWORD disposition;
        bool opens;
        DWORD error;
    } rows[] = {{CREATE_NEW, true, 0}, {CREATE_ALWAYS, true, 0}, {OPEN_ALWAYS, true, 0},
                {OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND}, {TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND}};
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "disposition " << row.disposition);
        // Removes what an earlier row created, so that every row starts without the file. On the
        // first row there is nothing to remove, and the failure is ignored.
        unlink(Posix("made.txt").c_str());
        Outcome outcome = Call([&] { return Open(Token("made.txt"), GENERIC_WRITE, row.disposition); });
        EXPECT_EQ(outcome.result != 0, row.opens) << "last error " << outcome.error;
        if (!row.opens) {
            EXPECT_EQ(outcome.error, row.error);
        }
        EXPECT_EQ(Exists("made.txt"), row.opens);
        if (outcome.result) CloseHandle(HANDLE(outcome.result));
    }
}

// Covers creation through a POSIX path, since the missing-file table above uses tokens only.
TEST_F(Win32Files, PosixCreateAlwaysMakesTheFile) {
    HANDLE file = Open(Posix("fresh"), GENERIC_WRITE, CREATE_ALWAYS);
    ASSERT_NE(file, 0u);
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "xyz", 3, &written, nullptr));
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(sb::ReadFile(Posix("fresh")), "xyz");
}

// Reaching the end is not an error. Asking for 10 bytes of a 4-byte file succeeds with a count of
// 4, and the next read succeeds with 0, so a caller must look at the count to notice the end.
TEST_F(Win32Files, ReadsAreShortAtTheEnd) {
    Make("four", "abcd");
    HANDLE file = Open(Token("four"), GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(file, 0u);
    char buffer[16] = {};
    DWORD got = 99;
    EXPECT_OUTCOME(Call([&] { return ReadFile(file, buffer, 10, &got, nullptr); }), TRUE, kSentinel);
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_OUTCOME(Call([&] { return ReadFile(file, buffer, 10, &got, nullptr); }), TRUE, kSentinel);
    EXPECT_EQ(got, 0u);
    // An overlapped read, and a write through a handle opened only for reading, both fail with
    // ERROR_NOT_READY.
    OVERLAPPED overlapped{};
    EXPECT_OUTCOME(Call([&] { return ReadFile(file, buffer, 1, &got, &overlapped); }), FALSE, ERROR_NOT_READY);
    EXPECT_OUTCOME(Call([&] { return WriteFile(file, "x", 1, &got, nullptr); }), FALSE, ERROR_NOT_READY);
    CloseHandle(file);
}

TEST_F(Win32Files, AReadThatKeepsFailingIsAnError) {
    Make("writeonly", "abcd");
    // A handle opened only for writing makes every read on it fail without any injected fault.
    HANDLE file = Open(Token("writeonly"), GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(file, 0u);
    // The mark is moved off 0 so that the check below can tell a restored mark from one reset to
    // the start.
    ASSERT_EQ(SetFilePointer(file, 1, nullptr, FILE_BEGIN), 1u);
    char buffer[4];
    // Starting from 99 shows that the failing call really stores a count of 0.
    DWORD got = 99;
    EXPECT_OUTCOME(Call([&] { return ReadFile(file, buffer, 4, &got, nullptr); }), FALSE, ERROR_ACCESS_DENIED);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 1u) << "the mark is put back";
    CloseHandle(file);
}

// Disk errors through the platform's system call table: a read that fails a
// few times is tried again from the same mark; one that keeps failing gives up
// after ten attempts and reports the error.
TEST_F(Win32Files, FailedReadsAreRetriedFromTheMark) {
    Make("flaky", "abcdefgh");
    HANDLE file = Open(Token("flaky"), GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(file, 0u);
    ASSERT_EQ(SetFilePointer(file, 2, nullptr, FILE_BEGIN), 2u);
    char buffer[4] = {};
    DWORD got = 99;
    {
        // Nine failures leave the tenth and last attempt to succeed. Four bytes from mark 2 are
        // "cdef", and the mark moves on to 6; an attempt that started from a shifted mark would
        // return other bytes.
        suite_test::ScopedSystemCallFault fault(platform_sys::SystemCall::Pread, 1, EIO, 9);
        EXPECT_OUTCOME(Call([&] { return ReadFile(file, buffer, 4, &got, nullptr); }), TRUE, kSentinel);
        EXPECT_EQ(got, 4u);
        EXPECT_EQ(std::string(buffer, 4), "cdef");
        EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 6u);
    }
    {
        // Ten failures use up every attempt, so the call fails with a count of 0 and the mark
        // stays at 6. The next read finds the fault spent and gets the last two bytes, "gh".
        suite_test::ScopedSystemCallFault fault(platform_sys::SystemCall::Pread, 1, EIO, 10);
        EXPECT_OUTCOME(Call([&] { return ReadFile(file, buffer, 2, &got, nullptr); }), FALSE, ERROR_NOT_READY);
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(SetFilePointer(file, 0, nullptr, FILE_CURRENT), 6u) << "the mark is put back";
        EXPECT_OUTCOME(Call([&] { return ReadFile(file, buffer, 2, &got, nullptr); }), TRUE, kSentinel)
            << "the fault is used up";
        EXPECT_EQ(std::string(buffer, 2), "gh");
    }
    CloseHandle(file);
}

TEST_F(Win32Files, WritesGoInPieces) {
    // The counts sit around the piece size: nothing, a small write, exactly one piece, one byte
    // more, and two full pieces with 7 bytes left over.
    for (DWORD count : {DWORD(0), DWORD(10), FILE_WRITE_PIECE, FILE_WRITE_PIECE + 1, 2 * FILE_WRITE_PIECE + 7}) {
        SCOPED_TRACE(testing::Message() << "count " << count);
        std::vector<char> bytes(count);
        // i * 7 alone would repeat every 256 bytes. Adding i / 251 shifts the pattern, so byte 0
        // is 0 while byte 256 is 1793, which is 1 as a char. A piece that is dropped, repeated or
        // written at the wrong place then shows up in the comparison.
        for (DWORD i = 0; i < count; ++i) bytes[i] = char(i * 7 + i / 251);
        HANDLE file = Open(Token("pieces"), GENERIC_WRITE, CREATE_ALWAYS);
        ASSERT_NE(file, 0u);
        // Starts at 1 so that the zero-length write has to store a count of 0.
        DWORD written = 1;
        EXPECT_OUTCOME(Call([&] { return WriteFile(file, bytes.data(), count, &written, nullptr); }), TRUE,
                       kSentinel);
        EXPECT_EQ(written, count);
        EXPECT_EQ(GetFileSize(file, nullptr), count);
        CloseHandle(file);
        EXPECT_EQ(sb::ReadFile(Posix("pieces")), std::string(bytes.begin(), bytes.end()));
    }
}

// All rows share one handle, so their order matters: FILE_CURRENT rows count from the mark the row
// before left. The first three give 2, 2 + 1 = 3 and 4 - 1 = 3. The targets 4 - 10 = -6 and 3 - 5
// = -2 lie before the start and are refused. From mark 1, moving by 5 gives 6, past the 4 bytes,
// and the file grows to 6 at once, without a write.
TEST_F(Win32Files, SetFilePointerMovesAndExtends) {
    Make("four", "abcd");
    HANDLE file = Open(Token("four"), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(file, 0u);
    LONG zero = 0;
    // A high part of 1 is refused, while a pointer to a zero high part is accepted and a negative
    // distance still works with it.
    LONG high = 1;
    struct Row {
        LONG distance;
        PLONG distanceHigh;
        DWORD method;
        DWORD result;
        DWORD error;
        off_t sizeAfter;
    } rows[] = {
        {2, nullptr, FILE_BEGIN, 2, kSentinel, 4},
        {1, nullptr, FILE_CURRENT, 3, kSentinel, 4},
        {-1, &zero, FILE_END, 3, kSentinel, 4},
        {-10, nullptr, FILE_END, INVALID_SET_FILE_POINTER, ERROR_INVALID_DATA, 4},
        {-5, nullptr, FILE_CURRENT, INVALID_SET_FILE_POINTER, ERROR_INVALID_DATA, 4},
        {0, &high, FILE_BEGIN, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER, 4},
        {1, nullptr, 7, 1, kSentinel, 4},  // an unknown method counts from the start
        {5, nullptr, FILE_CURRENT, 6, kSentinel, 6},
        {4, nullptr, FILE_END, 10, kSentinel, 10},
        {100, nullptr, FILE_BEGIN, 100, kSentinel, 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "distance " << row.distance << " method " << row.method);
        EXPECT_OUTCOME(Call([&] { return SetFilePointer(file, row.distance, row.distanceHigh, row.method); }),
                       row.result, row.error);
        EXPECT_EQ(SizeOf("four"), row.sizeAfter);
    }
    // The mark is at 100: cut the file there, then back to 2.
    EXPECT_TRUE(SetFilePointer(file, 2, nullptr, FILE_BEGIN) == 2 && SetEndOfFile(file));
    // Starts at 9 so that the 0 below must have been stored by GetFileSize.
    DWORD high32 = 9;
    EXPECT_EQ(GetFileSize(file, &high32), 2u);
    EXPECT_EQ(high32, 0u);
    EXPECT_TRUE(FlushFileBuffers(file));
    CloseHandle(file);
    EXPECT_EQ(sb::ReadFile(Posix("four")), "ab");
}

// Every file call has to reject a handle that is not an open file, and report it in its own way:
// FALSE, a size of 0 or INVALID_SET_FILE_POINTER, with the same last error each time.
TEST_F(Win32Files, CallsOnNoFileFailWithInvalidHandle) {
    Make("four", "abcd");
    HANDLE closed = Open(Token("four"), GENERIC_READ, OPEN_EXISTING);
    CloseHandle(closed);
    // An event is a live handle of another kind, so the calls must check the kind of object and
    // not only that the handle is in use.
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    char buffer[4];
    DWORD count = 0;
    for (HANDLE handle : {HANDLE(0), closed, event, HANDLE(0x7FFFFFFF)}) {
        SCOPED_TRACE(testing::Message() << "handle " << handle);
        EXPECT_OUTCOME(Call([&] { return ReadFile(handle, buffer, 4, &count, nullptr); }), FALSE, ERROR_INVALID_HANDLE);
        EXPECT_OUTCOME(Call([&] { return WriteFile(handle, buffer, 4, &count, nullptr); }), FALSE, ERROR_INVALID_HANDLE);
        EXPECT_OUTCOME(Call([&] { return SetFilePointer(handle, 0, nullptr, FILE_BEGIN); }), INVALID_SET_FILE_POINTER,
                       ERROR_INVALID_HANDLE);
        EXPECT_OUTCOME(Call([&] { return SetEndOfFile(handle); }), FALSE, ERROR_INVALID_HANDLE);
        EXPECT_OUTCOME(Call([&] { return GetFileSize(handle, nullptr); }), 0, ERROR_INVALID_HANDLE);
        EXPECT_OUTCOME(Call([&] { return FlushFileBuffers(handle); }), FALSE, ERROR_INVALID_HANDLE);
    }
    CloseHandle(event);
}

// With the resource fork flag the bytes go to a file of the same name with ".rsrc" added. The
// plain file is made too but stays empty, so its size is 0 and not the -1 of a missing file.
TEST_F(Win32Files, ResourceForkIsTheSidecar) {
    HANDLE fork = Open(Token("res"), GENERIC_WRITE, CREATE_ALWAYS, FILE_FLAG_RESOURCE_FORK);
    ASSERT_NE(fork, 0u) << "last error " << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(fork, "rsrc", 4, &written, nullptr));
    EXPECT_TRUE(CloseHandle(fork));
    EXPECT_EQ(sb::ReadFile(Posix("res.rsrc")), "rsrc");
    EXPECT_EQ(SizeOf("res"), 0);
}

// The two path forms answer differently for the same file. Read-only status shows only through a
// token; a POSIX path reports the locked file as normal. A dot file is hidden in both, but the
// POSIX form adds the normal flag, and "..dots" is hidden only through a token.
TEST_F(Win32Files, AttributesInBothForms) {
    Make("plain", "x");
    Make(".hidden", "x");
    Make("..dots", "x");
    sb::MakeDirs(Posix("folder"));
    sb::MakeDirs(Posix(".hiddenfolder"));
    Make("locked", "x");
    chmod(Posix("locked").c_str(), 0444);
    struct Row {
        std::string name;
        DWORD token;
        DWORD posix;
    } rows[] = {
        {"plain", FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
        {".hidden", FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_NORMAL},
        {"..dots", FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_NORMAL},
        {"folder", FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY},
        {".hiddenfolder", FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN,
         FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN},
        {"locked", FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_NORMAL},
        {"", FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_DIRECTORY},  // the folder itself
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_OUTCOME(Call([&] { return GetFileAttributes(Token(row.name).c_str()); }), row.token, kSentinel);
        EXPECT_OUTCOME(Call([&] { return GetFileAttributes(Posix(row.name).c_str()); }), row.posix, kSentinel);
    }
    // A missing parent folder gives the same error here as a missing file, unlike in CreateFile,
    // where it is ERROR_BAD_PATHNAME.
    for (const std::string& path : {Token("missing"), Posix("missing"), Token("missing\\deeper")}) {
        EXPECT_OUTCOME(Call([&] { return GetFileAttributes(path.c_str()); }), INVALID_FILE_ATTRIBUTES,
                       ERROR_FILE_NOT_FOUND);
    }
}

TEST_F(Win32Files, DeleteFileInBothForms) {
    Make("a", "x");
    Make("b", "x");
    Make("locked", "x");
    // Read-only mode does not protect a file from deletion, because on POSIX systems removing a
    // name needs write permission on the folder, not on the file.
    chmod(Posix("locked").c_str(), 0444);
    Make("target", "x");
    ASSERT_EQ(symlink(Posix("target").c_str(), Posix("link").c_str()), 0);
    EXPECT_OUTCOME(Call([&] { return DeleteFile(Token("a").c_str()); }), TRUE, kSentinel);
    EXPECT_OUTCOME(Call([&] { return DeleteFile(Posix("b").c_str()); }), TRUE, kSentinel);
    EXPECT_OUTCOME(Call([&] { return DeleteFile(Token("locked").c_str()); }), TRUE, kSentinel);
    EXPECT_OUTCOME(Call([&] { return DeleteFile(Posix("link").c_str()); }), TRUE, kSentinel);
    // Exists follows links, so a false result for "link" proves its removal only together with the
    // next check that the target is still there.
    EXPECT_FALSE(Exists("a") || Exists("b") || Exists("locked") || Exists("link"));
    EXPECT_TRUE(Exists("target")) << "deleting a link leaves its target";
    // Through a token, a missing file in an existing folder gives ERROR_INVALID_HANDLE, while a
    // missing folder gives ERROR_FILE_NOT_FOUND.
    EXPECT_OUTCOME(Call([&] { return DeleteFile(Token("a").c_str()); }), FALSE, ERROR_INVALID_HANDLE);
    EXPECT_OUTCOME(Call([&] { return DeleteFile(Token("gone\\a").c_str()); }), FALSE, ERROR_FILE_NOT_FOUND);
}

// The rows run in order, and "existing folder" relies on the first row having made "new". That
// case still returns TRUE and only sets ERROR_ALREADY_EXISTS, whereas a file in the way returns
// FALSE with the same error, so the last error alone does not tell success from failure.
TEST_F(Win32Files, CreateDirectory) {
    Make("file", "x");
    struct Row {
        const char* what;
        std::string path;
        BOOL result;
        DWORD error;
        const char* made;
    } rows[] = {
        {"new folder", Token("new"), TRUE, kSentinel, "new"},
        {"trailing separator", Token("other\\"), TRUE, kSentinel, "other"},
        {"existing folder", Token("new"), TRUE, ERROR_ALREADY_EXISTS, "new"},
        {"the token's own folder", Token(""), TRUE, kSentinel, nullptr},
        {"a POSIX path is left alone", Posix("posix"), TRUE, kSentinel, nullptr},
        {"missing parent", Token("no\\such"), FALSE, ERROR_BAD_PATHNAME, nullptr},
        {"a file in the way", Token("file"), FALSE, ERROR_ALREADY_EXISTS, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_OUTCOME(Call([&] { return CreateDirectory(row.path.c_str()); }), row.result, row.error);
        if (row.made) {
            struct stat info;
            EXPECT_TRUE(stat(Posix(row.made).c_str(), &info) == 0 && S_ISDIR(info.st_mode));
        }
    }
    // The POSIX row reported success, yet no folder may have appeared. The failed "no\\such" row
    // must not have made the parent either.
    EXPECT_FALSE(Exists("posix"));
    EXPECT_FALSE(Exists("no"));
}

}  // namespace
}  // namespace win32_test
