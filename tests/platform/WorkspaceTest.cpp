// Starting bundles whose Info.plist is not a plain file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>

#include "platform/workspace/Workspace.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/sandbox.h"

using namespace platform_test;

namespace {

// Launches bundles made on the spot and checks what the launch reads and starts when the files are
// unusual. The first test puts a FIFO where the property list belongs and runs the launch on a
// second thread, so a launch that blocks can be noticed and released. The second swaps the
// executable after opening it, passes the open descriptor along and learns from a marker file
// which of the two scripts ran.
TEST(Workspace, InfoPlistThatIsAFifoFailsWithoutWaiting) {
    const std::string bundle = FreshFolder("workspace/Fifo.app");
    suite_test::MakeDirs(bundle + "/Contents");
    const std::string plist = bundle + "/Contents/Info.plist";
    ASSERT_EQ(0, mkfifo(plist.c_str(), 0600));
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bundle.data()), CFIndex(bundle.size()), true);
    ASSERT_NE(nullptr, url);

    auto launch = std::async(std::launch::async, [url] {
        std::unique_ptr<NSError> error;
        auto app = NSWorkspace::sharedWorkspace().launchApplicationAtURL(url, NSWorkspaceLaunchAsync,
                                                                          NSWorkspaceLaunchConfiguration{}, &error);
        return app == nullptr && error != nullptr && error->code() == ENOENT;
    });
    if (launch.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the launch waits for a writer of the FIFO";
        // With O_NONBLOCK this open fails at once if no reader is waiting. If one is, opening and
        // closing the write end gives it an end of file. Without that, get() below would wait
        // forever.
        const int writer = open(plist.c_str(), O_WRONLY | O_NONBLOCK);  // lets the stuck reader go
        if (writer >= 0) close(writer);
    }
    // get() also waits for the launch to end, so url is released only when the other thread no
    // longer uses it.
    EXPECT_TRUE(launch.get());
    CFRelease(url);
}

// The open file given is what starts, under the executable's name, whatever
// now lies at the executable's path; a script still finds its own file.
TEST(Workspace, AnOpenExecutableIsStartedInPlaceOfThePath) {
    const std::string bundle = FreshFolder("workspace/Held.app");
    suite_test::MakeDirs(bundle + "/Contents/MacOS");
    suite_test::WriteFile(bundle + "/Contents/Info.plist",
                          "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>run</string></dict></plist>");
    const std::string executable = bundle + "/Contents/MacOS/run", marker = bundle + "/../held-marker";
    // The script writes to a .part file and then renames it, so the polling loop below can't read
    // a half-written marker.
    suite_test::WriteFile(executable, "#!/bin/sh\necho \"held $0 $1\" > \"" + marker + ".part\"; mv \"" + marker +
                                          ".part\" \"" + marker + "\"\n");
    chmod(executable.c_str(), 0755);
    // Opened before the swap, the descriptor stays with this first script whatever happens to its
    // name.
    const int held = open(executable.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    suite_test::WriteFile(executable + ".new", "#!/bin/sh\necho swapped > \"" + marker + "\"\n");
    chmod((executable + ".new").c_str(), 0755);
    // The rename puts another file at the path. Writing over the old one would have changed the
    // held file too.
    ASSERT_EQ(0, rename((executable + ".new").c_str(), executable.c_str()));

    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bundle.data()), CFIndex(bundle.size()), true);
    NSWorkspaceLaunchConfiguration configuration;
    configuration.arguments = {"one"};
    configuration.executableDescriptor = held;
    std::unique_ptr<NSError> error;
    auto app = NSWorkspace::sharedWorkspace().launchApplicationAtURL(url, NSWorkspaceLaunchAsync, configuration, &error);
    ASSERT_NE(app, nullptr) << (error ? error->description() : "");
    std::string seen;
    // Up to 250 looks 20 ms apart, about five seconds.
    for (int i = 0; i < 250 && seen.empty(); ++i) {
        if (access(marker.c_str(), F_OK) == 0) seen = suite_test::ReadFile(marker);
        else usleep(20000);
    }
    EXPECT_EQ(seen.rfind("held /proc/self/fd/", 0), 0u) << seen;  // the interpreter reads the held file
    EXPECT_NE(seen.find(" one\n"), std::string::npos) << seen;
    // The descriptor stays open until the marker has been looked for, since the interpreter reads
    // the script through it.
    close(held);
    CFRelease(url);
}

}  // namespace
