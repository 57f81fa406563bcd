// Binary property lists: what Python's plistlib writes in either format reads
// back whole, what the layer writes plistlib reads, preference files keep their
// format and every key, and damaged binary lists are refused cleanly.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/corefoundation/CoreFoundation.h"
#include "platform/preferences/Preferences.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/sandbox.h"

using namespace platform_test;

namespace {

// Every plist type, with values that need each integer width, a non-ASCII
// text, a 64-bit extreme and nesting; the same literal serves writing and checking.
const char kEveryType[] = R"(
import datetime
value = {"text": "Donn\u00e9es \u00e9", "ascii": "plain", "empty": "", "small": 42, "wide": 70000,
         "big": 2**40, "negative": -5, "min64": -2**63, "max64": 2**63 - 1, "real": 2.5, "yes": True,
         "no": False, "blob": b"\x00\x01\xff", "none": b"", "when": datetime.datetime(2024, 1, 1, 12, 30, 0),
         "list": ["a", 1, {}, [], 1.0], "nested": {"inner": [1.5, b"x", "Donn\u00e9es \u00e9"]},
         "many": list(range(20))}
)";

// The literal is put in front of the script, so each script finds `value` already defined. With
// -c, the first of args is sys.argv[1].
suite_test::RunResult Python(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", std::string(kEveryType) + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return suite_test::Run(argv);
}

// plistlib writes the value (plus extra keys given as "name=int") in the format.
void PythonWrites(const std::string& path, const std::string& format) {
    const auto result = Python(R"(
import plistlib, sys
with open(sys.argv[1], "wb") as f:
    plistlib.dump(value, f, fmt=plistlib.FMT_BINARY if sys.argv[2] == "binary" else plistlib.FMT_XML)
)",
                               {path, format});
    // ASSERT_EQ returns from this helper only, which is why the helper is void; the calling test
    // is marked as failed but goes on.
    ASSERT_EQ(0, result.status) << result.err;
}

// plistlib's verdict on a file: its format, then "same" or what differs from
// the value with the extra integer keys ("name=int").
std::string PythonReads(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {path};
    args.insert(args.end(), extra.begin(), extra.end());
    // Types are compared as well as values because Python holds 1 == True and 1 == 1.0, so a
    // boolean read back as a number would pass otherwise. This type check covers the top-level
    // keys; nested items are compared by value.
    const auto result = Python(R"(
import plistlib, sys
data = open(sys.argv[1], "rb").read()
got = plistlib.loads(data)
for item in sys.argv[2:]:
    name, number = item.split("=")
    value[name] = int(number)
kind = "binary" if data.startswith(b"bplist00") else "xml"
diff = [k for k in set(value) | set(got) if k not in got or k not in value or got[k] != value[k]
        or type(got[k]) != type(value[k])]
print(kind, "same" if not diff else "differs: " + ", ".join(sorted(diff)))
)",
                               args);
    // The output keeps print's newline, so callers compare with "binary same\n" or "xml same\n". A
    // failed script yields its error text instead, which then shows up in the caller's failed
    // comparison.
    return result.status == 0 ? result.out : "python failed: " + result.err;
}

// Returns a list the caller must release, or null when the bytes are refused. The format is
// reported only when a pointer for it is given.
CFPropertyListRef ParseBytes(const std::string& bytes, CFPropertyListFormat* format = nullptr) {
    CFDataRef data =
        CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()), CFIndex(bytes.size()));
    CFPropertyListRef list = CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, format,
                                                          nullptr);
    CFRelease(data);
    return list;
}

// Null, a value of another type and a text that does not fit 256 bytes with its terminator all
// give "<no text>", so a missing key fails a comparison and does not crash the test. The value
// stays the caller's to release.
std::string Text(CFTypeRef value) {
    char buffer[256] = {};
    if (value == nullptr || CFGetTypeID(value) != CFStringGetTypeID() ||
        !CFStringGetCString(static_cast<CFStringRef>(value), buffer, sizeof buffer, kCFStringEncodingUTF8))
        return "<no text>";
    return buffer;
}

// -1 stands for null, a value that is no number and a number that does not convert to 64 bits, so
// this cannot verify a stored -1.
int64_t Integer(CFTypeRef value) {
    int64_t n = 0;
    if (value == nullptr || CFGetTypeID(value) != CFNumberGetTypeID() ||
        !CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt64Type, &n))
        return -1;
    return n;
}

// The result belongs to the dictionary: it must not be released and is good only while the
// dictionary lives. The cast is unchecked, so the caller has to know that the list is a
// dictionary.
CFTypeRef Get(CFPropertyListRef dict, const char* key) {
    CFStringRef k = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
    CFTypeRef value = CFDictionaryGetValue(static_cast<CFDictionaryRef>(dict), k);
    CFRelease(k);
    return value;
}

// The parameter is the word PythonReads prints for the format, so tests build their expected text
// straight from it.
class BinaryPropertyList : public ::testing::TestWithParam<const char*> {};

TEST_P(BinaryPropertyList, PlistlibFilesReadWholeAndWriteBackInTheirFormat) {
    const std::string format = GetParam();
    const std::string path = FreshFolder("lists") + "/every.plist";
    PythonWrites(path, format);
    CFPropertyListFormat found = 0;
    CFPropertyListRef list = ParseBytes(suite_test::ReadFile(path), &found);
    ASSERT_NE(nullptr, list);
    const CFPropertyListFormat expected =
        format == "binary" ? kCFPropertyListBinaryFormat_v1_0 : kCFPropertyListXMLFormat_v1_0;
    EXPECT_EQ(expected, found);
    // The literal is split after \xA9 because the following "e" is a hexadecimal digit and would
    // be taken into the escape.
    EXPECT_EQ("Donn\xC3\xA9" "es \xC3\xA9", Text(Get(list, "text")));
    EXPECT_EQ(int64_t(1) << 40, Integer(Get(list, "big")));
    EXPECT_EQ(INT64_MIN, Integer(Get(list, "min64")));
    EXPECT_EQ(70000, Integer(Get(list, "wide")));
    CFTypeRef when = Get(list, "when");
    ASSERT_NE(nullptr, when);
    ASSERT_EQ(CFDateGetTypeID(), CFGetTypeID(when));
    // 1704112200 is 2024-01-01 12:30:00 UTC in Unix time. Core Foundation counts from 2001, so
    // subtracting 978307200 leaves the expected 725805000.
    EXPECT_EQ(1704112200.0 - kCFAbsoluteTimeIntervalSince1970, CFDateGetAbsoluteTime(static_cast<CFDateRef>(when)));
    EXPECT_EQ(CFBooleanGetTypeID(), CFGetTypeID(Get(list, "yes")));

    // The way back: the parsed list is written in the format it came in, and plistlib compares the
    // result with the original value, which also covers the keys not looked at above.
    CFDataRef written = CFPropertyListCreateData(kCFAllocatorDefault, list, expected, 0, nullptr);
    ASSERT_NE(nullptr, written);
    const std::string ours = path + ".ours";
    suite_test::WriteFile(ours, std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(written)),
                                            size_t(CFDataGetLength(written))));
    EXPECT_EQ(format + " same\n", PythonReads(ours));
    CFRelease(written);
    CFRelease(list);
}

// A user's preference file with every type, written by plistlib: setting one
// key keeps the others with their types, and the file's format.
TEST_P(BinaryPropertyList, PreferenceFileKeepsEveryKeyAndItsFormat) {
    const std::string format = GetParam();
    const std::string folder = FreshFolder(std::string("config-") + format);
    ScopedEnv config("XDG_CONFIG_HOME", folder.c_str());
    // The file name is the application ID used below plus ".plist"; the two must match, or the
    // setter would work on another file and leave this one untouched.
    const std::string file = folder + "/com.vantrell.Grimward III.plist";
    PythonWrites(file, format);
    // As the prepatch stores a title's "Locale": a 32-bit number.
    const int32_t locale = 0x64654445;  // 'deDE'
    CFStringRef app = CFStringCreateWithCString(kCFAllocatorDefault, "com.vantrell.Grimward III", kCFStringEncodingUTF8);
    CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &locale);
    // No synchronize call follows, so the new value has to be in the file by the time this call
    // returns; plistlib reads it on the next line.
    CFPreferencesSetAppValue(CFSTR("Locale"), number, app);
    EXPECT_EQ(format + " same\n", PythonReads(file, {"Locale=" + std::to_string(locale)}));
    CFPropertyListRef text = CFPreferencesCopyAppValue(CFSTR("ascii"), app);
    EXPECT_EQ("plain", Text(text));
    // A Copy function hands over ownership, so this value is released here, unlike those returned
    // by Get.
    CFRelease(text);
    CFRelease(number);
    CFRelease(app);
}

INSTANTIATE_TEST_SUITE_P(Formats, BinaryPropertyList, ::testing::Values("binary", "xml"));

TEST(BinaryPropertyListFile, NewPreferenceFilesAreXml) {
    const std::string folder = FreshFolder("config-new");
    ScopedEnv config("XDG_CONFIG_HOME", folder.c_str());
    CFPreferencesSetAppValue(CFSTR("Launcher"), CFSTR("/Games/Launcher.app"), CFSTR("net.quellor.Patch"));
    // The folder holds no file for this application beforehand, so there is no format to keep. If
    // nothing were written, substr would give an empty text and the comparison would fail.
    EXPECT_EQ("<?xml", suite_test::ReadFile(folder + "/net.quellor.Patch.plist").substr(0, 5));
}

TEST(BinaryPropertyListFile, BundleInfoInBinaryForm) {
    const std::string app = FreshFolder("Binary.app");
    suite_test::MakeDirs(app + "/Contents/MacOS");
    const auto result = suite_test::Run({"/usr/bin/python3", "-c",
                                         "import plistlib, sys\n"
                                         "plistlib.dump({'CFBundleExecutable': 'tool', 'CFBundleIdentifier': "
                                         "'com.example.binary'}, open(sys.argv[1], 'wb'), fmt=plistlib.FMT_BINARY)",
                                         app + "/Contents/Info.plist"});
    ASSERT_EQ(0, result.status) << result.err;
    // The last argument marks the path as a folder, which a bundle is.
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(app.c_str()), CFIndex(app.size()), 1);
    CFBundleRef bundle = CFBundleCreate(kCFAllocatorDefault, url);
    ASSERT_NE(nullptr, bundle);
    // The identifier is borrowed from the bundle, so it is read before the bundle is released and
    // not released itself.
    EXPECT_EQ("com.example.binary", Text(CFBundleGetIdentifier(bundle)));
    CFRelease(bundle);
    CFRelease(url);
}

// --- Damaged lists ------------------------------------------------------------

// A binary list of the given objects, one-byte offsets and references.
std::string Crafted(const std::vector<std::string>& objects, uint8_t top = 0, uint64_t countOverride = 0) {
    // The layout is an 8-byte header, the objects, the offset table and a 32-byte trailer. A
    // single one-byte object sits at offset 8, its table at 9, and the whole list takes 42 bytes.
    // Offsets are one byte, so every object must start below 256; the longest list here, the chain
    // of arrays, has its last object at 128.
    std::string bytes = "bplist00";
    std::string table;
    for (const std::string& object : objects) {
        table += char(bytes.size());
        bytes += object;
    }
    const uint64_t tableOffset = bytes.size();
    bytes += table;
    std::string trailer(32, '\0');
    trailer[6] = 1;  // offset size
    trailer[7] = 1;  // reference size
    // An override of 0 means the real number of objects, so a count of zero cannot be asked for.
    const uint64_t count = countOverride ? countOverride : objects.size();
    for (int i = 0; i < 8; ++i) {
        // Trailer numbers are eight bytes, highest first: the count fills bytes 8 to 15 and the
        // table's offset bytes 24 to 31. At i = 7 the shift is 0 and the lowest byte goes last.
        trailer[8 + i] = char(count >> (56 - 8 * i));
        trailer[24 + i] = char(tableOffset >> (56 - 8 * i));
    }
    // The top object's index fills bytes 16 to 23; a one-byte index needs only the last of them.
    trailer[23] = char(top);
    return bytes + trailer;
}

TEST(BinaryPropertyListFile, CraftedDamageIsRefused) {
    // A chain of arrays each holding the next one twice: 2^40 paths through 40 objects.
    std::vector<std::string> chain;
    // Object 0 names object 1 twice, and so on to object 39, which names object 40, the plain
    // value added below. Each reference points forward, so there is no cycle, only repeated
    // sharing.
    for (int i = 0; i < 40; ++i) chain.push_back(std::string("\xA2") + char(i + 1) + char(i + 1));
    chain.push_back("\x09");
    struct Case {
        const char* what;
        // Cases containing a zero byte pass an explicit length, since a string built from the bare
        // literal would end at that byte.
        std::string bytes;
    } cases[] = {
        {"an array that holds itself", Crafted({std::string("\xA1\x00", 2)})},
        {"a reference past the last object", Crafted({"\xA1\x05"})},
        {"a dictionary key that is no string", Crafted({"\xD1\x01\x01", "\x10\x07"})},
        {"a string running past the table", Crafted({"\x5F\x10\x7F" "ab"})},
        {"a count that is no integer", Crafted({"\x5F\x50"})},
        {"a 128-bit integer beyond 64 bits", Crafted({std::string("\x14\x00\x00\x00\x00\x00\x00\x00\x01", 9) +
                                                      std::string(8, '\0')})},
        {"a set", Crafted({"\xC0"})},
        {"a UID", Crafted({std::string("\x80\x01", 2)})},
        {"more objects than the table holds", Crafted({"\x09"}, 0, 1000)},
        {"a top object past the end", Crafted({"\x09"}, 3)},
        {"a trailer alone", std::string("bplist00") + std::string(32, '\0')},
        {"shared arrays that multiply", Crafted(chain)},
    };
    for (const Case& c : cases) {
        // The time limit is part of the test: a reader that followed all 2^40 paths of the last
        // case might refuse it in the end, but not within two seconds.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(nullptr, ParseBytes(c.bytes)) << c.what;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.what;
    }
    // A valid control: the same builder makes a list that reads.
    CFPropertyListRef valid = ParseBytes(Crafted({std::string("\xA2\x01\x01"), "\x10\x07"}));
    ASSERT_NE(nullptr, valid);
    EXPECT_EQ(2, CFArrayGetCount(static_cast<CFArrayRef>(valid)));
    CFRelease(valid);
}

// A date is the marker 0x33 and the eight bytes of a double, highest byte first, counting seconds
// from the start of 2001. The loop therefore begins with the top byte; 0 gives the marker and
// eight zero bytes.
std::string DateObject(double seconds) {
    uint64_t bits;
    memcpy(&bits, &seconds, sizeof bits);
    std::string object = "\x33";
    for (int i = 7; i >= 0; --i) object += char(bits >> (8 * i));
    return object;
}

// What neither writer could write back is refused when read: such a list,
// kept, made every later write of its preference file fail.
TEST(BinaryPropertyListFile, ValuesTheWritersCannotWriteBackAreRefused) {
    // The rows that must read sit close to the refused ones, so a reader that turned away all
    // dates or all UTF-16 text would fail too. The paired surrogate is U+1F600: one character, but
    // a count of 2 in its marker, because the count is in 16-bit units. 1e12 seconds are about
    // 31,700 years, beyond the range in either direction.
    struct Case {
        const char* what;
        std::string object;
        bool reads;
    } cases[] = {
        {"a NaN date", DateObject(std::nan("")), false},
        {"a date past the year 9999", DateObject(1e12), false},
        {"a date before the year 1", DateObject(-1e12), false},
        {"an unpaired surrogate", std::string("\x61\xD8\x00", 3), false},
        {"U+0000 in UTF-16", std::string("\x61\x00\x00", 3), false},
        {"U+0000 in ASCII", std::string("\x51\x00", 2), false},
        {"a byte above 0x7F under the ASCII marker", "\x51\x80", false},
        {"a date of 2001", DateObject(0), true},
        {"a paired surrogate", std::string("\x62\xD8\x3D\xDE\x00", 5), true},
        {"a control character (binary holds it)", "\x51\x01", true},
    };
    for (const Case& c : cases) {
        // The value is object 1 inside a one-element array, so a refusal has to travel from the
        // element up to the whole list.
        CFPropertyListRef list = ParseBytes(Crafted({std::string("\xA1\x01", 2), c.object}));
        EXPECT_EQ(c.reads, list != nullptr) << c.what;
        // CFRelease must not be given null, which is the expected result for the refused rows.
        if (list) CFRelease(list);
    }
}

// 300 arrays each hold just the next one, and the last holds a plain value. Nothing is shared or
// out of range, so depth is the only ground for refusal. Crafted cannot build this list: the
// objects run past offset 255.
TEST(BinaryPropertyListFile, NestingBeyondTheLimitIsRefused) {
    std::string bytes = "bplist00";
    std::string table;
    const int kLevels = 300;  // two-byte offsets and references
    for (int i = 0; i <= kLevels; ++i) {
        // Array i starts at 8 + 3 * i, so array 100 is at 308 and its table entry is 0x01 0x34,
        // high byte first.
        table += char((bytes.size() >> 8) & 0xFF);
        table += char(bytes.size() & 0xFF);
        if (i == kLevels) {
            bytes += "\x09";
        } else {
            bytes += "\xA1";
            bytes += char(((i + 1) >> 8) & 0xFF);
            bytes += char((i + 1) & 0xFF);
        }
    }
    const uint64_t tableOffset = bytes.size();
    bytes += table;
    std::string trailer(32, '\0');
    trailer[6] = 2;
    trailer[7] = 2;
    // There are 301 objects, written as 0x01 0x2D. The table starts at 8 + 300 * 3 + 1 = 909,
    // written below as 0x03 0x8D. The top index stays 0, the outermost array.
    trailer[14] = char((kLevels + 1) >> 8);
    trailer[15] = char((kLevels + 1) & 0xFF);
    trailer[30] = char(tableOffset >> 8);
    trailer[31] = char(tableOffset & 0xFF);
    EXPECT_EQ(nullptr, ParseBytes(bytes + trailer));
}

// Random damage to a valid list: each variant parses into something that
// writes out again, or is refused; none may crash or read out of bounds.
TEST(BinaryPropertyListFile, MutatedListsParseOrFailCleanly) {
    const std::string path = FreshFolder("mutate") + "/every.plist";
    PythonWrites(path, "binary");
    const std::string valid = suite_test::ReadFile(path);
    // The fixed seed makes each run try the same damage on the same input, so a failing round can
    // be repeated. The generator relies on unsigned arithmetic wrapping at 32 bits.
    uint32_t seed = 2024;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    for (int round = 0; round < 3000; ++round) {
        std::string bytes = valid;
        const int edits = 1 + int(next() % 4);
        for (int e = 0; e < edits; ++e) {
            // The position is drawn from the current size, which an earlier edit may have reduced.
            // Four edits remove at most 16 bytes, so the text never becomes empty and the modulus
            // stays above zero.
            const size_t at = next() % bytes.size();
            if (next() % 4 == 0) {
                // Removing bytes shifts everything behind them, so table offsets and the trailer
                // no longer match the objects. Near the end, erase removes just what is left.
                bytes.erase(at, 1 + next() % 4);
            } else {
                bytes[at] = char(next() >> 8);
            }
        }
        CFPropertyListRef list = ParseBytes(bytes);
        if (list == nullptr) continue;
        // A list that was accepted must also be writable, the same rule the test of unwritable
        // values checks case by case.
        CFDataRef written =
            CFPropertyListCreateData(kCFAllocatorDefault, list, kCFPropertyListBinaryFormat_v1_0, 0, nullptr);
        EXPECT_NE(nullptr, written);
        CFRelease(written);
        CFRelease(list);
    }
}

}  // namespace
