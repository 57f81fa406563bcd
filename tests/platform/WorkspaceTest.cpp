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
        const int writer = open(plist.c_str(), O_WRONLY | O_NONBLOCK);  // lets the stuck reader go
        if (writer >= 0) close(writer);
    }
    EXPECT_TRUE(launch.get());
    CFRelease(url);
}

}  // namespace
