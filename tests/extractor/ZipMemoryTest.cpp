// Unpacking on several threads when memory runs out: the n-th allocation of
// the standard library fails, on whichever thread makes it. The unpacking
// answers false or hands the failure to its caller as std::bad_alloc, with
// every thread ended; it never ends the process.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "extractor/zip.h"
#include "tests/extractor/ExtractorTestSupport.h"
#include "tests/support/sandbox.h"

namespace {

// Allocations still to pass before one fails; negative: none fails.
std::atomic<long> gAllocationsLeft{-1};
std::atomic<long> gAllocations{0};

void* Allocate(size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (gAllocationsLeft.load(std::memory_order_relaxed) >= 0 && gAllocationsLeft.fetch_sub(1) == 0)
        throw std::bad_alloc();
    void* memory = malloc(size ? size : 1);
    if (memory == nullptr) throw std::bad_alloc();
    return memory;
}

}  // namespace

void* operator new(size_t size) { return Allocate(size); }
void* operator new[](size_t size) { return Allocate(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    try {
        return Allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { free(memory); }
void operator delete[](void* memory) noexcept { free(memory); }
void operator delete(void* memory, size_t) noexcept { free(memory); }
void operator delete[](void* memory, size_t) noexcept { free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { free(memory); }

namespace {

TEST(ZipMemory, AFailedAllocationOnAnyThreadReachesTheCaller) {
    suite_test::Sandbox sandbox;
    std::vector<seatest::ZipEntry> entries;
    // Enough entries, in several folders, for the unpacking to start threads.
    for (int i = 0; i < 1200; ++i)
        entries.push_back(seatest::File("A.app/d" + std::to_string(i / 240) + "/f" + std::to_string(i),
                                        std::string(200 + i, char('a' + i % 26))));
    const std::string zip = seatest::BuildZip(entries);
    const std::string counted = sandbox.Path("counted");
    suite_test::MakeDirs(counted);
    gAllocations = 0;
    ASSERT_TRUE(zip_archive_extract(zip.data(), zip.size(), counted.c_str(), 4));
    const long total = gAllocations.load();
    ASSERT_GT(total, 0);
    int thrown = 0;
    for (long n = 0; n < total; n += 1 + n / 8) {
        const std::string out = sandbox.Path("out" + std::to_string(n));
        suite_test::MakeDirs(out);
        gAllocationsLeft = n;
        try {
            zip_archive_extract(zip.data(), zip.size(), out.c_str(), 4);
        } catch (const std::bad_alloc&) {
            ++thrown;
        }
        gAllocationsLeft = -1;
        std::filesystem::remove_all(out);
    }
    EXPECT_GT(thrown, 0) << "the failures reached the caller";
}

}  // namespace
