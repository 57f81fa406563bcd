// Open forks: the mark, the logical end of file, reads and writes, and the
// asynchronous read with its completion routine.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/files/Files.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/sandbox.h"

using namespace platform_test;

namespace {

// Every test starts with its own ten-byte file in which the byte at offset n is the digit n, so
// the marks, counts and texts expected below can be read off the contents.
class ForksTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = FreshFolder("forks");
        suite_test::WriteFile(folder_ + "/data.bin", "0123456789");
        ASSERT_EQ(noErr, SpecOfPath(folder_ + "/data.bin", &spec_));
    }
    void TearDown() override {
        // The result of FSClose is not checked, and Open may have recorded a 0 from an open that
        // failed. A test that closes its forks itself must empty open_ first, or they are closed a
        // second time here.
        for (FSIORefNum ref : open_) FSClose(ref);
    }
    FSIORefNum Open(SInt8 permission) {
        FSIORefNum ref = 0;
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function that
        // returns a number cannot do.
        EXPECT_EQ(noErr, FSpOpenDF(&spec_, permission, &ref));
        open_.push_back(ref);
        return ref;
    }

    std::string folder_;
    FSSpec spec_{};
    std::vector<FSIORefNum> open_;
};

TEST_F(ForksTest, MarkAndEndOfFile) {
    const FSIORefNum ref = Open(fsRdWrPerm);
    // The rows run in order on one fork, and each starts from the mark the row before left: 4,
    // then 4 + 2 = 6, then 6 - 1 = 5. From the logical end, -3 gives 10 - 3 = 7, and fsAtMark
    // ignores its offset of 99. Offset 10, just past the last byte, is a valid mark; 11 is not.
    struct Row {
        SInt16 mode;
        SInt32 offset;
        OSErr expected;
        SInt32 mark;
    } rows[] = {
        {fsFromStart, 4, noErr, 4},  {fsFromMark, 2, noErr, 6},     {fsFromMark, -1, noErr, 5},
        {fsFromLEOF, -3, noErr, 7},  {fsAtMark, 99, noErr, 7},      {fsFromStart, -1, posErr, 7},
        {fsFromStart, 10, noErr, 10}, {fsFromStart, 11, eofErr, 10}, {fsFromLEOF, 5, eofErr, 10},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.expected, SetFPos(ref, row.mode, row.offset)) << row.mode << " " << row.offset;
        SInt32 mark = -1;
        ASSERT_EQ(noErr, GetFPos(ref, &mark));
        EXPECT_EQ(row.mark, mark) << row.mode << " " << row.offset;
    }
    SInt32 eof = 0;
    ASSERT_EQ(noErr, GetEOF(ref, &eof));
    EXPECT_EQ(10, eof);
    // The last row left the mark at 10, which lies outside a file cut to 4 bytes.
    ASSERT_EQ(noErr, SetEOF(ref, 4));  // the mark follows a shrinking end
    SInt32 mark = 0;
    ASSERT_EQ(noErr, GetFPos(ref, &mark));
    EXPECT_EQ(4, mark);
    ASSERT_EQ(noErr, SetEOF(ref, 100));
    ASSERT_EQ(noErr, GetEOF(ref, &eof));
    EXPECT_EQ(100, eof);
    EXPECT_EQ(paramErr, SetEOF(ref, -1));
}

TEST_F(ForksTest, ReadsAndWritesAtTheMark) {
    const FSIORefNum ref = Open(fsRdWrPerm);
    char buffer[16] = {};
    // The count goes in as the bytes wanted and comes back as the bytes moved, so it is set afresh
    // before each call.
    SInt32 count = 4;
    ASSERT_EQ(noErr, FSRead(ref, &count, buffer));
    EXPECT_EQ(4, count);
    EXPECT_EQ("0123", std::string(buffer, 4));
    // The read left the mark at 4, so "abc" replaces "456" and moves the mark to 7. Of the 16
    // bytes asked for next, only "789" remain.
    count = 3;
    ASSERT_EQ(noErr, FSWrite(ref, &count, "abc"));
    count = 16;
    EXPECT_EQ(eofErr, FSRead(ref, &count, buffer));  // the actual count comes with the end
    EXPECT_EQ(3, count);
    EXPECT_EQ("789", std::string(buffer, 3));
    count = 1;
    EXPECT_EQ(eofErr, FSRead(ref, &count, buffer));
    EXPECT_EQ(0, count);
    // The file is read by its path while the fork is still open, so the written bytes must have
    // reached it without a close.
    EXPECT_EQ("0123abc789", suite_test::ReadFile(folder_ + "/data.bin"));
}

TEST_F(ForksTest, PermissionsAndReferenceNumbers) {
    const FSIORefNum reader = Open(fsRdPerm);
    SInt32 count = 1;
    EXPECT_EQ(wrPermErr, FSWrite(reader, &count, "x"));
    EXPECT_EQ(wrPermErr, SetEOF(reader, 0));

    const FSIORefNum writer = Open(fsWrPerm);
    FSIORefNum second = 0;
    // One writer may join a reader, and a reader may join a writer, but a second writer is
    // refused.
    EXPECT_EQ(opWrErr, FSpOpenDF(&spec_, fsRdWrPerm, &second));
    EXPECT_EQ(noErr, FSpOpenDF(&spec_, fsRdPerm, &second));
    // This fork was not opened through Open, so it is recorded by hand to be closed with the
    // others.
    open_.push_back(second);
    EXPECT_EQ(fBsyErr, FSpDelete(&spec_));  // open files stay
    count = 1;
    char byte = 0;
    EXPECT_EQ(permErr, FSRead(writer, &count, &byte));

    FSIORefNum bad = 0;
    EXPECT_EQ(paramErr, FSpOpenDF(&spec_, 9, &bad));
    FSSpec folder{};
    ASSERT_EQ(noErr, SpecOfPath(folder_, &folder));
    EXPECT_EQ(notAFileErr, FSpOpenDF(&folder, fsRdPerm, &bad));

    for (FSIORefNum ref : open_) EXPECT_EQ(noErr, FSClose(ref));
    // Without this, TearDown would close the same numbers again.
    open_.clear();
    EXPECT_EQ(rfNumErr, FSClose(writer));
    SInt32 mark = 0;
    EXPECT_EQ(rfNumErr, GetFPos(writer, &mark));
    // Nothing has been opened since the close, so the old number cannot have been handed out again
    // and must still be refused.
    EXPECT_EQ(rfNumErr, SetFPos(writer, fsFromStart, 0));
    count = 1;
    EXPECT_EQ(rfNumErr, FSRead(writer, &count, &byte));
    EXPECT_EQ(0, count);
    EXPECT_EQ(noErr, FlushVol(nullptr, spec_.vRefNum));
}

TEST_F(ForksTest, SpecialFilesAreNoForks) {
    // Nothing opens the other end of this FIFO, so a plain blocking open for reading would hang
    // the test.
    ASSERT_EQ(0, mkfifo((folder_ + "/pipe").c_str(), 0600));
    FSSpec pipe{};
    ASSERT_EQ(noErr, SpecOfPath(folder_ + "/pipe", &pipe));
    FSIORefNum ref = 0;
    EXPECT_EQ(afpObjectTypeErr, FSpOpenDF(&pipe, fsRdPerm, &ref));  // refused, not blocked on
    EXPECT_EQ(afpObjectTypeErr, FSpOpenDF(&pipe, fsRdWrPerm, &ref));
}

// What the completion routine saw. The starting result and count are values the test never
// expects, so a routine that stored nothing shows up.
struct Completion {
    std::mutex lock;
    int calls = 0;
    OSErr result = 1;
    SInt32 actual = -1;
    std::thread::id thread;
};

// The completion routine receives only the parameter block, so it finds its record here. Set this
// before any call of ReadAsync: neither function checks it for null.
Completion* g_completion = nullptr;

void OnReadDone(ParmBlkPtr pb) {
    std::lock_guard<std::mutex> guard(g_completion->lock);
    ++g_completion->calls;
    g_completion->result = pb->ioParam.ioResult;
    g_completion->actual = pb->ioParam.ioActCount;
    g_completion->thread = std::this_thread::get_id();
}

// Starts a read; its completion routine has run, once, when the call returns.
void ReadAsync(ParamBlockRec* pb) {
    {
        // This guard must end before PBReadAsync is called. The routine runs inside that call and
        // takes the same mutex, which a thread cannot lock twice.
        std::lock_guard<std::mutex> guard(g_completion->lock);
        g_completion->calls = 0;
    }
    // The call returns noErr even when the read itself fails; the outcome of the read is in
    // ioResult.
    ASSERT_EQ(noErr, PBReadAsync(pb));
    std::lock_guard<std::mutex> guard(g_completion->lock);
    ASSERT_EQ(1, g_completion->calls);
}

TEST_F(ForksTest, AsyncReadCompletesOnceWithTheFinalResult) {
    Completion completion;
    g_completion = &completion;
    const FSIORefNum ref = Open(fsRdPerm);
    char buffer[32] = {};
    ParamBlockRec pb{};
    pb.ioParam.ioCompletion = NewIOCompletionUPP(OnReadDone);
    pb.ioParam.ioRefNum = ref;
    pb.ioParam.ioBuffer = buffer;
    pb.ioParam.ioReqCount = 6;
    pb.ioParam.ioPosMode = fsAtMark;

    ReadAsync(&pb);
    EXPECT_EQ(noErr, completion.result);
    EXPECT_EQ(6, completion.actual);
    EXPECT_EQ("012345", std::string(buffer, 6));
    EXPECT_EQ(std::this_thread::get_id(), completion.thread);

    pb.ioParam.ioReqCount = 32;  // past the end: the rest, and eofErr
    ReadAsync(&pb);
    EXPECT_EQ(eofErr, completion.result);
    EXPECT_EQ(4, completion.actual);
    EXPECT_EQ("6789", std::string(buffer, 4));

    // The mark stands at 10 after the last read; a position from the start overrides it, so offset
    // 2 and three bytes give "234".
    pb.ioParam.ioPosMode = fsFromStart;
    pb.ioParam.ioPosOffset = 2;
    pb.ioParam.ioReqCount = 3;
    ReadAsync(&pb);
    EXPECT_EQ(noErr, completion.result);
    EXPECT_EQ("234", std::string(buffer, 3));

    FSClose(ref);
    open_.clear();
    // The block still carries the closed number: the routine has to run for a failed read too.
    ReadAsync(&pb);
    EXPECT_EQ(rfNumErr, completion.result);

    pb.ioParam.ioCompletion = nullptr;  // no routine: the block holds the result
    EXPECT_EQ(noErr, PBReadAsync(&pb));
    EXPECT_EQ(rfNumErr, pb.ioParam.ioResult);
    EXPECT_EQ(paramErr, PBReadAsync(nullptr));
    // The record lives on this test's stack, so the pointer must not outlast it.
    g_completion = nullptr;
}

}  // namespace
