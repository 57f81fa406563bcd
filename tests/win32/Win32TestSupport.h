// Shared by the layer's tests: a started layer, token paths for sandbox
// folders, and the sentinel-then-call pattern of conformance tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "Win32/Win32.h"

namespace win32_test {

inline constexpr DWORD kSentinel = 0xDEADBEEF;

// Starts the layer once per process (idempotent).
class Win32Layer : public testing::Test {
protected:
    void SetUp() override { LayerStartup(); }
};

// The result of a call and the last error it left, with the sentinel set first.
struct Outcome {
    uint64_t result;
    DWORD error;
};

template <typename F>
Outcome Call(F&& call) {
    SetLastError(kSentinel);
    uint64_t result = uint64_t(call());
    return {result, GetLastError()};
}

inline testing::AssertionResult OutcomeIs(const Outcome& outcome, uint64_t result, DWORD error) {
    if (outcome.result == result && outcome.error == error) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "result " << outcome.result << " (want " << result << "), last error "
                                       << outcome.error << " (want " << error << ")";
}

// A fresh folder under the sandbox (made if needed) and its directory token.
std::string SandboxFolder(const std::string& relative);
std::string TokenFor(const std::string& posixFolder);

}  // namespace win32_test

// The statement ends the process through a fatal error whose alert shows message.
#define EXPECT_FATAL(statement, message)                                                 \
    EXPECT_EXIT(                                                                         \
        {                                                                                \
            setenv("MACPLATFORM_ALERT_ANSWERS", "1", 1);                                 \
            statement;                                                                   \
        },                                                                               \
        testing::ExitedWithCode(255), message)

// Prints both values whatever failed.
#define EXPECT_OUTCOME(outcome, wantResult, wantError) \
    EXPECT_TRUE(win32_test::OutcomeIs((outcome), uint64_t(wantResult), DWORD(wantError)))
