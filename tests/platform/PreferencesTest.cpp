// Application preferences in XML property lists: values that outlive the
// writing process, writers in several processes at once, damaged files and
// writes that cannot be completed.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/common/SystemCalls.h"
#include "platform/preferences/Preferences.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/SystemCallFault.h"
#include "tests/support/sandbox.h"

using namespace platform_test;

namespace {

// The caller owns the string and must release it.
CFStringRef Utf8(const std::string& text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
}

// Points the preferences at an empty folder for each test. The checks look from two sides: through
// the preference calls, which also show changes still waiting in this process, and at the file
// itself, which shows what has been stored.
class PreferencesTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = FreshFolder("prefs-config");
        // Has to come before the first preference call of a test, which would otherwise look in
        // another folder.
        env_ = std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", folder_.c_str());
        app_ = Utf8("com.example.Prefs Test");
    }
    void TearDown() override { CFRelease(app_); }

    std::string PlistPath() const { return folder_ + "/com.example.Prefs Test.plist"; }

    // A null value removes the key.
    void Set(const std::string& key, CFPropertyListRef value) {
        CFStringRef k = Utf8(key);
        CFPreferencesSetAppValue(k, value, app_);
        CFRelease(k);
    }
    void SetText(const std::string& key, const std::string& text) {
        CFStringRef value = Utf8(text);
        Set(key, value);
        CFRelease(value);
    }
    // The stored text, "<none>" when absent, "<other>" for another type.
    std::string Get(const std::string& key) {
        CFStringRef k = Utf8(key);
        CFPropertyListRef value = CFPreferencesCopyAppValue(k, app_);
        CFRelease(k);
        if (value == nullptr) return "<none>";
        std::string text = "<other>";
        char buffer[256];
        // The buffer holds 255 bytes and the closing zero, so a longer text is also reported as
        // "<other>".
        if (CFGetTypeID(value) == CFStringGetTypeID() &&
            CFStringGetCString(static_cast<CFStringRef>(value), buffer, sizeof buffer, kCFStringEncodingUTF8)) {
            text = buffer;
        }
        CFRelease(value);
        return text;
    }

    // Runs body in count child processes that start together; each gets its index.
    template <class Body>
    void InChildren(int count, Body body) {
        // The pipe is never written to. Each child blocks reading it until every copy of the write
        // end is closed, and the parent keeps its copy until all children exist.
        int gate[2];
        ASSERT_EQ(0, pipe(gate));
        std::vector<pid_t> children;
        for (int i = 0; i < count; ++i) {
            const pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                // A child that kept its own copy of the write end would never see the end of file
                // it waits for.
                close(gate[1]);
                char go;
                // End of file returns 0 and lets the child go on; only an error stops it, with a
                // status the parent reports.
                if (read(gate[0], &go, 1) < 0) _exit(3);
                body(i);
                // Keeps the child from returning into the test run. Only the exit status reaches
                // the parent, so a failed check inside body goes unnoticed; check results in the
                // parent after the call.
                _exit(0);
            }
            children.push_back(pid);
        }
        close(gate[0]);
        close(gate[1]);  // end of file opens the gate for all of them at once
        for (pid_t pid : children) {
            int status = 0;
            ASSERT_EQ(pid, waitpid(pid, &status, 0));
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
    }

    std::string folder_;
    std::unique_ptr<ScopedEnv> env_;
    CFStringRef app_ = nullptr;
};

TEST_F(PreferencesTest, ValuesOutliveTheWritingProcessAndReadBack) {
    EXPECT_EQ("<none>", Get("Launcher"));  // read (and cached) before the other process writes
    InChildren(1, [this](int) {
        SetText("Launcher", "/Games/Grimward III/Launcher");
        SetText("Gone", "soon");
        Set("Gone", nullptr);
        int32_t one = 1;
        CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &one);
        Set("Marker", number);
        CFRelease(number);
    });
    // This process cached the absence of the key above, so it must notice that the file has
    // changed since.
    EXPECT_EQ("/Games/Grimward III/Launcher", Get("Launcher"));
    EXPECT_EQ("<none>", Get("Gone"));
    CFPropertyListRef marker = CFPreferencesCopyAppValue(CFSTR("Marker"), app_);
    int32_t value = 0;
    ASSERT_NE(nullptr, marker);
    EXPECT_TRUE(CFNumberGetValue(static_cast<CFNumberRef>(marker), kCFNumberSInt32Type, &value));
    EXPECT_EQ(1, value);
    CFRelease(marker);
    // Looks at the raw text to make sure that the list is stored as XML.
    EXPECT_NE(std::string::npos, suite_test::ReadFile(PlistPath()).find("<key>Launcher</key>"));
}

TEST_F(PreferencesTest, ConcurrentWritersLoseNothing) {
    // Constants with literal values, so the lambda can use keysEach without capturing it.
    const int writers = 6, keysEach = 20;
    InChildren(writers, [this](int index) {
        for (int k = 0; k < keysEach; ++k) {
            // Keys differ between the writers but share one file, so a writer that saved an
            // outdated copy would drop the others' keys. Writer 2 stores "2005" under "w2-k5".
            SetText("w" + std::to_string(index) + "-k" + std::to_string(k), std::to_string(index * 1000 + k));
        }
    });
    CFPreferencesAppSynchronize(app_);
    for (int index = 0; index < writers; ++index) {
        for (int k = 0; k < keysEach; ++k) {
            EXPECT_EQ(std::to_string(index * 1000 + k), Get("w" + std::to_string(index) + "-k" + std::to_string(k)));
        }
    }
    CFArrayRef keys = CFPreferencesCopyKeyList(app_, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
    // 6 x 20 = 120: nothing is missing and nothing extra was stored.
    EXPECT_EQ(writers * keysEach, CFArrayGetCount(keys));
    CFRelease(keys);
    // No temporary file is left behind.
    DIR* dir = opendir(folder_.c_str());
    ASSERT_NE(nullptr, dir);
    // The lock file stays after a write; apart from it, only the list itself may be there.
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        EXPECT_TRUE(name == "." || name == ".." || name == "com.example.Prefs Test.plist" ||
                    name == ".com.example.Prefs Test.plist.lock") << name;
    }
    closedir(dir);
}

TEST_F(PreferencesTest, DamagedFileIsMovedAsideNeverOverwritten) {
    const std::string garbage = "<plist><dict><key>half";
    suite_test::WriteFile(PlistPath(), garbage);
    // The complaint goes to stderr; it has to be a single line that names the file.
    testing::internal::CaptureStderr();
    EXPECT_EQ("<none>", Get("Any"));
    const std::string message = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1, std::count(message.begin(), message.end(), '\n')) << message;
    EXPECT_NE(std::string::npos, message.find(PlistPath()));
    // Reading alone has already moved the file aside; no write was needed.
    EXPECT_EQ(garbage, suite_test::ReadFile(PlistPath() + ".damaged"));

    SetText("Fresh", "value");
    EXPECT_EQ("value", Get("Fresh"));
    EXPECT_EQ(garbage, suite_test::ReadFile(PlistPath() + ".damaged"));

    // A second damaged file does not replace the first one moved aside.
    suite_test::WriteFile(PlistPath(), "junk");
    testing::internal::CaptureStderr();
    // Here the damage is found by a write, which moves the file aside and then stores the value in
    // a new one.
    SetText("After", "x");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(garbage, suite_test::ReadFile(PlistPath() + ".damaged"));
    EXPECT_EQ("junk", suite_test::ReadFile(PlistPath() + ".damaged-2"));
    EXPECT_EQ("x", Get("After"));

    // With every aside name taken, the damaged file stays and is not written over.
    for (int n = 3; n < 1000; ++n) suite_test::WriteFile(PlistPath() + ".damaged-" + std::to_string(n), "old");
    // ".damaged" and ".damaged-2" exist from the steps above, and the loop has filled 3 to 999, so
    // no name is left to move this file to.
    suite_test::WriteFile(PlistPath(), "more junk");
    testing::internal::CaptureStderr();
    SetText("Last", "pending");
    EXPECT_FALSE(CFPreferencesAppSynchronize(app_));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ("more junk", suite_test::ReadFile(PlistPath()));
    EXPECT_EQ("old", suite_test::ReadFile(PlistPath() + ".damaged-999"));
    // The value was not stored, but this process still answers with it.
    EXPECT_EQ("pending", Get("Last"));
}

TEST_F(PreferencesTest, WriteThatCannotCompleteLeavesTheOldFile) {
    SetText("First", "kept");
    const std::string before = suite_test::ReadFile(PlistPath());
    const std::string blocker = folder_ + "/.com.example.Prefs Test.plist.lock";
    // The first write left its lock file here, so it has to go before a directory can take the
    // name.
    ASSERT_EQ(0, unlink(blocker.c_str()));
    ASSERT_EQ(0, mkdir(blocker.c_str(), 0700));  // the lock cannot be taken now

    SetText("Second", "waiting");
    EXPECT_EQ(before, suite_test::ReadFile(PlistPath()));
    EXPECT_EQ("waiting", Get("Second"));  // this process still sees its change
    EXPECT_FALSE(CFPreferencesAppSynchronize(app_));

    ASSERT_EQ(0, rmdir(blocker.c_str()));
    // Nothing is set again: the synchronization itself writes the change that was waiting.
    EXPECT_TRUE(CFPreferencesAppSynchronize(app_));
    const std::string after = suite_test::ReadFile(PlistPath());
    EXPECT_NE(std::string::npos, after.find("kept"));
    EXPECT_NE(std::string::npos, after.find("waiting"));
}

// The steps of a write failing in the system calls themselves: the old file
// stays as it was, no temporary file is left, and the change stays pending
// until a later write gets through.
TEST_F(PreferencesTest, FailedSystemCallsOfAWriteLoseNothing) {
    using platform_sys::SystemCall;
    // Each row lets one step of a write fail, with an error that step can really meet.
    const struct {
        const char* what;
        SystemCall call;
        int error;
    } rows[] = {
        {"write, disk full", SystemCall::Write, ENOSPC},
        {"fsync", SystemCall::Fsync, EIO},
        {"rename", SystemCall::Rename, EIO},
    };
    SetText("First", "kept");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string before = suite_test::ReadFile(PlistPath());
        {
            // The fault hits the first call of this kind and ends with the block, so the
            // synchronization further down runs without it.
            suite_test::ScopedSystemCallFault fault(row.call, 1, row.error);
            // The row's description serves as the key, so each row adds a key of its own that can
            // be looked for in the file.
            SetText(row.what, "waiting");
        }
        EXPECT_EQ(before, suite_test::ReadFile(PlistPath()));
        EXPECT_EQ("waiting", Get(row.what));
        std::vector<std::string> names;
        DIR* folder = opendir(folder_.c_str());
        ASSERT_NE(folder, nullptr);
        while (dirent* entry = readdir(folder)) names.push_back(entry->d_name);
        closedir(folder);
        // A temporary file has a further suffix after ".plist."; so does the lock, which is left
        // out of the count. The list itself ends in ".plist" and does not match.
        EXPECT_EQ(std::count_if(names.begin(), names.end(),
                                [](const std::string& name) { return name.find(".plist.") != std::string::npos &&
                                                                     name.find(".lock") == std::string::npos; }),
                  0)
            << "no temporary file is left";

        EXPECT_TRUE(CFPreferencesAppSynchronize(app_));
        const std::string after = suite_test::ReadFile(PlistPath());
        EXPECT_NE(std::string::npos, after.find("kept"));
        EXPECT_NE(std::string::npos, after.find(row.what));
    }
}

// Each file call of a write fails in turn: the file on disk is the old one or
// the new one, never a part; the value waits in the process; the next write
// succeeds, keeps the file's permission bits and leaves no temporary file.
TEST_F(PreferencesTest, EveryCallOfAWriteFailsInTurn) {
    using platform_sys::SystemCall;
    // The kinds of call that are made to fail, each with an error that fits it.
    const struct {
        SystemCall call;
        int error;
    } faults[] = {
        {SystemCall::Open, EMFILE}, {SystemCall::Write, ENOSPC}, {SystemCall::Fsync, EIO},
        {SystemCall::Rename, EROFS}, {SystemCall::Flock, ENOLCK}, {SystemCall::Stat, EIO},
        {SystemCall::Lstat, EIO},   {SystemCall::Unlink, EIO},   {SystemCall::Read, EIO},
        {SystemCall::Mkdir, EROFS},
    };
    SetText("first", "kept");
    // A write that puts a new file in place of the old one has to carry these bits over; they are
    // checked after every round.
    ASSERT_EQ(0, chmod(PlistPath().c_str(), 0644));
    int written = 0;
    for (const auto& fault : faults) {
        // Fails the first call of this kind, then the second, and so on, so the test need not know
        // how many a write makes. If a write makes three, round 4 leaves its failure unused, and
        // the loop ends after the same checks.
        for (unsigned n = 1;; ++n) {
            SCOPED_TRACE("call " + std::to_string(int(fault.call)) + " #" + std::to_string(n));
            // A new key each round, so that finding it in the file proves this round's write and
            // not an earlier one.
            const std::string key = "k" + std::to_string(written++);
            platform_sys::FailSystemCall(fault.call, n, fault.error);
            SetText(key, "value");
            // Must be read before the faults are cleared: 0 left means that the write did run into
            // the failure.
            const bool reached = platform_sys::SystemCallFailuresLeft(fault.call) == 0;
            // Cleared before the checks, which make file calls themselves.
            platform_sys::ClearSystemCallFaults();
            const std::string onDisk = suite_test::ReadFile(PlistPath());
            // "kept" is in both the old and the new file, so this holds whichever of them is
            // there; the closing tag shows that it is not cut short.
            EXPECT_NE(std::string::npos, onDisk.find("kept")) << onDisk;
            EXPECT_NE(std::string::npos, onDisk.find("</plist>")) << "a whole file";
            EXPECT_EQ("value", Get(key));
            // Succeeds whether the value was still waiting or had already been stored.
            EXPECT_TRUE(CFPreferencesAppSynchronize(app_));
            EXPECT_NE(std::string::npos, suite_test::ReadFile(PlistPath()).find(key));
            struct stat info {};
            ASSERT_EQ(0, stat(PlistPath().c_str(), &info));
            // The mask drops the file type and leaves the permission bits.
            EXPECT_EQ(0644u, info.st_mode & 07777);
            std::vector<std::string> names;
            DIR* folder = opendir(folder_.c_str());
            ASSERT_NE(folder, nullptr);
            while (dirent* entry = readdir(folder)) names.push_back(entry->d_name);
            closedir(folder);
            EXPECT_EQ(4u, names.size()) << "., .., the file and its lock";
            // Also stops at the first failed round, since the later ones would mostly repeat its
            // messages.
            if (!reached || HasFailure()) break;
            // Keeps a failure that is used up every time from running the loop for ever.
            ASSERT_LT(n, 200u);
        }
    }
}

// A writer killed between making its temporary file and renaming it leaves
// the file behind; the next writer, holding the lock, removes it, and only it.
TEST_F(PreferencesTest, TemporariesOfDeadWritersAreRemoved) {
    SetText("first", "kept");
    const std::string name = "com.example.Prefs Test.plist";
    // Only a dot, the list's name, another dot and exactly six letters or digits make a temporary
    // file. The rows that stay miss this narrowly: five characters, a hyphen among the six, more
    // text after them, or no leading dot.
    const struct {
        std::string file;
        bool removed;
    } rows[] = {
        {"." + name + ".Ab12cZ", true},
        {"." + name + ".lock", false},
        {"." + name + ".Ab12c", false},
        {"." + name + ".Ab12cZ.plist", false},
        {"." + name + ".Ab-2cZ", false},
        {name + ".damaged", false},
    };
    // Put down after the first write, so it is the second one that meets them.
    for (const auto& row : rows) suite_test::WriteFile(folder_ + "/" + row.file, "left");
    SetText("second", "written");
    for (const auto& row : rows) EXPECT_EQ(row.removed, access((folder_ + "/" + row.file).c_str(), F_OK) != 0) << row.file;
}

// A preference file that is a symbolic link is written through to the file
// it names, and the link stays; a link that names nothing is left alone and
// the value waits in the process.
TEST_F(PreferencesTest, ASymbolicLinkIsWrittenThrough) {
    // The target is in another folder, so a write that only worked beside the link would not reach
    // it.
    const std::string elsewhere = FreshFolder("synced");
    SetText("first", "kept");
    // The list that was just written becomes the target, and a link takes its old place.
    ASSERT_EQ(0, rename(PlistPath().c_str(), (elsewhere + "/real.plist").c_str()));
    ASSERT_EQ(0, chmod((elsewhere + "/real.plist").c_str(), 0640));
    ASSERT_EQ(0, symlink((elsewhere + "/real.plist").c_str(), PlistPath().c_str()));
    SetText("second", "through");
    struct stat info {};
    // lstat looks at the link itself; stat would follow it and report the file behind it.
    ASSERT_EQ(0, lstat(PlistPath().c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    const std::string target = suite_test::ReadFile(elsewhere + "/real.plist");
    EXPECT_NE(std::string::npos, target.find("kept"));
    EXPECT_NE(std::string::npos, target.find("through"));
    ASSERT_EQ(0, stat((elsewhere + "/real.plist").c_str(), &info));
    // The permission bits of the target survive, not those of the link.
    EXPECT_EQ(0640u, info.st_mode & 07777);

    // Now the link names nothing. The write must neither create the target again nor put a plain
    // file in place of the link.
    ASSERT_EQ(0, unlink((elsewhere + "/real.plist").c_str()));
    SetText("third", "waits");
    EXPECT_FALSE(CFPreferencesAppSynchronize(app_));
    ASSERT_EQ(0, lstat(PlistPath().c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ("waits", Get("third"));
}

TEST_F(PreferencesTest, KeysTheFileCannotHoldAreDroppedAndHoldNothingBack) {
    // 0xD800 is the first half of a surrogate pair; without the second half it is no character and
    // has no valid UTF-8 form. The other key contains a zero byte, which XML cannot hold, so its
    // length of 3 is passed explicitly.
    const UniChar loneSurrogate[] = {'k', 0xD800};
    CFStringRef keys[] = {
        CFStringCreateWithCharacters(kCFAllocatorDefault, loneSurrogate, 2),
        CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>("a\0b"), 3,
                                kCFStringEncodingUTF8, 0),
    };
    for (CFStringRef key : keys) {
        ASSERT_NE(nullptr, key);
        CFPreferencesSetAppValue(key, CFSTR("v"), app_);
        // The key is dropped at once and does not wait in the process like a failed write, where
        // it would keep every later synchronization from succeeding.
        EXPECT_EQ(nullptr, CFPreferencesCopyAppValue(key, app_));
        SetText("Good", "written");
        EXPECT_TRUE(CFPreferencesAppSynchronize(app_));
        CFRelease(key);
    }
    // The key with the zero byte must not have been stored cut short as "a".
    EXPECT_EQ("<none>", Get("a"));
    EXPECT_NE(std::string::npos, suite_test::ReadFile(PlistPath()).find("<key>Good</key>"));
}

TEST_F(PreferencesTest, SpecialFileInPlaceOfTheListIsLeftAlone) {
    // No one opens the other end, so a blocking open of the list would hang the test here.
    ASSERT_EQ(0, mkfifo(PlistPath().c_str(), 0600));
    EXPECT_EQ("<none>", Get("Key"));  // neither blocks nor is moved aside
    SetText("Key", "value");
    // The value cannot be stored, and the FIFO must not be replaced to make room for it.
    EXPECT_FALSE(CFPreferencesAppSynchronize(app_));
    struct stat info {};
    ASSERT_EQ(0, lstat(PlistPath().c_str(), &info));
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
}

TEST_F(PreferencesTest, ApplicationIdsThatNameNoFileStoreNothing) {
    // Put in front of ".plist", the ids with a slash would lead out of the folder or into a
    // subfolder.
    for (const char* id : {"../escaped", "a/b", "", ".", ".."}) {
        CFStringRef app = Utf8(id);
        CFStringRef value = Utf8("v");
        CFPreferencesSetAppValue(CFSTR("k"), value, app);
        EXPECT_EQ(nullptr, CFPreferencesCopyAppValue(CFSTR("k"), app)) << id;
        CFRelease(value);
        CFRelease(app);
    }
    struct stat info {};
    // This is where "../escaped" would have ended up: the folder's parent, found by cutting the
    // path at its last slash.
    EXPECT_NE(0, stat((folder_.substr(0, folder_.rfind('/')) + "/escaped.plist").c_str(), &info));
    DIR* dir = opendir(folder_.c_str());
    ASSERT_NE(nullptr, dir);
    int entries = 0;
    while (readdir(dir) != nullptr) ++entries;
    closedir(dir);
    // Not even a lock file has been made for these ids.
    EXPECT_EQ(2, entries);  // only "." and ".."
}

}  // namespace
