/*
 * Checks the allocation calls for zero filling, resizing, freeing and the way each reports
 * failure. Successful calls run in the test process. Failing ones run in a child whose address
 * space is lowered first, because several of them end the process; the parent then judges the exit
 * status, the error output or an alert log. Blocks a child needs beforehand are allocated before
 * the limit is set.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/Error.h"
#include "runtime/Memory.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/sandbox.h"

using suite_test::ChildOutcome;
using suite_test::LimitAddressSpace;
using suite_test::MaskReportTime;
using suite_test::RunInChild;

namespace {

// 512 * 1048576 = 536870912, the byte count that the failure report below must print.
constexpr DWORD kTooLarge = 512u << 20;  // far above what the lowered limit leaves

bool AllZero(const void* block, size_t size) {
    const unsigned char* p = static_cast<const unsigned char*>(block);
    for (size_t i = 0; i < size; ++i)
        if (p[i] != 0) return false;
    return true;
}

TEST(MemoryAlloc, ZeroFillAndIgnoredFlags) {
    // The second flag bit has no effect of its own: it must neither fail the call nor disturb the
    // zero filling.
    void* zeroed = MemoryAlloc(4096, __FILE__, __LINE__, MEM_ZEROFILL | 0x10000000);
    ASSERT_NE(zeroed, nullptr);
    EXPECT_TRUE(AllZero(zeroed, 4096));
    void* layerZeroed = LayerAllocZeroed(4096);
    EXPECT_TRUE(AllZero(layerZeroed, 4096));
    // 512 elements of 8 bytes make the same 4096 bytes as above.
    void* array = MemoryAllocArrayZeroed(512, 8);
    ASSERT_NE(array, nullptr);
    EXPECT_TRUE(AllZero(array, 4096));
    void* plain = MemoryAlloc(16, "HPROFILE", REPORT_LINE_TAG, 0x10000000);
    ASSERT_NE(plain, nullptr);
    // Blocks carry no header of the service's own: any free call takes any block.
    EXPECT_EQ(MemoryFree(zeroed, __FILE__, __LINE__, 0), TRUE);
    MemoryFreePlain(layerZeroed);
    LayerFree(array);
    free(plain);
    EXPECT_EQ(MemoryFree(nullptr, __FILE__, __LINE__, 0), TRUE);
    MemoryFreePlain(nullptr);
    LayerFree(nullptr);
}

// With MEM_NOMOVE an existing block is never resized, not even to its present size or a smaller
// one. Null then means refused, and the caller still owns the old block unchanged.
TEST(MemoryRealloc, NoMoveRefusesEveryExistingBlock) {
    char* block = static_cast<char*>(MemoryAlloc(64, __FILE__, __LINE__, 0));
    std::memset(block, 0x5A, 64);
    for (DWORD size : {0u, 1u, 32u, 64u, 65u, 1u << 20}) {
        EXPECT_EQ(MemoryRealloc(block, size, "nothing", REPORT_LINE_TAG, MEM_NOMOVE), nullptr) << size;
    }
    for (int i = 0; i < 64; ++i) ASSERT_EQ(block[i], 0x5A) << "byte " << i;

    // After success only the returned pointer may be used, since the block may have moved. The
    // first 64 bytes must have come along.
    char* grown = static_cast<char*>(MemoryRealloc(block, 256, __FILE__, __LINE__, 0));
    ASSERT_NE(grown, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(grown[i], 0x5A) << "byte " << i;
    // Null would mean "failed, the old block still valid": a resize to 0 gives a block.
    void* emptied = MemoryRealloc(grown, 0, __FILE__, __LINE__, 0);
    ASSERT_NE(emptied, nullptr);
    MemoryFree(emptied, __FILE__, __LINE__, 0);

    // Without an old block there is nothing to move, so MEM_NOMOVE does not stop a fresh
    // allocation.
    void* fresh = MemoryRealloc(nullptr, 48, "nothing", REPORT_LINE_TAG, MEM_NOMOVE);
    ASSERT_NE(fresh, nullptr);
    std::memset(fresh, 1, 48);
    MemoryFree(fresh, __FILE__, __LINE__, 0);
}

TEST(MemoryAllocArrayZeroed, ProductBeyond32BitsFails) {
    // Products that need more than 32 bits: 2 * 0x80000000 and 0x10000 * 0x10000 are both 2^32 and
    // would wrap to 0, and a tiny block would pass for a huge array.
    struct Case {
        DWORD count, size;
    } cases[] = {{2, 0x80000000u}, {0xFFFFFFFFu, 2}, {0x10000, 0x10000}};
    for (const Case& c : cases) EXPECT_EQ(MemoryAllocArrayZeroed(c.count, c.size), nullptr) << c.count << "x" << c.size;
}

TEST(MovableAlloc, HandleReachesAlignedData) {
    // A handle is a pointer to the data pointer, so the data is reached through *handle, while
    // MovableFree takes the handle itself.
    MOVABLE handle = MovableAlloc(100);
    ASSERT_NE(handle, nullptr);
    ASSERT_NE(*handle, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(*handle) % alignof(std::max_align_t), 0u);
    std::memset(*handle, 0x11, 100);
    MovableFree(handle);
    MovableFree(nullptr);
}

// The failure paths run for real: the child's address space is lowered so the
// platform allocator itself refuses the request.
TEST(MemoryAlloc, FailureIsReportedAndEndsWithCode1) {
    // Without a source name the report puts in its own name and line -1, and the caller's 12 is
    // dropped. A tag in place of a file name prints line -2.
    struct Case {
        const char* source;
        int32_t line;
        std::string fileLines;
    } cases[] = {
        {"", 12, " File:        KMemAlloc()\n Line:        -1\n"},
        {nullptr, 12, " File:        KMemAlloc()\n Line:        -1\n"},
        {"HPROFILE", REPORT_LINE_TAG, " File:        HPROFILE\n Line:        -2\n"},
        {"Archive.cpp", 310, " File:        Archive.cpp\n Line:        310\n"},
    };
    for (const Case& c : cases) {
        ChildOutcome child = RunInChild([&] {
            LimitAddressSpace();
            MemoryAlloc(kTooLarge, c.source, c.line, 0);
            // Status 0 keeps an allocation that wrongly succeeds apart from the expected end with
            // status 1.
            _exit(0);  // not reached when the allocation fails
        });
        EXPECT_EQ(child.status, 1) << c.fileLines;
        EXPECT_NE(MaskReportTime(child.err)
                      .find("Assertion Failed!\n\n App:         Grimward III\n" + c.fileLines +
                            " Error Code:  0x00000008\n Time: <now>\n\n Assertion:   536870912 bytes\n\n"),
                  std::string::npos)
            << child.err;
    }
}

TEST(MemoryAlloc, AlreadyReportedSiteEndsSilently) {
    ChildOutcome child = RunInChild([] {
        static const char* const kSame = "Pool.cpp";
        // Reports the same source and line beforehand. The failing allocation then still ends the
        // process with 1, but its message, which would contain "bytes", is left out.
        ErrorReport(0x1, kSame, 9, "earlier", 0, 1);
        LimitAddressSpace();
        MemoryAlloc(kTooLarge, kSame, 9, MEM_ZEROFILL);
    });
    EXPECT_EQ(child.status, 1);
    EXPECT_EQ(child.err.find("bytes"), std::string::npos);
}

TEST(MemoryRealloc, FailureKeepsTheOldBlock) {
    ChildOutcome child = RunInChild([] {
        char* block = static_cast<char*>(MemoryAlloc(32, __FILE__, __LINE__, 0));
        std::memset(block, 0x42, 32);
        LimitAddressSpace();
        // Each check leaves with its own code, so the child's status tells which step went wrong.
        // Unlike MemoryAlloc, these calls return null and print nothing, so the error output must
        // stay empty.
        if (MemoryRealloc(block, kTooLarge, __FILE__, __LINE__, 0) != nullptr) _exit(2);
        if (MemoryAllocPlain(kTooLarge) != nullptr) _exit(3);
        if (MovableAlloc(kTooLarge) != nullptr) _exit(4);
        for (int i = 0; i < 32; ++i)
            if (block[i] != 0x42) _exit(5);
        MemoryFree(block, __FILE__, __LINE__, 0);
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.err, "");
}

TEST(LayerAlloc, FailureAlertsOutOfMemoryAndEnds) {
    std::string logPath = suite_test::ProcessSandbox().Path("layer-alerts.jsonl");
    for (bool zeroed : {false, true}) {
        // Removes the previous pass's log, so the file compared below can hold only this child's
        // alert.
        unlink(logPath.c_str());
        ChildOutcome child = RunInChild([&] {
            LimitAddressSpace();
            zeroed ? LayerAllocZeroed(kTooLarge) : LayerAlloc(kTooLarge);
            _exit(0);
        }, {{"MACPLATFORM_ALERT_LOG", logPath}});
        // The layer calls end with 255 after an alert, where MemoryAlloc ends with 1 after a
        // printed report.
        EXPECT_EQ(child.status, 255) << zeroed;
        EXPECT_EQ(suite_test::ReadFile(logPath), "{\"title\":\"Out of Memory\",\"message\":\"\",\"buttons\":[\"OK\"]}\n");
    }
}

}  // namespace

namespace {

// The array makes the object itself 512 MiB, so a plain new expression is enough to reach the
// failure path.
struct HugeLibraryObject : CLibraryObject {
    char bytes[kTooLarge];
};

TEST(CLibraryObject, LivesInTaggedBlocksOfTheLibraryCore) {
    struct Small : CLibraryObject {
        int value = 7;
    };
    Small* small = new Small;
    EXPECT_EQ(small->value, 7);
    delete small;

    ChildOutcome child = RunInChild([] {
        LimitAddressSpace();
        // The report must name Library.cpp and not this file: the source position comes from the
        // base class's own allocation, not from the place of the new expression.
        delete new HugeLibraryObject;
    });
    EXPECT_EQ(child.status, 1);
    EXPECT_NE(child.err.find(" File:        Library.cpp\n Line:        31\n"), std::string::npos) << child.err;
}

}  // namespace
