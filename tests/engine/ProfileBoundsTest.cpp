// A configuration text of one line of 100 MiB: a bounded result in seconds,
// in less than 256 MiB with the text itself.
#include <gtest/gtest.h>

#include <string>

#include "Engine/Source/Services/Profile.h"
#include "tests/support/bounded.h"

namespace {

TEST(ProfileBounds, OneLineOfOneHundredMebibytes) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer's shadow memory is several times what the program uses";
#endif
    constexpr size_t kLine = 100u << 20;
    suite_test::BoundedRun run = suite_test::RunBounded(
        [] {
            std::string text = "[QuellorNet]\nLANGID=";
            text.append(kLine, 'e');
            HPROFILE profile = ProfileCreate();
            ProfileParseText(profile, text.data(), DWORD(text.size()));
            int32_t value = 0;
            ProfileReadInt(profile, "QuellorNet", "LANGID", &value, 0);
            ObjectRelease(profile);
            return 0;
        },
        30);
    EXPECT_TRUE(run.finished);
    EXPECT_EQ(0, run.status);
    EXPECT_LT(run.seconds, 10.0);
    EXPECT_LT(run.peakKilobytes, 256 * 1024);  // the text itself takes 100 MiB of it
}

}  // namespace
