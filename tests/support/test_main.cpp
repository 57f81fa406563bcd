// Every test program runs inside its own throw-away home, so no test can reach
// the real user's preferences or folders, whether ctest or a person starts it.
#include <gtest/gtest.h>

#include <cstdlib>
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
    // Alerts of the programs under test never open dialogs on the desktop
    // that runs the tests; a test that wants a display sets one up itself.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    testing::GTEST_FLAG(death_test_style) = "threadsafe";
    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    suite_test::gProcessSandbox.reset();
    return status;
}
