// A fault of the platform's system call table (platform/common/SystemCalls.h)
// armed for as long as the guard lives, so that an assertion that fails and
// leaves the test early never leaves the fault armed for what runs after it.
#pragma once

#include "platform/common/SystemCalls.h"

namespace suite_test {

class ScopedSystemCallFault {
public:
    ScopedSystemCallFault(platform_sys::SystemCall call, unsigned nth, int error, unsigned times = 1) {
        platform_sys::FailSystemCall(call, nth, error, times);
    }
    ~ScopedSystemCallFault() { platform_sys::ClearSystemCallFaults(); }
    ScopedSystemCallFault(const ScopedSystemCallFault&) = delete;
    ScopedSystemCallFault& operator=(const ScopedSystemCallFault&) = delete;
};

}  // namespace suite_test
