// The Mach task and thread calls that a stack crawl needs: listing the
// process's threads, stopping and restarting them, and reading the registers
// of a stopped thread. On Linux a thread is its kernel thread id, the list
// comes from /proc/self/task, and a stop is a signal whose handler records the
// thread's registers and waits in the handler until the thread is resumed.
#pragma once

#include <cstdint>

typedef int kern_return_t;
typedef uint32_t mach_port_t;
typedef mach_port_t task_t;
typedef mach_port_t thread_act_t;
typedef thread_act_t* thread_act_array_t;
typedef uint32_t mach_msg_type_number_t;
typedef int thread_state_flavor_t;
typedef uint32_t* thread_state_t;
typedef uintptr_t vm_address_t;
typedef uintptr_t vm_size_t;

inline constexpr mach_port_t MACH_PORT_NULL = 0;

inline constexpr kern_return_t KERN_SUCCESS = 0;
inline constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
inline constexpr kern_return_t KERN_FAILURE = 5;
inline constexpr kern_return_t KERN_RESOURCE_SHORTAGE = 6;
inline constexpr kern_return_t KERN_TERMINATED = 37;
inline constexpr kern_return_t KERN_OPERATION_TIMED_OUT = 49;

// The 64-bit register state; counts are in 32-bit words, as on the Mac.
inline constexpr thread_state_flavor_t x86_THREAD_STATE64 = 4;
struct x86_thread_state64_t {
    uint64_t __rax, __rbx, __rcx, __rdx, __rdi, __rsi, __rbp, __rsp;
    uint64_t __r8, __r9, __r10, __r11, __r12, __r13, __r14, __r15;
    uint64_t __rip, __rflags, __cs, __fs, __gs;
};
inline constexpr mach_msg_type_number_t x86_THREAD_STATE64_COUNT =
    mach_msg_type_number_t(sizeof(x86_thread_state64_t) / sizeof(uint32_t));

// The running process, and the calling thread.
task_t mach_task_self(void);
thread_act_t mach_thread_self(void);

// The process's threads in the kernel's order (the main thread first). The
// list is mapped memory: give it back with vm_deallocate(task, list,
// count * sizeof(thread_act_t)). Allocates nothing from the heap, so it works
// while the heap is exhausted or its lock is held by a stopped thread.
kern_return_t task_threads(task_t task, thread_act_array_t* threads, mach_msg_type_number_t* count);
kern_return_t vm_deallocate(task_t task, vm_address_t address, vm_size_t size);

// Asks the thread to stop and returns at once; thread_get_state waits for the
// stop. Nested suspensions count; the calling thread cannot suspend itself.
// KERN_TERMINATED: the thread no longer exists.
kern_return_t thread_suspend(thread_act_t thread);
// Lets a stopped thread run again once its suspensions are all undone; a
// thread that never stopped is no longer waited for.
kern_return_t thread_resume(thread_act_t thread);

// The registers of a suspended thread where it was stopped. Waits until the
// thread has stopped, at most MACH_THREAD_STOP_WAIT_MS after the suspension:
// KERN_OPERATION_TIMED_OUT when it never answered (it blocks the signal, or
// is stuck in the kernel), KERN_TERMINATED when it ended meanwhile.
inline constexpr int MACH_THREAD_STOP_WAIT_MS = 300;
kern_return_t thread_get_state(thread_act_t thread, thread_state_flavor_t flavor, thread_state_t state,
                               mach_msg_type_number_t* count);
