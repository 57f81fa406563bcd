// Every test program runs inside its own throw-away home, so no test can reach
// the real user's preferences or folders, whether ctest or a person starts it.
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/sandbox.h"

namespace suite_test {
namespace {
std::unique_ptr<Sandbox> gProcessSandbox;
}
const Sandbox& ProcessSandbox() { return *gProcessSandbox; }
}  // namespace suite_test

int main(int argc, char** argv) {
    suite_test::gProcessSandbox = std::make_unique<suite_test::Sandbox>();
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    suite_test::gProcessSandbox.reset();
    return status;
}
