#include "platform/mach/Backtrace.h"

#include <ucontext.h>

#include <cstring>

// The generic interface of the unwinder library: it brings in none of the
// library's replacements of the C++ runtime's own unwinding entry points.
#include <libunwind.h>

namespace {

// The unwinder's context is the kernel's ucontext: the registers go back
// where the stop handler found them.
void ContextFromState(const x86_thread_state64_t& s, ucontext_t& context) {
    std::memset(&context, 0, sizeof context);
    greg_t* r = context.uc_mcontext.gregs;
    r[REG_RAX] = greg_t(s.__rax), r[REG_RBX] = greg_t(s.__rbx), r[REG_RCX] = greg_t(s.__rcx);
    r[REG_RDX] = greg_t(s.__rdx), r[REG_RDI] = greg_t(s.__rdi), r[REG_RSI] = greg_t(s.__rsi);
    r[REG_RBP] = greg_t(s.__rbp), r[REG_RSP] = greg_t(s.__rsp), r[REG_R8] = greg_t(s.__r8);
    r[REG_R9] = greg_t(s.__r9), r[REG_R10] = greg_t(s.__r10), r[REG_R11] = greg_t(s.__r11);
    r[REG_R12] = greg_t(s.__r12), r[REG_R13] = greg_t(s.__r13), r[REG_R14] = greg_t(s.__r14);
    r[REG_R15] = greg_t(s.__r15), r[REG_RIP] = greg_t(s.__rip), r[REG_EFL] = greg_t(s.__rflags);
}

uint32_t Walk(unw_cursor_t& cursor, uint64_t* addresses, uint32_t maxFrames) {
    uint32_t count = 0;
    while (count < maxFrames) {
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
        addresses[count++] = uint64_t(ip);
        if (unw_step(&cursor) <= 0) break;
    }
    return count;
}

}  // namespace

uint32_t BacktraceFromThreadState(const x86_thread_state64_t& state, uint64_t* addresses, uint32_t maxFrames) {
    if (!addresses || maxFrames == 0) return 0;
    ucontext_t context;
    ContextFromState(state, context);
    unw_cursor_t cursor;
    // The innermost address is where the thread was interrupted, not a return
    // address: its unwind row is that of the instruction itself.
    if (unw_init_local2(&cursor, &context, UNW_INIT_SIGNAL_FRAME) != 0) return 0;
    return Walk(cursor, addresses, maxFrames);
}

__attribute__((noinline)) uint32_t BacktraceCurrentThread(uint64_t* addresses, uint32_t maxFrames) {
    if (!addresses || maxFrames == 0) return 0;
    ucontext_t context;
    if (getcontext(&context) != 0) return 0;
    unw_cursor_t cursor;
    if (unw_init_local(&cursor, &context) != 0) return 0;
    // Step over this function's own frame: the walk begins with its caller.
    if (unw_step(&cursor) <= 0) return 0;
    return Walk(cursor, addresses, maxFrames);
}
