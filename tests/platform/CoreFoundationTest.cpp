// CoreFoundation objects: ownership, strings, numbers, URLs, collections,
// bundles, time zones and property lists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/corefoundation/CoreFoundation.h"
#include "tests/platform/PlatformTestSupport.h"
#include "tests/support/sandbox.h"

using namespace platform_test;

namespace {

// Drives the CoreFoundation layer through its C functions and compares exact results, null returns
// and retain counts. Utf8, Text and Parse carry C++ text into objects and back, and the tests lean
// on them. What a Create or Copy call returns is released by the test, while what a Get call
// returns is borrowed and has to be read before its container goes. The property list tests chain
// the reader and the writer: XML is parsed, written, parsed again and compared with CFEqual. A few
// tests change process-wide state, the working folder or an environment variable, and put it back.
CFStringRef Utf8(const char* text) { return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8); }

// Gives a marker when the conversion fails, so that a failure shows up as a mismatch in the
// comparison. The text must fit in 1023 bytes and its NUL; longer text would give the marker as
// well.
std::string Text(CFStringRef s) {
    char buffer[1024];
    return CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingUTF8) ? buffer : "<none>";
}

TEST(CoreFoundation, CreateAndCopyBelongToTheCallerGetDoesNot) {
    CFStringRef key = Utf8("key");
    CFStringRef value = Utf8("value");
    // A new object has one reference, held by its creator.
    EXPECT_EQ(1, CFGetRetainCount(value));
    CFMutableDictionaryRef dict =
        CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
    // These callbacks make the dictionary retain what it stores, so the value's count goes from 1
    // to 2.
    CFDictionarySetValue(dict, key, value);
    EXPECT_EQ(2, CFGetRetainCount(value));
    // The dictionary now holds the only reference to the value.
    CFRelease(value);
    // A second object with the same characters: the lookup goes by content, not by address.
    CFStringRef lookup = Utf8("key");
    CFStringRef got = static_cast<CFStringRef>(CFDictionaryGetValue(dict, lookup));
    EXPECT_EQ("value", Text(got));
    CFRetain(got);  // kept beyond its owner
    // The count went back to 2 with the retain, and the dictionary takes its own reference along,
    // leaving 1. Without that retain the reads below would touch a freed string.
    CFRelease(dict);
    EXPECT_EQ(1, CFGetRetainCount(got));
    EXPECT_EQ("value", Text(got));
    CFRelease(got);
    CFRelease(lookup);
    CFRelease(key);
    // Null is accepted and does nothing; loops further down release results that may be null and
    // depend on this.
    CFRelease(nullptr);
}

TEST(CoreFoundation, StringsAreUtf8InAndOut) {
    struct Row {
        const char* what;
        const char* bytes;
        // Whether a string is created at all. Malformed text gives null rather than a string with
        // replacement characters.
        bool valid;
    } rows[] = {
        {"ascii", "plain", true},
        {"two-byte", "caf\xC3\xA9", true},
        {"four-byte", "\xF0\x9F\x98\x80", true},
        {"lone continuation", "a\x80", false},
        {"overlong slash", "\xC0\xAF", false},
        {"surrogate half", "\xED\xA0\x80", false},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"cut sequence", "\xE2\x82", false},
        {"latin-1 byte", "caf\xE9", false},
    };
    for (const Row& row : rows) {
        CFStringRef s = Utf8(row.bytes);
        EXPECT_EQ(row.valid, s != nullptr) << row.what;
        if (s != nullptr) {
            // The bytes must come back unchanged, with no normalization on the way.
            EXPECT_EQ(row.bytes, Text(s)) << row.what;
        }
        // Null for the refused rows.
        CFRelease(s);
    }
    CFStringRef smile = Utf8("\xF0\x9F\x98\x80");
    // U+1F600 lies above U+FFFF and takes a surrogate pair, so one character in four bytes has
    // length 2.
    EXPECT_EQ(2, CFStringGetLength(smile));  // UTF-16 units
    CFRelease(smile);
}

TEST(CoreFoundation, StringConversionIntoBoundedBuffers) {
    CFStringRef s = Utf8("ab\xC3\xA9" "cd");  // a b é c d: 6 bytes, 5 units
    char buffer[8];
    // With no NUL in the buffer beforehand, the comparison below holds only if the conversion
    // writes the terminator itself.
    memset(buffer, 'X', sizeof buffer);
    EXPECT_FALSE(CFStringGetCString(s, buffer, 6, kCFStringEncodingUTF8));  // needs 7 with the NUL
    EXPECT_TRUE(CFStringGetCString(s, buffer, 7, kCFStringEncodingUTF8));
    EXPECT_STREQ("ab\xC3\xA9" "cd", buffer);
    // The room is ample; it fails because ASCII has no "é" and this call takes no substitute.
    EXPECT_FALSE(CFStringGetCString(s, buffer, sizeof buffer, kCFStringEncodingASCII));

    UInt8 bytes[8];
    // Receives bytes written, while the return value counts UTF-16 units converted. The two differ
    // as soon as a character is not ASCII.
    CFIndex used = 0;
    // Whole characters only: with room for 3 bytes, "é" does not go in half.
    EXPECT_EQ(2, CFStringGetBytes(s, CFRangeMake(0, 5), kCFStringEncodingUTF8, '?', 0, bytes, 3, &used));
    EXPECT_EQ(2, used);
    // The loss byte stands in for "é", so five units give five bytes.
    EXPECT_EQ(5, CFStringGetBytes(s, CFRangeMake(0, 5), kCFStringEncodingASCII, '?', 0, bytes, 8, &used));
    EXPECT_EQ("ab?cd", std::string(reinterpret_cast<char*>(bytes), size_t(used)));
    // A loss byte of 0 means no substitute: conversion stops before "é", after "a" and "b".
    EXPECT_EQ(2, CFStringGetBytes(s, CFRangeMake(0, 5), kCFStringEncodingASCII, 0, 0, bytes, 8, &used));
    // A null buffer only measures. Five units need six bytes, since "é" takes two.
    EXPECT_EQ(5, CFStringGetBytes(s, CFRangeMake(0, 5), kCFStringEncodingUTF8, 0, 0, nullptr, 0, &used));
    EXPECT_EQ(6, used);
    // The range would end at unit 12 of 5; it is refused whole, not trimmed to the end.
    EXPECT_EQ(0, CFStringGetBytes(s, CFRangeMake(3, 9), kCFStringEncodingUTF8, 0, 0, bytes, 8, &used));
    CFRelease(s);

    const UInt8 raw[] = {'h', 'i'};
    // The length is given, so the bytes need no terminator.
    CFStringRef fromBytes = CFStringCreateWithBytes(kCFAllocatorDefault, raw, 2, kCFStringEncodingUTF8, 0);
    EXPECT_EQ("hi", Text(fromBytes));
    CFRelease(fromBytes);
}

// A read into a narrower type always stores its nearest fit, and the return value tells whether
// that fit is exact. A caller that ignores the result gets a clamped or truncated number:
// 5000000000 reads as INT32_MAX, 2.5 as 2 and NaN as 0, each with a false return.
TEST(CoreFoundation, Int32ReadIsExactOrFails) {
    struct Row {
        const char* what;
        CFNumberType type;
        // Source for the integer rows; the Float64 rows take theirs from the next field.
        int64_t integer;
        double real;
        bool exact;
        // The value stored, even when the read reports failure.
        int32_t read;
    } rows[] = {
        {"int32", kCFNumberSInt32Type, -7, 0, true, -7},
        {"int64 in range", kCFNumberSInt64Type, 2147483647, 0, true, 2147483647},
        {"int64 too large", kCFNumberSInt64Type, 5000000000, 0, false, INT32_MAX},
        {"int64 too small", kCFNumberSInt64Type, -5000000000, 0, false, INT32_MIN},
        {"whole real", kCFNumberFloat64Type, 0, 12.0, true, 12},
        {"fraction", kCFNumberFloat64Type, 0, 2.5, false, 2},
        {"huge real", kCFNumberFloat64Type, 0, 1e300, false, INT32_MAX},
        {"not a number", kCFNumberFloat64Type, 0, NAN, false, 0},
    };
    for (const Row& row : rows) {
        // Creation reads through an untyped pointer according to the type code, so a Float64 row
        // has to pass the double.
        CFNumberRef n = row.type == kCFNumberFloat64Type ? CFNumberCreate(kCFAllocatorDefault, row.type, &row.real)
                                                         : CFNumberCreate(kCFAllocatorDefault, row.type, &row.integer);
        ASSERT_NE(nullptr, n) << row.what;
        // No row expects this number, so a read that stored nothing is caught.
        int32_t value = 12345;
        EXPECT_EQ(row.exact, CFNumberGetValue(n, kCFNumberSInt32Type, &value) != 0) << row.what;
        EXPECT_EQ(row.read, value) << row.what;
        CFRelease(n);
    }
    // An unknown type code gives null, whatever the pointer holds.
    EXPECT_EQ(nullptr, CFNumberCreate(kCFAllocatorDefault, 99, &rows[0].integer));
}

TEST(CoreFoundation, EqualityComparesContents) {
    int32_t one = 1;
    double oneReal = 1.0;
    CFStringRef a = Utf8("same"), b = Utf8("same"), c = Utf8("other");
    CFNumberRef n1 = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &one);
    // The same value in another storage type; numbers compare by value, so it equals the integer
    // 1.
    CFNumberRef n2 = CFNumberCreate(kCFAllocatorDefault, kCFNumberFloat64Type, &oneReal);
    EXPECT_TRUE(CFEqual(a, b));
    EXPECT_FALSE(CFEqual(a, c));
    EXPECT_TRUE(CFEqual(n1, n2));
    EXPECT_FALSE(CFEqual(a, n1));
    // Dictionaries find keys by hash and equality together, so equal strings must hash alike.
    EXPECT_EQ(CFHash(a), CFHash(b));
    // Different objects of equal content in the same order: arrays compare element by element.
    const void* items1[] = {a, n1};
    const void* items2[] = {b, n2};
    CFArrayRef x = CFArrayCreate(kCFAllocatorDefault, items1, 2, &kCFTypeArrayCallBacks);
    CFArrayRef y = CFArrayCreate(kCFAllocatorDefault, items2, 2, &kCFTypeArrayCallBacks);
    EXPECT_TRUE(CFEqual(x, y));
    EXPECT_EQ(2, CFArrayGetCount(x));
    // The same address, not just equal text: the array keeps the object and makes no copy.
    EXPECT_EQ(a, CFArrayGetValueAtIndex(x, 0));
    // One past the last index gives null.
    EXPECT_EQ(nullptr, CFArrayGetValueAtIndex(x, 2));
    // The arrays retain their items, so the strings and numbers may be released first; the last
    // references to them go with the arrays.
    for (CFTypeRef object : {CFTypeRef(a), CFTypeRef(b), CFTypeRef(c), CFTypeRef(n1), CFTypeRef(n2), CFTypeRef(x),
                             CFTypeRef(y)}) {
        CFRelease(object);
    }
}

TEST(CoreFoundation, FileUrlsRoundTripPaths) {
    const std::string folder = FreshFolder("urls");
    char cwd[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    // A relative path is resolved against the working folder at the moment of creation, so the URL
    // is made while the process stands in the test folder.
    ASSERT_EQ(0, chdir(folder.c_str()));
    const char relative[] = "some/where/";
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(relative),
                                                           CFIndex(strlen(relative)), 1);
    // Put back before the result is checked, since a failing assertion leaves the test at once. It
    // also shows that the URL remembers its base: the absolute path below still begins with the
    // test folder.
    ASSERT_EQ(0, chdir(cwd));
    ASSERT_NE(nullptr, url);
    UInt8 path[PATH_MAX];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(url, 1, path, sizeof path));
    EXPECT_EQ(folder + "/some/where", reinterpret_cast<char*>(path));
    // Without resolving, the path comes back as given, less its trailing slash.
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(url, 0, path, sizeof path));
    EXPECT_STREQ("some/where", reinterpret_cast<char*>(path));
    // A path that does not fit fails; it is not cut to five bytes.
    EXPECT_FALSE(CFURLGetFileSystemRepresentation(url, 1, path, 5));
    // Being a folder is kept in the URL, although the paths above end without a slash.
    EXPECT_TRUE(CFURLHasDirectoryPath(url));
    CFRelease(url);

    EXPECT_EQ(nullptr, CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, path, 0, 0));
    // The length covers all four bytes, while a C path would end at "/a"; refusing it avoids
    // naming another file.
    const UInt8 withNul[] = {'/', 'a', 0, 'b'};
    EXPECT_EQ(nullptr, CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, withNul, 4, 0));

    FSRef ref;
    ASSERT_EQ(noErr, FSPathMakeRef(reinterpret_cast<const UInt8*>(folder.c_str()), &ref, nullptr));
    CFURLRef fromRef = CFURLCreateFromFSRef(kCFAllocatorDefault, &ref);
    ASSERT_NE(nullptr, fromRef);
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(fromRef, 1, path, sizeof path));
    EXPECT_EQ(folder, reinterpret_cast<char*>(path));
    // A URL made from a folder's reference ends in a slash. Joining the text like this holds while
    // the folder's path needs no percent escapes.
    EXPECT_EQ("file://" + folder + "/", Text(CFURLGetString(fromRef)));
    CFRelease(fromRef);
}

TEST(CoreFoundation, SystemFrameworkFunctionsAreFound) {
    FSRef frameworks;
    ASSERT_EQ(noErr, FSFindFolder(kOnAppropriateDisk, kFrameworksFolderType, kCreateFolder, &frameworks));
    char path[PATH_MAX];
    ASSERT_EQ(noErr, FSRefMakePath(&frameworks, reinterpret_cast<UInt8*>(path), sizeof path));
    const std::string system = std::string(path) + "/System.framework";
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(system.c_str()),
                                                           CFIndex(system.size()), 1);
    CFBundleRef bundle = CFBundleCreate(kCFAllocatorDefault, url);
    ASSERT_NE(nullptr, bundle);
    // The name is a constant string from CFSTR, which the caller does not release.
    void* found = CFBundleGetFunctionPointerForName(bundle, CFSTR("malloc"));
    EXPECT_NE(nullptr, found);
    EXPECT_EQ(nullptr, CFBundleGetFunctionPointerForName(bundle, CFSTR("no_such_function_anywhere")));
    CFRelease(bundle);
    CFRelease(url);

    const std::string missing = std::string(path) + "/Nothing.framework";
    url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(missing.c_str()),
                                                  CFIndex(missing.size()), 1);
    // A framework that is not found fails at creation, before any function is looked up in it.
    EXPECT_EQ(nullptr, CFBundleCreate(kCFAllocatorDefault, url));
    CFRelease(url);
}

TEST(CoreFoundation, ApplicationBundleInfoAndExecutable) {
    const std::string app = FreshFolder("Tool.app");
    suite_test::MakeDirs(app + "/Contents/MacOS");
    // The executable's name stands only here, so finding the file depends on reading this list.
    suite_test::WriteFile(app + "/Contents/Info.plist",
                          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                          "<key>CFBundleExecutable</key><string>tool</string>"
                          "<key>CFBundleIdentifier</key><string>com.example.tool</string></dict></plist>");
    suite_test::WriteFile(app + "/Contents/MacOS/tool", "#!/bin/sh\n");
    CFURLRef url = CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(app.c_str()),
                                                           CFIndex(app.size()), 1);
    CFBundleRef bundle = CFBundleCreate(kCFAllocatorDefault, url);
    ASSERT_NE(nullptr, bundle);
    // Borrowed from the bundle, so it is not released, unlike the URL copied next.
    EXPECT_EQ("com.example.tool", Text(CFBundleGetIdentifier(bundle)));
    CFURLRef executable = CFBundleCopyExecutableURL(bundle);
    UInt8 path[PATH_MAX];
    ASSERT_TRUE(CFURLGetFileSystemRepresentation(executable, 1, path, sizeof path));
    // The path joins the bundle's folder, Contents/MacOS and the name under CFBundleExecutable.
    EXPECT_EQ(app + "/Contents/MacOS/tool", reinterpret_cast<char*>(path));
    CFRelease(executable);
    CFRelease(bundle);
    CFRelease(url);
}

TEST(CoreFoundation, TimeZoneAbbreviationAtAnInstant) {
    // A POSIX rule rather than a zone name, so no zone database is needed. The sign is reversed
    // there: -3 means three hours east of Greenwich. Daylight time runs from the last Sunday of
    // March to the last Sunday of October. It has to be set before the zone is copied.
    ScopedEnv zone("TZ", "XST-3YDT,M3.5.0,M10.5.0");
    CFTimeZoneRef tz = CFTimeZoneCopySystem();
    ASSERT_NE(nullptr, tz);
    // Absolute time counts seconds from 2001-01-01 UTC, so a Unix time is shifted by the distance
    // between the epochs.
    const CFAbsoluteTime january = 1704067200.0 - kCFAbsoluteTimeIntervalSince1970;  // 2024-01-01 UTC
    const CFAbsoluteTime july = 1719792000.0 - kCFAbsoluteTimeIntervalSince1970;     // 2024-07-01 UTC
    CFStringRef winter = CFTimeZoneCopyAbbreviation(tz, january);
    CFStringRef summer = CFTimeZoneCopyAbbreviation(tz, july);
    EXPECT_EQ("XST", Text(winter));
    EXPECT_EQ("YDT", Text(summer));
    // East is positive here, so the -3 of the rule comes out as 10800.
    EXPECT_EQ(3 * 3600, CFTimeZoneGetSecondsFromGMT(tz, january));
    // An instant too far away for a calendar date has no abbreviation.
    EXPECT_EQ(nullptr, CFTimeZoneCopyAbbreviation(tz, 1e300));
    CFRelease(winter);
    CFRelease(summer);
    CFRelease(tz);
    // The tolerance covers time() dropping the fraction of a second and the delay between the two
    // calls.
    EXPECT_NEAR(double(time(nullptr)) - kCFAbsoluteTimeIntervalSince1970, CFAbsoluteTimeGetCurrent(), 5.0);
}

// Reads a property list from memory; the caller owns the result, which is null when the list is
// refused. The length is passed along, so text with NUL bytes inside reaches the reader whole. The
// list does not depend on the data, which is released before returning.
CFPropertyListRef Parse(const std::string& xml) {
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(xml.data()), CFIndex(xml.size()));
    CFPropertyListRef list = CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListImmutable, nullptr, nullptr);
    CFRelease(data);
    return list;
}

TEST(PropertyList, EveryTypeRoundTrips) {
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>text</key><string> spaced &amp; &#13;\r\n lines </string>"
        "<key>empty</key><string></string>"
        "<key>int</key><integer>-9000000000</integer>"
        "<key>real</key><real>2.5</real>"
        "<key>yes</key><true/><key>no</key><false/>"
        "<key>blob</key><data>AAEC/w==</data>"
        "<key>when</key><date>2024-01-01T00:00:00Z</date>"
        "<key>list</key><array><string>a</string><integer>1</integer><dict/></array>"
        "</dict></plist>";
    CFPropertyListRef first = Parse(xml);
    ASSERT_NE(nullptr, first);
    CFDataRef written = CFPropertyListCreateData(kCFAllocatorDefault, first, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    ASSERT_NE(nullptr, written);
    const std::string again(reinterpret_cast<const char*>(CFDataGetBytePtr(written)), size_t(CFDataGetLength(written)));
    // The writer's own output goes through the reader again, which tests both directions.
    CFPropertyListRef second = Parse(again);
    ASSERT_NE(nullptr, second);
    // An error made alike in both readings would still compare equal, so single values are checked
    // below.
    EXPECT_TRUE(CFEqual(first, second)) << again;
    CFDictionaryRef dict = static_cast<CFDictionaryRef>(second);
    // XML turns a raw CR LF into a line feed but keeps a CR given as a reference. So "&#13;"
    // followed by a raw CR LF reads as "\r\n", and the writer has to keep that CR as a reference
    // for it to survive.
    EXPECT_EQ(" spaced & \r\n lines ", Text(static_cast<CFStringRef>(CFDictionaryGetValue(dict, CFSTR("text")))));
    CFDataRef blob = static_cast<CFDataRef>(CFDictionaryGetValue(dict, CFSTR("blob")));
    // Eight base64 characters with two pads hold 6 - 2 = 4 bytes.
    ASSERT_EQ(4, CFDataGetLength(blob));
    EXPECT_EQ(0xFF, CFDataGetBytePtr(blob)[3]);
    CFDateRef when = static_cast<CFDateRef>(CFDictionaryGetValue(dict, CFSTR("when")));
    // Whole seconds are exact in a double, so no tolerance is needed.
    EXPECT_EQ(1704067200.0 - kCFAbsoluteTimeIntervalSince1970, CFDateGetAbsoluteTime(when));
    CFRelease(first);
    CFRelease(second);
    CFRelease(written);
}

// Lookups after sets, replacements and removals find exactly the keys that are
// there; a list of a great many keys (a hostile Info.plist or preference file)
// reads in linear time instead of hanging the reader.
TEST(PropertyList, ManyKeysReadBackAndStayFindable) {
    constexpr int kKeys = 200000;
    std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>";
    for (int i = 0; i < kKeys; ++i) xml += "<key>k" + std::to_string(i) + "</key><integer>" + std::to_string(i) + "</integer>";
    xml += "</dict></plist>";
    CFDataRef data = CFDataCreate(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(xml.data()), CFIndex(xml.size()));
    // Asking for mutable containers is what allows the sets and removals below.
    CFMutableDictionaryRef dict = static_cast<CFMutableDictionaryRef>(const_cast<void*>(
        CFPropertyListCreateWithData(kCFAllocatorDefault, data, kCFPropertyListMutableContainers, nullptr, nullptr)));
    CFRelease(data);
    ASSERT_NE(nullptr, dict);
    ASSERT_EQ(kKeys, CFDictionaryGetCount(dict));
    // Looks up one key and gives -1 when it is absent or does not fit an int32. The stored numbers
    // start at 0, so -1 cannot be mistaken for one of them. The value is borrowed from the
    // dictionary and outlives the key made for the lookup.
    auto number = [&](int i) -> int {
        CFStringRef key = Utf8(("k" + std::to_string(i)).c_str());
        const void* value = CFDictionaryGetValue(dict, key);
        CFRelease(key);
        int32_t n = -1;
        return value != nullptr && CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &n) ? n : -1;
    };
    for (int i : {0, 1, kKeys / 2, kKeys - 1}) EXPECT_EQ(i, number(i));
    // The keys end at k199999.
    EXPECT_EQ(-1, number(kKeys));

    int32_t seven = 7;
    CFNumberRef replacement = CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &seven);
    CFStringRef key5 = Utf8("k5");
    CFStringRef key3 = Utf8("k3");
    CFDictionarySetValue(dict, key5, replacement);  // replaces, adds nothing
    CFDictionaryRemoveValue(dict, key3);            // later keys move down
    // Removing an absent key changes nothing, so the count below drops by one, not two.
    CFDictionaryRemoveValue(dict, key3);
    EXPECT_EQ(kKeys - 1, CFDictionaryGetCount(dict));
    EXPECT_EQ(-1, number(3));
    EXPECT_EQ(7, number(5));
    // The neighbours of the removed key and the very last one: an index not updated after the
    // removal would miss them or give another key's value.
    for (int i : {2, 4, 6, kKeys - 1}) EXPECT_EQ(i, number(i));
    CFDictionarySetValue(dict, key3, replacement);  // back, at the end
    EXPECT_EQ(7, number(3));
    // One removed and one added again: back to 200000.
    EXPECT_EQ(kKeys, CFDictionaryGetCount(dict));
    CFRelease(key3);
    CFRelease(key5);
    CFRelease(replacement);
    CFRelease(dict);
}

// A list the writer produces must read back: one that did not would make the
// whole preference file "damaged" on its next read.
TEST(PropertyList, WhatIsWrittenReadsBackOrIsRefused) {
    // The Unix epoch in absolute time, a negative number. Adding Unix seconds to it gives the
    // instants of the rows, which sit on the first and last writable second and one second beyond
    // each.
    const double unixEpoch = -kCFAbsoluteTimeIntervalSince1970;
    struct Row {
        const char* what;
        CFAbsoluteTime at;
        bool writable;
    } rows[] = {
        {"the epoch of the format", 0, true},
        {"year 1", unixEpoch - 62135596800.0, true},
        {"year 9999", unixEpoch + 253402300799.0, true},
        {"year 10000", unixEpoch + 253402300800.0, false},
        {"before year 1", unixEpoch - 62135596801.0, false},
        {"far beyond time", 1e300, false},
        {"not a number", std::nan(""), false},
    };
    for (const Row& row : rows) {
        // A date object is made for every row, NaN included; it is the writer that refuses it.
        CFDateRef date = CFDateCreate(kCFAllocatorDefault, row.at);
        CFDataRef data = CFPropertyListCreateData(kCFAllocatorDefault, date, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
        EXPECT_EQ(row.writable, data != nullptr) << row.what;
        if (data != nullptr) {
            CFPropertyListRef back = Parse(std::string(reinterpret_cast<const char*>(CFDataGetBytePtr(data)),
                                                       size_t(CFDataGetLength(data))));
            // Exact to the second at both ends of the range.
            EXPECT_TRUE(CFEqual(date, back)) << row.what;
            CFRelease(back);
        }
        // Null for the rows that cannot be written.
        CFRelease(data);
        CFRelease(date);
    }
}

// Only what XML 1.0 can hold is written as XML, so that every other reader
// takes the file: a value with another control character is refused there
// (the binary form holds it), and a carriage return goes as a reference.
TEST(PropertyList, XmlHoldsOnlyXmlText) {
    struct Row {
        const char* what;
        const char* text;
        // The markup characters come out as entities, tab and line feed as they are.
        const char* written;  // a piece of the XML, or null when it cannot be written
    } rows[] = {
        {"plain text", "a <b> & c", "<string>a &lt;b&gt; &amp; c</string>"},
        {"tab and line feed", "a\tb\nc", "<string>a\tb\nc</string>"},
        {"a carriage return", "a\r\nb", "<string>a&#13;\nb</string>"},
        {"U+0001", "a\x01", nullptr},
        {"U+001F", "\x1f", nullptr},
        {"U+FFFF", "a\xEF\xBF\xBF", nullptr},
        {"U+FFFD", "a\xEF\xBF\xBD", "<string>a\xEF\xBF\xBD</string>"},
    };
    for (const Row& row : rows) {
        CFStringRef text = CFStringCreateWithCString(kCFAllocatorDefault, row.text, kCFStringEncodingUTF8);
        ASSERT_NE(nullptr, text) << row.what;
        // Text is written both as a key and as a value, and the limits hold for both. The first
        // pass has the text only as a value; the second has it in both places.
        for (bool asKey : {false, true}) {
            const void* keys[] = {asKey ? static_cast<const void*>(text) : CFSTR("k")};
            const void* values[] = {text};
            CFDictionaryRef dict = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1,
                                                      &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
            CFDataRef xml = CFPropertyListCreateData(kCFAllocatorDefault, dict, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
            // One unwritable string makes the whole dictionary fail; nothing is dropped or
            // replaced to save the rest.
            EXPECT_EQ(row.written != nullptr, xml != nullptr) << row.what;
            if (xml != nullptr) {
                const std::string written(reinterpret_cast<const char*>(CFDataGetBytePtr(xml)), size_t(CFDataGetLength(xml)));
                if (!asKey) {
                    EXPECT_NE(written.find(row.written), std::string::npos) << row.what << written;
                }
                CFPropertyListRef back = Parse(written);
                // Finding the piece is not enough: the text must also read back the same,
                // including the carriage return.
                EXPECT_TRUE(back != nullptr && CFEqual(dict, back)) << row.what << written;
                if (back) CFRelease(back);
            }
            CFDataRef binary = CFPropertyListCreateData(kCFAllocatorDefault, dict, kCFPropertyListBinaryFormat_v1_0, 0, nullptr);
            EXPECT_NE(nullptr, binary) << row.what;
            if (xml) CFRelease(xml);
            if (binary) CFRelease(binary);
            CFRelease(dict);
        }
        CFRelease(text);
    }
    // References and CDATA read as XML reads them.
    CFPropertyListRef list = Parse("<plist version=\"1.0\"><array><string>&#x41;&#66;&apos;&quot;</string>"
                                   "<string><![CDATA[&#0; <raw>]]></string></array></plist>");
    ASSERT_NE(nullptr, list);
    // Hexadecimal 41 is "A" and decimal 66 is "B"; the other two are predefined entities.
    EXPECT_EQ("AB'\"", Text(static_cast<CFStringRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(list), 0))));
    // Inside CDATA "&#0;" is five plain characters, not a reference, so it is allowed here, though
    // the same reference in ordinary text is refused.
    EXPECT_EQ("&#0; <raw>", Text(static_cast<CFStringRef>(CFArrayGetValueAtIndex(static_cast<CFArrayRef>(list), 1))));
    CFRelease(list);
}

TEST(PropertyList, DamagedListsAreRefused) {
    // A list is refused whole: a key without a value, a value without a key, or a second root
    // fails it rather than being skipped. "12x" must not read as 12, and the twenty-digit integer
    // lies beyond 64 bits.
    const char* damaged[] = {
        "",
        "not xml at all",
        "<plist version=\"1.0\"><dict><key>a</key></dict></plist>",
        "<plist version=\"1.0\"><dict><string>no key</string></dict></plist>",
        "<plist version=\"1.0\"><integer>12x</integer></plist>",
        "<plist version=\"1.0\"><integer>99999999999999999999</integer></plist>",
        "<plist version=\"1.0\"><data>!!</data></plist>",
        "<plist version=\"1.0\"><unknown/></plist>",
        "<plist version=\"1.0\"><string>a</string><string>b</string></plist>",
        "<notplist><string>a</string></notplist>",
        "<plist version=\"1.0\"><dict><key>a</key><string>\xFF</string></dict></plist>",
        "<plist version=\"1.0\"><dict><key>a</key><string>cut",
        // Dates the writer could not write again.
        "<plist version=\"1.0\"><date>-026-12-19T02:00:00Z</date></plist>",
        "<plist version=\"1.0\"><date>0000-06-01T00:00:00Z</date></plist>",
        "<plist version=\"1.0\"><date>9999-12-31T23:59:60Z</date></plist>",
        // Text XML 1.0 cannot hold: a value cut at "&#0;" would be another value.
        "<plist version=\"1.0\"><string>ab&#0;cd</string></plist>",
        "<plist version=\"1.0\"><string>&#x0;</string></plist>",
        "<plist version=\"1.0\"><string>&#1;</string></plist>",
        "<plist version=\"1.0\"><string>&#xFFFE;</string></plist>",
        "<plist version=\"1.0\"><string>&#xD800;</string></plist>",
        "<plist version=\"1.0\"><string>a\x01b</string></plist>",
        "<plist version=\"1.0\"><dict><key>&#0;</key><string>a</string></dict></plist>",
        "<plist version=\"1.0\"><string>&nosuch;</string></plist>",
        "<plist version=\"1.0\"><string>a & b</string></plist>",
    };
    for (const char* xml : damaged) EXPECT_EQ(nullptr, Parse(xml)) << xml;

    // The tags balance, so only the depth of 5000 can be the reason to refuse. A reader that
    // recursed at each level without a limit could run out of stack.
    std::string deep = "<plist version=\"1.0\">";
    for (int i = 0; i < 5000; ++i) deep += "<array>";
    for (int i = 0; i < 5000; ++i) deep += "</array>";
    EXPECT_EQ(nullptr, Parse(deep + "</plist>"));
}

// Damaged variants of a valid list: each either parses into something that
// writes out again, or is refused; none may crash or read out of bounds.
TEST(PropertyList, MutatedListsParseOrFailCleanly) {
    const std::string valid =
        "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>a</key><array><string>x&amp;y</string>"
        "<integer>12</integer><real>1.5</real><data>AAEC</data><date>2024-01-01T00:00:00Z</date><true/></array>"
        "<key>b</key><dict><key>c</key><false/></dict></dict></plist>";
    // A fixed seed makes every run try the same 3000 texts, so a failure can be repeated. The
    // arithmetic is unsigned and wraps at 32 bits.
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    // Markup, a NUL, a byte that is never valid in UTF-8, and letters of the tag names, so that
    // some edits come close to real tags.
    const char alphabet[] = "<>/&;=\"' \x00\xFFkeyplistdictarray";
    for (int round = 0; round < 3000; ++round) {
        std::string text = valid;
        const int edits = 1 + int(next() % 4);
        // Cutting at position 0 empties the text, and the next edit would then take a remainder by
        // zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = next() % text.size();
            switch (next() % 3) {
            // Leaves out the closing NUL of the literal but keeps the one inside it.
            case 0: text[at] = alphabet[next() % (sizeof alphabet - 1)]; break;
            // Removes one to eight bytes; near the end, erase stops at the last one.
            case 1: text.erase(at, 1 + next() % 8); break;
            default: text.resize(at); break;
            }
        }
        CFPropertyListRef list = Parse(text);
        // Refusal is a good outcome; only accepted lists go on.
        if (list == nullptr) continue;
        CFDataRef written = CFPropertyListCreateData(kCFAllocatorDefault, list, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
        // Whatever the reader accepts, the writer must be able to write.
        EXPECT_NE(nullptr, written) << text;
        CFRelease(written);
        CFRelease(list);
    }
}

}  // namespace
