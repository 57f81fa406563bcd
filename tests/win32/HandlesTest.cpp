// The handle pool and CloseHandle.
#include <cstdlib>
#include <vector>

#include "Win32/HandleObject.h"
#include "tests/win32/Win32TestSupport.h"

namespace win32_test {
namespace {

// An unnamed auto-reset event that starts unsignalled is the plainest object to fill a pool slot
// with.
HANDLE NewEvent() { return CreateEvent(nullptr, FALSE, FALSE, nullptr); }

// Runs in a child process, so the pool is as fresh as at process start.
TEST(Win32HandlePool, FirstHandleIsOneAndFreedSlotsComeBackFirst) {
    // The child reports all its checks through its exit status. The capacity goes from 0 to 64
    // with the first handle, that handle is 1, and once closed it is handed out again before slot
    // 2.
    EXPECT_EXIT(
        {
            bool fresh = HandlePoolCapacity() == 0;
            HANDLE first = NewEvent();
            bool grown = HandlePoolCapacity() == 64;
            CloseHandle(first);
            HANDLE again = NewEvent();
            std::exit(fresh && first == 1 && grown && again == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Freed slots behave like a stack: a is closed first and b last, so the next two events get b and
// then a.
TEST_F(Win32Layer, ClosedHandleIsReusedLastInFirstOut) {
    HANDLE a = NewEvent();
    HANDLE b = NewEvent();
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    CloseHandle(a);
    CloseHandle(b);
    EXPECT_EQ(NewEvent(), b);
    EXPECT_EQ(NewEvent(), a);
}

// Events are made until one gets a handle above the old capacity, which means that every free slot
// was used first. From a capacity of 64, for example, the last handle is 65 and the new capacity
// 128.
TEST_F(Win32Layer, GrowthKeepsEarlierHandlesValid) {
    std::vector<HANDLE> events;
    DWORD capacity = HandlePoolCapacity();
    do {
        events.push_back(NewEvent());
        ASSERT_NE(events.back(), 0u);
    } while (events.back() <= capacity);
    EXPECT_EQ(events.back(), capacity + 1);
    EXPECT_EQ(HandlePoolCapacity(), capacity + 64);
    // Each handle must still reach its own working event after the pool has grown.
    for (HANDLE event : events) {
        ASSERT_TRUE(SetEvent(event)) << "handle " << event;
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "handle " << event;
    }
    for (HANDLE event : events) EXPECT_TRUE(CloseHandle(event));
}

// With two references, the first close succeeds but leaves the object in place; only the second
// makes the lookup return null.
TEST_F(Win32Layer, LastReferenceTearsDown) {
    HANDLE event = NewEvent();
    ASSERT_TRUE(HandleAddRef(event));
    EXPECT_OUTCOME(Call([&] { return CloseHandle(event); }), TRUE, kSentinel);
    EXPECT_NE(HandleLookup(event), nullptr);
    EXPECT_OUTCOME(Call([&] { return CloseHandle(event); }), TRUE, kSentinel);
    EXPECT_EQ(HandleLookup(event), nullptr);
}

TEST_F(Win32Layer, CloseOfNoHandleFails) {
    HANDLE closed = NewEvent();
    CloseHandle(closed);
    // The three cases are the null handle, a slot that has been freed, and a number far beyond the
    // slots in use.
    for (HANDLE handle : {HANDLE(0), closed, HANDLE(0xFFFFF)}) {
        EXPECT_OUTCOME(Call([&] { return CloseHandle(handle); }), FALSE, ERROR_INVALID_HANDLE);
    }
}

TEST_F(Win32Layer, UnknownKindIsFatal) {
    // Kind 0 is never made by the layer.
    EXPECT_FATAL(CloseHandle(HandleAlloc()), "bad case in CloseHandle");
}

}  // namespace
}  // namespace win32_test
