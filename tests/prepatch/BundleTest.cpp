// The application bundle the build makes: what the self-extracting launcher
// and the platform's bundle start rely on.
#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>

#include "extractor/macho_utils.h"
#include "tests/support/sandbox.h"

namespace {

// Inspects the built bundle in place, without starting it. The property list is read into a map of
// its string entries, which gives the name of the icon file to open. The executable has to be
// runnable and carry an ID, and the icon's elements are walked by their stored lengths.
const std::string kBundle = suite_test::BinaryPath("prepatch/VantrellPrepatch.app");

std::map<std::string, std::string> InfoStrings() {
    pugi::xml_document plist;
    EXPECT_TRUE(plist.load_file((kBundle + "/Contents/Info.plist").c_str()));
    std::map<std::string, std::string> values;
    for (pugi::xml_node key = plist.child("plist").child("dict").child("key"); key;
         key = key.next_sibling("key")) {
        // In a plist dict each key is followed by its value. Values of other types than string are
        // left out.
        pugi::xml_node value = key.next_sibling();
        if (std::string(value.name()) == "string") values[key.text().get()] = value.text().get();
    }
    return values;
}

uint32_t BigEndian32(const std::string& bytes, size_t at) {
    uint32_t value = 0;
    // The cast stops bytes from 0x80 up from being sign-extended. 00 00 01 08 gives 264. The
    // caller makes sure that four bytes follow at.
    for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
    return value;
}

TEST(Bundle, HasItsPropertyListExecutableWithUuidAndIcon) {
    std::map<std::string, std::string> info = InfoStrings();
    EXPECT_EQ(info["CFBundleExecutable"], "VantrellPrepatch");
    EXPECT_FALSE(info["CFBundleIdentifier"].empty());
    EXPECT_FALSE(info["CFBundleVersion"].empty());

    struct stat st;
    ASSERT_EQ(stat((kBundle + "/Contents/MacOS/VantrellPrepatch").c_str(), &st), 0);
    EXPECT_TRUE(st.st_mode & S_IXUSR);
    uint8_t uuid[16] = {};
    ASSERT_TRUE(get_uuid_app(kBundle.c_str(), uuid)) << "the executable needs a 16-byte build ID";
    EXPECT_NE(std::string(reinterpret_cast<char*>(uuid), 16), std::string(16, '\0'));

    // An icon file is a header and elements, each with its big-endian length.
    std::string icon = suite_test::ReadFile(kBundle + "/Contents/Resources/" + info["CFBundleIconFile"] + ".icns");
    ASSERT_GE(icon.size(), 16u);
    EXPECT_EQ(icon.substr(0, 4), "icns");
    EXPECT_EQ(BigEndian32(icon, 4), icon.size());
    size_t at = 8;
    while (at + 8 <= icon.size()) {
        uint32_t length = BigEndian32(icon, at + 4);
        // A length includes the element's own 8-byte header. A smaller one is damage, and 0 would
        // keep the loop in place.
        ASSERT_GE(length, 8u) << "element at " << at;
        at += length;
    }
    // The elements have to fill the file exactly, with no overrun and no bytes left over.
    EXPECT_EQ(at, icon.size());
}

}  // namespace
