// Preferences written by many processes at once while some of them are
// killed: no key of a writer that finished is lost, and the file can be read
// at every moment.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/preferences/Preferences.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/sandbox.h"

using namespace platform_test;

namespace {

// Every write rewrites the whole file under its lock, so the run grows with
// the square of all keys written: 16 x 1000 keys take minutes under the
// sanitizers; 16 x 100 show the same races in seconds.
constexpr int kWriters = 16;
// Must stay at or below 100000, or the values of two writers overlap: writer 2, key 5 stores
// 200005.
constexpr int kKeysEach = 100;
const char kId[] = "com.example.Many Writers";

// The caller owns the string and must release it.
CFStringRef Utf8(const std::string& text) {
    return CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
}

std::string KeyOf(int writer, int k) { return "w" + std::to_string(writer) + "-" + std::to_string(k); }

// Runs in a child and never returns. _exit skips the exit handlers and buffered output inherited
// from the test process, and the status 0, given only when the last synchronization succeeded, is
// what makes this writer count as finished.
void WriteKeys(int writer) {
    CFStringRef id = Utf8(kId);
    for (int k = 0; k < kKeysEach; ++k) {
        CFStringRef key = Utf8(KeyOf(writer, k));
        int32_t value = writer * 100000 + k;
        CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value);
        CFPreferencesSetAppValue(key, number, id);
        CFRelease(number);
        CFRelease(key);
    }
    _exit(CFPreferencesAppSynchronize(id) ? 0 : 1);
}

// Returns null both for bytes that do not parse and for a list that is not a dictionary; otherwise
// the caller releases the result.
CFDictionaryRef ParseFile(const std::string& path) {
    std::string bytes = suite_test::ReadFile(path);
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()), CFIndex(bytes.size()));
    CFPropertyListRef list = CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    if (list != nullptr && CFGetTypeID(list) != CFDictionaryGetTypeID()) {
        CFRelease(list);
        return nullptr;
    }
    return static_cast<CFDictionaryRef>(list);
}

TEST(PreferencesFaults, ManyWritersSomeKilled) {
    const std::string folder = FreshFolder("many-writers");
    // Set before the forks so that every child inherits it.
    ScopedEnv env("XDG_CONFIG_HOME", folder.c_str());
    const std::string path = folder + "/" + kId + ".plist";
    std::vector<pid_t> writers;
    for (int i = 0; i < kWriters; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) WriteKeys(i);
        writers.push_back(pid);
    }
    // Every fourth writer is killed at some moment of its run.
    std::mt19937 random(17);
    std::vector<bool> finished(kWriters, false);
    // The seed is fixed, so the delays are the same in each run: 20 to 219 ms before the first
    // kill and again between kills. The victims are writers 0, 4, 8 and 12.
    auto killAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(20 + random() % 200);
    int nextVictim = 0, reads = 0;
    for (int alive = kWriters; alive > 0;) {
        if (nextVictim < kWriters && std::chrono::steady_clock::now() >= killAt) {
            kill(writers[nextVictim], SIGKILL);
            nextVictim += 4;
            killAt += std::chrono::milliseconds(20 + random() % 200);
        }
        // There is no file until the first write gets through. After that the test reads it
        // without taking the lock, so it must be whole at every moment.
        if (access(path.c_str(), F_OK) == 0) {
            CFDictionaryRef now = ParseFile(path);
            EXPECT_NE(nullptr, now) << "the file could not be read while being written";
            if (now) CFRelease(now);
            ++reads;
        }
        int status = 0;
        // Takes whichever child has ended, or returns 0 at once if none has, which keeps the loop
        // free to kill and to read.
        pid_t done = waitpid(-1, &status, WNOHANG);
        if (done <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        --alive;
        // A killed writer fails WIFEXITED. A victim that had already ended well when its turn came
        // still counts as finished, and its keys are checked.
        for (int i = 0; i < kWriters; ++i)
            if (writers[i] == done) finished[i] = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    EXPECT_GT(reads, 0);
    CFDictionaryRef stored = ParseFile(path);
    ASSERT_NE(nullptr, stored);
    int finishedWriters = 0;
    for (int i = 0; i < kWriters; ++i) {
        if (!finished[i]) continue;
        ++finishedWriters;
        for (int k = 0; k < kKeysEach; ++k) {
            CFStringRef key = Utf8(KeyOf(i, k));
            // The value belongs to the dictionary, so it is not released, and stored must live
            // until the checks are done.
            const void* value = CFDictionaryGetValue(stored, key);
            CFRelease(key);
            int32_t number = -1;
            ASSERT_TRUE(value && CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &number))
                << KeyOf(i, k) << " of a writer that finished is lost";
            EXPECT_EQ(i * 100000 + k, number);
        }
    }
    // At most (16 + 3) / 4 = 4 writers are killed, so at least 12 finish.
    EXPECT_GE(finishedWriters, kWriters - (kWriters + 3) / 4);
    CFRelease(stored);
}

}  // namespace
