// The platform services the launcher stands on: loader, authorization,
// workspace and status texts, and the launcher's error classes over them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "extractor/extractor.h"
#include "platform/authorization/Authorization.h"
#include "platform/corefoundation/CoreFoundation.h"
#include "platform/loader/Loader.h"
#include "platform/status/Status.h"
#include "platform/workspace/Workspace.h"
#include "tests/extractor/ExtractorTestSupport.h"
#include "tests/support/sandbox.h"

namespace {

// Runs the platform services for real against sandbox files and child processes. The loader tests
// compare the running program with /proc/self/exe and look up sections in a file freshly made by
// the packer. The authorization tests swap the elevation command for a script through the
// environment, so what the script records and its exit status can be checked from outside. The
// workspace tests launch small bundles and read back what the started program wrote. The last test
// follows status codes and texts into the launcher's exception classes.
TEST(Loader, OwnExecutablePath) {
    char expected[PATH_MAX] = {};
    ASSERT_GT(readlink("/proc/self/exe", expected, sizeof expected - 1), 0);
    char path[PATH_MAX];
    uint32_t size = sizeof path;
    ASSERT_EQ(0, _NSGetExecutablePath(path, &size));
    EXPECT_STREQ(expected, path);
    char tiny[4];
    size = sizeof tiny;
    EXPECT_EQ(-1, _NSGetExecutablePath(tiny, &size));
    EXPECT_EQ(strlen(expected) + 1, size);

    ASSERT_GE(_dyld_image_count(), 1u);
    EXPECT_STREQ(expected, _dyld_get_image_name(0));
    ASSERT_NE(nullptr, _dyld_get_image_header(0));
    // The literal is split because E and F are hex digits, and unsplit they would be read as part
    // of the \x7f escape.
    EXPECT_EQ(0, memcmp(_dyld_get_image_header(0), "\x7f" "ELF", 4));
    EXPECT_EQ(nullptr, _dyld_get_image_name(_dyld_image_count()));
    EXPECT_EQ(0, _dyld_get_image_vmaddr_slide(0));
}

TEST(Loader, SectionsOfTheRunningProgramAndOfFiles) {
    // The start value 123 shows that a failed lookup writes the size itself: the zero expected
    // below cannot be left over from here.
    unsigned long size = 123;
    EXPECT_EQ(nullptr, getsectdata("__ARCHIVE", "__options", &size));  // the test program carries none
    EXPECT_EQ(0u, size);

    suite_test::Sandbox sandbox;
    std::string bundle = seatest::MakeBundle(sandbox.Path("src"), "Seatest");
    std::string zip = sandbox.Path("payload.zip"), output = sandbox.Path("extractor");
    suite_test::WriteFile(zip, seatest::BuildZip({seatest::File("Seatest.app/x", "payload")}));
    auto packed = suite_test::Run({SEAPACK, "--bundle", bundle, "--zip", zip, "--extractor", EXTRACTOR, "-o", output});
    ASSERT_EQ(0, packed.status) << packed.err;
    uint64_t offset = 0, length = 0;
    ASSERT_TRUE(LoaderFindFileSection(output.c_str(), "__ARCHIVE", "__data", &offset, &length));
    // The offset counts from the start of the file, so cutting that range out of the packed output
    // must give back the zip byte for byte.
    EXPECT_EQ(suite_test::ReadFile(zip), suite_test::ReadFile(output).substr(offset, length));
    ASSERT_TRUE(LoaderFindFileSection(output.c_str(), "__ARCHIVE", "__options", &offset, &length));
    EXPECT_EQ(1052u, length);
    // Three ways to find nothing, each answered with false: a section name the program lacks, a
    // file that is no executable, and a path that does not exist.
    EXPECT_FALSE(LoaderFindFileSection(output.c_str(), "__ARCHIVE", "__other", &offset, &length));
    EXPECT_FALSE(LoaderFindFileSection(zip.c_str(), "__ARCHIVE", "__data", &offset, &length));
    EXPECT_FALSE(LoaderFindFileSection(sandbox.Path("missing").c_str(), "__ARCHIVE", "__data", &offset, &length));
}

// Puts a shell script in place of the elevation command, so no test asks for real privileges. The
// environment carries the script's settings, and TearDown puts back PATH, which one test changes.
class Authorization : public ::testing::Test {
protected:
    void SetUp() override {
        fake_ = sandbox_.Path("fake-elevate");
        // The script ends each argument with a NUL, so blanks and empty arguments stay apart: "a
        // b" and "" are recorded as "a b", NUL, NUL. It then exits with the number in FAKE_STATUS.
        seatest::WriteFileMode(fake_, "#!/bin/sh\nprintf '%s\\0' \"$@\" > \"$FAKE_RECORD\"\nexit \"$FAKE_STATUS\"\n",
                               0755);
        setenv("MACPLATFORM_ELEVATE", fake_.c_str(), 1);
        setenv("FAKE_RECORD", sandbox_.Path("record").c_str(), 1);
        const char* path = getenv("PATH");
        // Copied into a string, since the pointer from getenv need not outlive a later setenv.
        path_ = path ? path : "";
    }
    void TearDown() override {
        unsetenv("MACPLATFORM_ELEVATE");
        setenv("PATH", path_.c_str(), 1);
    }
    // Goes through the full life of a reference: create, obtain the execute right, run the tool,
    // free. The other steps are checked here, and the caller gets the status of the run itself.
    // The arguments are taken by value because a terminator is appended to them.
    OSStatus Execute(const char* exit_status, std::vector<const char*> args) {
        setenv("FAKE_STATUS", exit_status, 1);
        AuthorizationRef ref = nullptr;
        EXPECT_EQ(errAuthorizationSuccess, AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref));
        AuthorizationItem item{kAuthorizationRightExecute, 0, nullptr, 0};
        AuthorizationRights rights{1, &item};
        AuthorizationFlags flags =
            kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights | kAuthorizationFlagPreAuthorize;
        EXPECT_EQ(errAuthorizationSuccess, AuthorizationCopyRights(ref, &rights, nullptr, flags, nullptr));
        // The argument array carries no count, so a null pointer has to end it. With no arguments
        // the array holds just this null.
        args.push_back(nullptr);
        OSStatus status = AuthorizationExecuteWithPrivileges(ref, "/some/tool", kAuthorizationFlagDefaults,
                                                             const_cast<char* const*>(args.data()), nullptr);
        EXPECT_EQ(errAuthorizationSuccess, AuthorizationFree(ref, flags));
        return status;
    }
    suite_test::Sandbox sandbox_;
    std::string fake_, path_;
};

TEST_F(Authorization, ExitStatusOfTheElevationCommand) {
    // Exit statuses 0 and 1 both count as success: the command ran, and a 1 is not turned into an
    // authorization error. 126 and 127 are the two that are.
    const std::pair<const char*, OSStatus> cases[] = {
        {"0", errAuthorizationSuccess}, {"1", errAuthorizationSuccess}, {"126", errAuthorizationCanceled},
        {"127", errAuthorizationDenied}};
    for (const auto& [exit_status, expected] : cases) EXPECT_EQ(expected, Execute(exit_status, {})) << exit_status;
    // No shell may interpret the arguments on the way: the command substitution has to arrive as
    // plain text, and the empty string and the non-UTF-8 byte have to survive. The script
    // overwrites its record on each run, so the check below sees this run alone.
    EXPECT_EQ(errAuthorizationSuccess, Execute("0", {"a b", "", "$(echo injected)", "\xff"}));
    EXPECT_EQ((std::vector<std::string>{"/some/tool", "a b", "", "$(echo injected)", "\xff"}),
              seatest::SplitRecord(suite_test::ReadFile(sandbox_.Path("record"))));
}

TEST_F(Authorization, RightsThatCannotBeHad) {
    AuthorizationRef ref = nullptr;
    ASSERT_EQ(errAuthorizationSuccess, AuthorizationCreate(nullptr, nullptr, kAuthorizationFlagDefaults, &ref));
    AuthorizationItem other{"system.other.right", 0, nullptr, 0};
    AuthorizationRights rights{1, &other};
    const AuthorizationFlags interactive = kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights;
    EXPECT_EQ(errAuthorizationDenied, AuthorizationCopyRights(ref, &rights, nullptr, interactive, nullptr));
    AuthorizationItem admin{kAuthorizationRightExecute, 0, nullptr, 0};
    rights.items = &admin;
    // The right is one that can be had, so the missing interaction flag is what decides the
    // answer.
    EXPECT_EQ(errAuthorizationInteractionNotAllowed,
              AuthorizationCopyRights(ref, &rights, nullptr, kAuthorizationFlagExtendRights, nullptr));
    EXPECT_EQ(errAuthorizationInvalidRef, AuthorizationCopyRights(nullptr, &rights, nullptr, interactive, nullptr));

    unsetenv("MACPLATFORM_ELEVATE");
    setenv("PATH", sandbox_.Root().c_str(), 1);  // no pkexec there
    // Without the override and without a command on PATH there is nothing to elevate with, so the
    // request is already denied here, before a tool is run.
    EXPECT_EQ(errAuthorizationDenied, AuthorizationCopyRights(ref, &rights, nullptr, interactive, nullptr));
    setenv("MACPLATFORM_ELEVATE", sandbox_.Path("missing").c_str(), 1);
    char* none[] = {nullptr};
    // A command that cannot be started has its own status, distinct from the denial that exit
    // status 127 stands for.
    EXPECT_EQ(errAuthorizationToolExecuteFailure, AuthorizationExecuteWithPrivileges(ref, "/t", 0, none, nullptr));
    EXPECT_EQ(errAuthorizationSuccess, AuthorizationFree(ref, 0));
    EXPECT_EQ(errAuthorizationInvalidRef, AuthorizationFree(nullptr, 0));
}

class Workspace : public ::testing::Test {
protected:
    // Returns the launch error, or null on success. The process id is written on success alone, so
    // the caller has to initialize it.
    std::unique_ptr<NSError> Launch(const std::string& bundle, std::vector<std::string> args, int* pid = nullptr) {
        CFURLRef url = CFURLCreateFromFileSystemRepresentation(
            kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bundle.data()), CFIndex(bundle.size()), true);
        EXPECT_NE(nullptr, url);
        NSWorkspaceLaunchConfiguration configuration{args};
        // Starts out non-null so that a successful launch must clear it. The check after the call
        // then holds the launch to exactly one result, an application or an error.
        std::unique_ptr<NSError> error = std::make_unique<NSError>(1, "stale");
        auto app = NSWorkspace::sharedWorkspace().launchApplicationAtURL(url, NSWorkspaceLaunchAsync, configuration,
                                                                          &error);
        EXPECT_EQ(app == nullptr, error != nullptr);
        if (app && pid) *pid = app->processIdentifier;
        if (url) CFRelease(url);
        return error;
    }
    suite_test::Sandbox sandbox_;
};

TEST_F(Workspace, StartsTheBundleExecutableInASessionOfItsOwn) {
    std::string bundle = seatest::MakeBundle(sandbox_.Path("apps"), "Start");
    std::string record = sandbox_.Path("record");
    // Set before the launch, because the started program gets its environment from this process
    // and learns from it where to write its record.
    setenv("SEATEST_OUTPUT", record.c_str(), 1);
    int pid = 0;
    EXPECT_EQ(nullptr, Launch(bundle, {"first", "with blank", "\xfe"}, &pid));
    // The launch is asynchronous and may return before the program has written anything, so the
    // record is awaited before it is read.
    ASSERT_TRUE(seatest::WaitForFile(record));
    EXPECT_EQ((std::vector<std::string>{bundle + "/Contents/MacOS/seatest_app", "first", "with blank", "\xfe"}),
              seatest::SplitRecord(suite_test::ReadFile(record)));
    EXPECT_GT(pid, 0);
}

TEST_F(Workspace, BundlesThatCannotStart) {
    std::string missing = seatest::MakeBundle(sandbox_.Path("apps"), "Missing");
    std::filesystem::remove(missing + "/Contents/MacOS/seatest_app");
    std::string plain = seatest::MakeBundle(sandbox_.Path("apps"), "Plain");
    chmod((plain + "/Contents/MacOS/seatest_app").c_str(), 0644);
    std::string escaping = sandbox_.Path("apps/Escape.app");
    // The executable's name climbs out of the folder that holds it: from Contents/MacOS, two steps
    // up lead to Escape.app/x.
    suite_test::WriteFile(escaping + "/Contents/Info.plist",
                          seatest::InfoPlist("<key>CFBundleExecutable</key><string>../../x</string>"));

    auto error = Launch(missing, {});
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(ENOENT, error->code());
    EXPECT_NE(std::string::npos, error->description().find(missing));
    error = Launch(plain, {});  // no execute bit stops root as well
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(EACCES, error->code());
    EXPECT_NE(nullptr, Launch(escaping, {}));
    EXPECT_NE(nullptr, Launch(sandbox_.Path("apps/None.app"), {}));
}

TEST_F(Workspace, FailedExecIsReportedWithItsOwnError) {
    // Many launches at once, so that any order of the program's failed exec
    // and the report of its process id shows up.
    std::string bundle = seatest::MakeBundle(sandbox_.Path("apps"), "Foreign");
    // The content is neither ELF nor a script with an interpreter line, so the kernel refuses it
    // with ENOEXEC. Mode 0755 gets it past the permission check, which would otherwise answer
    // EACCES first.
    seatest::WriteFileMode(bundle + "/Contents/MacOS/seatest_app", "\xcf\xfa\xed\xfe not for this system", 0755);
    std::atomic<int> wrong{0};
    std::vector<std::thread> launchers;
    // Eight threads with 50 launches each make 400 attempts. The lambda refers to locals of this
    // test, so the threads are joined before the count is read and the locals go away.
    for (int t = 0; t < 8; ++t)
        launchers.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                auto error = Launch(bundle, {});
                if (!error || error->code() != ENOEXEC) ++wrong;
            }
        });
    for (auto& launcher : launchers) launcher.join();
    EXPECT_EQ(0, wrong.load());
}

TEST(Status, TextsAndTheErrorsThatCarryThem) {
    EXPECT_STREQ("Cannot allocate memory", GetMacOSStatusCommentString(kPOSIXErrorENOMEM));
    EXPECT_STREQ("No error", GetMacOSStatusCommentString(0));
    // A code without a text still gives a string, not null.
    EXPECT_STREQ("Unknown error", GetMacOSStatusCommentString(-123456));
    mac_error mac(kPOSIXErrorENOMEM);
    EXPECT_STREQ("Cannot allocate memory", mac.what());
    EXPECT_EQ(kPOSIXErrorENOMEM, mac.status());
    ns_error ns(NSError(-42, "could not launch"));
    EXPECT_STREQ("could not launch", ns.what());
    EXPECT_EQ(-42, ns.code());
}

}  // namespace
