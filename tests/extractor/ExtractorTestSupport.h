// Shared pieces of the launcher's tests: a zip writer that can make any
// entry (also hostile ones), test bundles, and small file helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/sandbox.h"

namespace seatest {

struct ZipEntry {
    std::string name;
    std::string data;
    uint16_t method = 0;         // 0 stored (the data is written as given)
    uint8_t system = 0;          // made-by system: 0 DOS, 3 Unix
    uint32_t attributes = 0;     // external attributes
    bool damage_crc = false;     // store a CRC that does not match
    uint16_t dos_time = 0x6000;  // 12:00:00
    uint16_t dos_date = 0x5A21;  // 2025-01-01
};

ZipEntry File(const std::string& name, const std::string& data);
ZipEntry Folder(const std::string& name);
ZipEntry WithAttributes(ZipEntry entry, uint8_t system, uint32_t attributes);
ZipEntry WithDamagedCrc(ZipEntry entry);

// A whole zip archive with the entries in order.
std::string BuildZip(const std::vector<ZipEntry>& entries);

// A bundle folder <folder>/<name>.app whose executable is a copy of the test
// program, with Info.plist naming it. Returns the bundle's path.
std::string MakeBundle(const std::string& folder, const std::string& name);
void SetBundleUuid(const std::string& bundle, uint8_t fill);
std::string BundleUuid(const std::string& bundle);  // upper-case text, or empty

std::string InfoPlist(const std::string& body);  // a plist document around a dict body
void WriteFileMode(const std::string& path, const std::string& bytes, unsigned mode);
bool Exists(const std::string& path);
// Every file below `root` as relative path -> contents.
std::vector<std::pair<std::string, std::string>> TreeContents(const std::string& root);
// Waits (up to 20 seconds) for a file to appear; false if it does not.
bool WaitForFile(const std::string& path);
// The NUL-separated fields the test program recorded.
std::vector<std::string> SplitRecord(const std::string& record);

// A test bundle "Seatest.app" in src/ (build UUID 0x11...) and an empty
// destination folder dest/, in the test's own sandbox.
class BundleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        source_ = MakeBundle(At("src"), "Seatest");
        SetBundleUuid(source_, 0x11);
        dest_ = At("dest");
        suite_test::MakeDirs(dest_);
    }
    std::string At(const std::string& relative) const { return sandbox_.Path(relative); }
    std::string Target() const { return dest_ + "/Seatest.app"; }

    suite_test::Sandbox sandbox_;
    std::string source_, dest_;
};

}  // namespace seatest
