#include "platform/mach/MachThreads.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// The signal that stops a thread. Real-time, so it is neither merged with a
// pending one of another sender nor used by the C library.
int StopSignal() { return SIGRTMIN + 4; }

// A stopped thread resumes on its own after this long, so that no thread can
// be left stopped for good by a crawler that never came back.
constexpr int64_t kStopSafetyLimitNs = 10'000'000'000;
constexpr int64_t kPollSliceNs = 5'000'000;  // how often a waiting suspender checks the thread still exists

// Slot word: thread id in the upper half, one of these in the lower.
enum SlotState : uint32_t {
    kFree = 0,       // tid 0
    kPending = 1,    // signal sent, the handler has not started
    kCapturing = 2,  // the handler is copying the registers
    kStopped = 3,    // registers valid, the thread waits in its handler
    kReleased = 4,   // resumed: the handler frees the slot on its way out
};

constexpr uint64_t SlotWord(uint32_t tid, SlotState state) { return uint64_t(tid) << 32 | state; }

struct StopSlot {
    std::atomic<uint64_t> word{0};
    std::atomic<uint32_t> gate{0};  // futex word: bumped at every change that the other side waits for
    // The fields below belong to the controller (under gControlLock) ...
    uint32_t suspendCount = 0;
    int64_t deadlineNs = 0;
    // ... except the registers, which the handler writes between Capturing and Stopped.
    x86_thread_state64_t registers{};
};

constexpr int kSlotCount = 1024;
constinit StopSlot gSlots[kSlotCount];  // usable from the first static initializer on
std::mutex gControlLock;  // serializes suspend, resume and get_state; never taken by the handler
std::once_flag gHandlerInstalled;

int64_t MonotonicNs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

uint32_t CurrentTid() { return uint32_t(syscall(SYS_gettid)); }

void FutexWait(std::atomic<uint32_t>* word, uint32_t seen, int64_t timeoutNs) {
    timespec timeout{time_t(timeoutNs / 1'000'000'000), long(timeoutNs % 1'000'000'000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
}

void Announce(StopSlot& slot) {
    slot.gate.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&slot.gate), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

bool ThreadExists(uint32_t tid) { return syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH; }

void CopyRegisters(const ucontext_t* context, x86_thread_state64_t& out) {
    const greg_t* r = context->uc_mcontext.gregs;
    out = x86_thread_state64_t{uint64_t(r[REG_RAX]), uint64_t(r[REG_RBX]), uint64_t(r[REG_RCX]),
                               uint64_t(r[REG_RDX]), uint64_t(r[REG_RDI]), uint64_t(r[REG_RSI]),
                               uint64_t(r[REG_RBP]), uint64_t(r[REG_RSP]), uint64_t(r[REG_R8]),
                               uint64_t(r[REG_R9]),  uint64_t(r[REG_R10]), uint64_t(r[REG_R11]),
                               uint64_t(r[REG_R12]), uint64_t(r[REG_R13]), uint64_t(r[REG_R14]),
                               uint64_t(r[REG_R15]), uint64_t(r[REG_RIP]), uint64_t(r[REG_EFL]),
                               uint64_t(r[REG_CSGSFS]) & 0xFFFF, uint64_t(r[REG_CSGSFS]) >> 32 & 0xFFFF,
                               uint64_t(r[REG_CSGSFS]) >> 16 & 0xFFFF};
}

// Runs on the stopped thread: publish its registers, then wait for the resume.
void WaitWhileStopped(StopSlot& slot, uint32_t tid) {
    const int64_t limit = MonotonicNs() + kStopSafetyLimitNs;
    for (;;) {
        uint32_t seen = slot.gate.load(std::memory_order_acquire);
        if (slot.word.load(std::memory_order_acquire) != SlotWord(tid, kStopped)) return;
        int64_t left = limit - MonotonicNs();
        if (left <= 0) return;
        FutexWait(&slot.gate, seen, left);
    }
}

void StopHandler(int, siginfo_t*, void* context) {
    const int savedErrno = errno;
    const uint32_t tid = CurrentTid();
    for (StopSlot& slot : gSlots) {
        uint64_t expected = SlotWord(tid, kPending);
        if (slot.word.load(std::memory_order_relaxed) != expected ||
            !slot.word.compare_exchange_strong(expected, SlotWord(tid, kCapturing), std::memory_order_acq_rel))
            continue;
        CopyRegisters(static_cast<const ucontext_t*>(context), slot.registers);
        slot.word.store(SlotWord(tid, kStopped), std::memory_order_release);
        Announce(slot);
        WaitWhileStopped(slot, tid);
        slot.word.store(SlotWord(0, kFree), std::memory_order_release);
        Announce(slot);
        break;
    }
    errno = savedErrno;
}

void InstallStopHandler() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = StopHandler;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigfillset(&action.sa_mask);  // nothing else runs on a stopped thread
    sigaction(StopSignal(), &action, nullptr);
}

// The control lock, taken with the stop signal blocked: a controller that a
// late signal stopped while it held the lock would hold up every other one.
class ControlGuard {
public:
    ControlGuard() {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, StopSignal());
        pthread_sigmask(SIG_BLOCK, &stop, &saved_);
        gControlLock.lock();
    }
    ~ControlGuard() {
        gControlLock.unlock();
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
    }
    ControlGuard(const ControlGuard&) = delete;
    ControlGuard& operator=(const ControlGuard&) = delete;

private:
    sigset_t saved_;
};

// The controller's slot of a thread that is suspended and not yet released.
StopSlot* ActiveSlotOf(uint32_t tid) {
    for (StopSlot& slot : gSlots) {
        uint64_t word = slot.word.load(std::memory_order_acquire);
        if (word >> 32 == tid && (word & 0xFFFFFFFF) != kReleased && (word & 0xFFFFFFFF) != kFree) return &slot;
    }
    return nullptr;
}

StopSlot* FreeSlot() {
    for (StopSlot& slot : gSlots)
        if (slot.word.load(std::memory_order_acquire) == SlotWord(0, kFree)) return &slot;
    return nullptr;
}

// Waits until the slot's thread has stopped or the deadline passes; a thread
// that never answered is given up (a late signal finds no slot and returns).
kern_return_t AwaitStop(StopSlot& slot, uint32_t tid) {
    for (;;) {
        uint32_t seen = slot.gate.load(std::memory_order_acquire);
        uint64_t word = slot.word.load(std::memory_order_acquire);
        if (word == SlotWord(tid, kStopped)) return KERN_SUCCESS;
        const bool gone = word == SlotWord(tid, kPending) && !ThreadExists(tid);
        if (gone || MonotonicNs() >= slot.deadlineNs) {
            uint64_t expected = SlotWord(tid, kPending);
            if (slot.word.compare_exchange_strong(expected, SlotWord(0, kFree), std::memory_order_acq_rel))
                return gone ? KERN_TERMINATED : KERN_OPERATION_TIMED_OUT;
            if (expected >> 32 != tid) return KERN_TERMINATED;  // the handler gave up and left
            continue;  // the handler is copying the registers: a moment more
        }
        FutexWait(&slot.gate, seen, kPollSliceNs);
    }
}

}  // namespace

task_t mach_task_self(void) { return task_t(getpid()); }

thread_act_t mach_thread_self(void) { return CurrentTid(); }

kern_return_t task_threads(task_t task, thread_act_array_t* threads, mach_msg_type_number_t* count) {
    if (!threads || !count || task != mach_task_self()) return KERN_INVALID_ARGUMENT;
    int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return KERN_FAILURE;
    size_t capacity = 256, used = 0;
    void* list = mmap(nullptr, capacity * sizeof(thread_act_t), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                      -1, 0);
    kern_return_t result = list == MAP_FAILED ? KERN_RESOURCE_SHORTAGE : KERN_SUCCESS;
    alignas(8) char entries[4096];
    long got = 0;
    while (result == KERN_SUCCESS && (got = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
        for (long at = 0; at < got && result == KERN_SUCCESS;) {
            auto* entry = reinterpret_cast<dirent64*>(entries + at);
            at += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            if (used == capacity) {
                void* grown = mremap(list, capacity * sizeof(thread_act_t), 2 * capacity * sizeof(thread_act_t),
                                     MREMAP_MAYMOVE);
                if (grown == MAP_FAILED) result = KERN_RESOURCE_SHORTAGE;
                else list = grown, capacity *= 2;
            }
            if (result == KERN_SUCCESS)
                static_cast<thread_act_t*>(list)[used++] = thread_act_t(strtoul(entry->d_name, nullptr, 10));
        }
    }
    close(dir);
    if (result == KERN_SUCCESS && got < 0) result = KERN_FAILURE;
    if (result != KERN_SUCCESS) {
        if (list != MAP_FAILED) munmap(list, capacity * sizeof(thread_act_t));
        return result;
    }
    // The caller gives back count * sizeof(thread_act_t) bytes; the pages past them go with the mapping.
    *threads = static_cast<thread_act_t*>(list);
    *count = mach_msg_type_number_t(used);
    return KERN_SUCCESS;
}

kern_return_t vm_deallocate(task_t task, vm_address_t address, vm_size_t size) {
    if (task != mach_task_self()) return KERN_INVALID_ARGUMENT;
    if (size == 0) return KERN_SUCCESS;
    return munmap(reinterpret_cast<void*>(address), size) == 0 ? KERN_SUCCESS : KERN_INVALID_ARGUMENT;
}

kern_return_t thread_suspend(thread_act_t thread) {
    if (thread == MACH_PORT_NULL || thread == CurrentTid()) return KERN_INVALID_ARGUMENT;
    std::call_once(gHandlerInstalled, InstallStopHandler);
    ControlGuard guard;
    if (StopSlot* slot = ActiveSlotOf(thread)) {
        ++slot->suspendCount;
        return KERN_SUCCESS;
    }
    StopSlot* slot = FreeSlot();
    if (!slot) return KERN_RESOURCE_SHORTAGE;
    slot->suspendCount = 1;
    slot->deadlineNs = MonotonicNs() + int64_t(MACH_THREAD_STOP_WAIT_MS) * 1'000'000;
    slot->word.store(SlotWord(thread, kPending), std::memory_order_release);
    if (syscall(SYS_tgkill, getpid(), thread, StopSignal()) != 0) {
        uint64_t expected = SlotWord(thread, kPending);
        slot->word.compare_exchange_strong(expected, SlotWord(0, kFree));
        return errno == ESRCH ? KERN_TERMINATED : KERN_FAILURE;
    }
    return KERN_SUCCESS;
}

kern_return_t thread_resume(thread_act_t thread) {
    ControlGuard guard;
    StopSlot* slot = ActiveSlotOf(thread);
    if (!slot) return KERN_SUCCESS;  // given up already, or never suspended
    if (--slot->suspendCount > 0) return KERN_SUCCESS;
    uint64_t expected = SlotWord(thread, kPending);
    if (slot->word.compare_exchange_strong(expected, SlotWord(0, kFree))) return KERN_SUCCESS;
    while (slot->word.load(std::memory_order_acquire) == SlotWord(thread, kCapturing)) sched_yield();
    expected = SlotWord(thread, kStopped);
    if (slot->word.compare_exchange_strong(expected, SlotWord(thread, kReleased))) Announce(*slot);
    return KERN_SUCCESS;
}

kern_return_t thread_get_state(thread_act_t thread, thread_state_flavor_t flavor, thread_state_t state,
                               mach_msg_type_number_t* count) {
    if (flavor != x86_THREAD_STATE64 || !state || !count || *count < x86_THREAD_STATE64_COUNT)
        return KERN_INVALID_ARGUMENT;
    ControlGuard guard;
    StopSlot* slot = ActiveSlotOf(thread);
    if (!slot) return KERN_INVALID_ARGUMENT;  // not suspended
    kern_return_t result = AwaitStop(*slot, thread);
    if (result != KERN_SUCCESS) return result;
    std::memcpy(state, &slot->registers, sizeof slot->registers);
    *count = x86_THREAD_STATE64_COUNT;
    return KERN_SUCCESS;
}
