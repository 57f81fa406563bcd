// Payloads and bundles that declare more than they hold: a clear result in
// moments, with little memory.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "extractor/macho_utils.h"
#include "extractor/zip.h"
#include "tests/extractor/ExtractorTestSupport.h"
#include "tests/support/bounded.h"
#include "tests/support/sandbox.h"

namespace {

// Comes to 256 MiB, a quarter of the 1 GiB plist below, so a run that read that file whole would
// go over it.
constexpr long kMemoryLimitKilobytes = 256 * 1024;

// Status 0 is the wanted refusal, not a success: both callbacks turn a call that returned true
// into 1. The checks don't stop at the first failure, so a test shows each limit it broke.
void ExpectBounded(const suite_test::BoundedRun& run, const char* what) {
    EXPECT_TRUE(run.finished) << what;
    EXPECT_EQ(0, run.status) << what;
    EXPECT_LT(run.seconds, 5.0) << what;
    EXPECT_LT(run.peakKilobytes, kMemoryLimitKilobytes) << what;
}

// Overwrites `width` bytes in place, lowest first; the caller keeps at + width inside `bytes`.
void PutLE(std::string& bytes, size_t at, uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + size_t(i)] = char(value >> (8 * i));
}

// A zip whose end record declares a million entries in a central directory
// that holds one.
TEST(ExtractorBounds, ZipDeclaringAMillionEntries) {
    std::string zip = seatest::BuildZip({seatest::File("A.app/x", "x")});
    // BuildZip writes no archive comment, so the end record is exactly the last 22 bytes.
    const size_t end = zip.size() - 22;
    ASSERT_EQ("PK\x05\x06", zip.substr(end, 4));
    // Offsets 8 and 10 are the entry counts for this disk and for the whole archive. Only they
    // change; the directory's size and offset stay true.
    PutLE(zip, end + 8, 0xFFFF, 2);
    PutLE(zip, end + 10, 0xFFFF, 2);
    suite_test::Sandbox sandbox;
    std::string out = sandbox.Path("out");
    suite_test::MakeDirs(out);
    ExpectBounded(suite_test::RunBounded(
                      [&] { return zip_archive_extract(zip.data(), zip.size(), out.c_str()) ? 1 : 0; }, 10),
                  "a million declared entries");
}

TEST(ExtractorBounds, InfoPlistOfOneGibibyte) {
    suite_test::Sandbox sandbox;
    std::string bundle = sandbox.Path("Huge.app");
    suite_test::WriteFile(bundle + "/Contents/MacOS/run", "x");
    std::string plist = bundle + "/Contents/Info.plist";
    suite_test::WriteFile(plist, seatest::InfoPlist("<key>CFBundleExecutable</key><string>run</string>"));
    ASSERT_EQ(0, truncate(plist.c_str(), 1LL << 30));  // sparse: the disk holds almost nothing
    ExpectBounded(suite_test::RunBounded(
                      [&] {
                          std::string executable;
                          return get_executable_path_from_app(bundle.c_str(), executable) ? 1 : 0;
                      },
                      10),
                  "a 1 GiB Info.plist");
}

}  // namespace
