/*
 * Makes two compressed units of 4096 bytes with different method masks, then lets two threads
 * decompress one each, over and over, and compare every result with the encoder's expected bytes.
 * The threads share only the failure counter and the stop flag, both atomic. The totals are read
 * after both joins, when no thread is decoding any more.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/archive/decompress/Compression.h"
#include "tests/decompress/DecompressTestSupport.h"
#include "tools/encoders/Encoders.h"

// Two threads decoding multi-method units at once: one of them finds the
// shared buffer held and works in a private one; both get correct data.
TEST(DecompressThreads, SharedBufferAndPrivateFallbackBothDecodeCorrectly) {
    struct Job {
        BYTE mask;
        Bytes unit;
        Bytes expected;
    } jobs[2];
    const BYTE masks[2] = {0x41, 0x0B};
    for (int i = 0; i < 2; ++i) {
        Bytes data = i == 0 ? AudioData(4096, 30) : TextData(4096, 31);
        std::string error;
        ASSERT_TRUE(EncodeUnit(masks[i], data.data(), data.size(), UnitOptions{}, jobs[i].unit,
                               &jobs[i].expected, &error))
            << error;
        ASSERT_EQ(jobs[i].unit[0], masks[i]);
    }
    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    auto worker = [&](const Job& job) {
        Bytes out(4096);
        for (int round = 0; round < 20000 && !stop.load(); ++round) {
            // The length is room on the way in and bytes written on the way out, so each round has
            // to set it again.
            DWORD length = 4096;
            if (!Decompress(out.data(), &length, job.unit.data(), DWORD(job.unit.size()), "t") ||
                length != 4096 || out != job.expected)
                ++failures;
            CompressionStats stats;
            CompressionGetStats(&stats);
            // Either thread ends the run for both, at round 201 at the earliest and only after
            // more than 20 private uses; 20000 rounds is the upper bound.
            if (stats.privateUses > 20 && round > 200) stop = true;
        }
    };
    std::thread a(worker, std::cref(jobs[0])), b(worker, std::cref(jobs[1]));
    a.join();
    b.join();
    CompressionStats stats;
    CompressionGetStats(&stats);
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(stats.sharedUses, 0u);
    EXPECT_GT(stats.privateUses, 0u);
}
