// Looking for sections in files that are not ELF files.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

#include "platform/loader/Loader.h"
#include "tests/platform/PlatformTestSupport.h"

using namespace platform_test;

namespace {

TEST(Loader, FifoHasNoSectionsAndDoesNotHoldTheCallerUp) {
    const std::string fifo = FreshFolder("loader") + "/pipe";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    // The search runs on a thread of its own so that the test can give up waiting for it. The
    // future from std::async joins that thread when destroyed, so a stuck search has to be
    // released before the test can end.
    auto search = std::async(std::launch::async, [&fifo] {
        uint64_t offset = 0, size = 0;
        return LoaderFindFileSection(fifo.c_str(), "__ARCHIVE", "__data", &offset, &size);
    });
    if (search.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the search waits for a writer of the FIFO";
        // With O_NONBLOCK this succeeds only if a reader has the FIFO open or is waiting in open,
        // and fails at once otherwise, so it cannot get stuck in turn.
        const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the stuck reader go
        if (writer >= 0) close(writer);
    }
    EXPECT_FALSE(search.get());
}

__attribute__((noinline)) int SegmentProbe() { return 7; }

TEST(Loader, FindsTheLoadedSegmentOfAnAddress) {
    const uint64_t code = reinterpret_cast<uint64_t>(&SegmentProbe);
    LoaderSegment segment;
    ASSERT_TRUE(LoaderFindSegment(code, &segment));
    char self[4096];
    uint32_t size = sizeof self;
    ASSERT_EQ(_NSGetExecutablePath(self, &size), 0);
    EXPECT_STREQ(segment.imagePath, self);
    EXPECT_EQ(segment.header, _dyld_get_image_header(0));
    // rfind with position 0 matches only at the start, so this tests for a prefix.
    EXPECT_EQ(std::string(segment.name).rfind("LOAD", 0), 0u) << segment.name;
    EXPECT_LE(segment.loadAddress, code);
    // Together with the line above: start <= code < start + size.
    EXPECT_LT(code - segment.loadAddress, segment.size);
    EXPECT_EQ(segment.loadAddress - segment.fileAddress, uint64_t(LoaderImageSlide(0)));

    EXPECT_FALSE(LoaderFindSegment(0x10, &segment));
    EXPECT_FALSE(LoaderFindSegment(code, nullptr));
}

}  // namespace
