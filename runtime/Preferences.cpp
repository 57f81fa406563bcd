/*
 * Reads and writes string and 32-bit number preferences through CFPreferences. Each public call
 * first rejects missing names, then a PreferenceAddress turns key name, value name and flags into
 * an application id and a preference key, whose strings it holds until the call is done. Reads
 * accept only a stored value of the asked type; writes go through Store, and PrefCommit then
 * synchronizes the application's preferences. A missing argument sets the library's last-error
 * word, while the other failures here just return FALSE.
 */
#include "runtime/Preferences.h"

#include "platform/preferences/Preferences.h"
#include "runtime/Error.h"
#include "runtime/String.h"

namespace {

constexpr DWORD kIdSize = 1024;

// The platform strings of one mapped (application id, preference key) pair,
// released when the call is done.
class PreferenceAddress {
public:
    PreferenceAddress(const char* keyName, const char* valueName, DWORD flags) {
        char joined[kIdSize];
        StringFormat(joined, kIdSize, "%s/%s", keyName, valueName);
        // Done before the split, so a backslash in either name separates just as a slash does.
        for (char* p = joined; *p != '\0'; ++p) {
            if (*p == '\\') *p = '/';
        }
        char* slash = StringFindChar(joined, '/');  // always there: the join put one in
        const char* key = "";
        // The cut is at the first slash, not at the join: "A\B" with "C" becomes "A/B/C", which
        // gives the application part "A" and the key "B/C".
        if (slash != nullptr) {
            *slash = '\0';
            key = slash + 1;
        }
        const char* prefix = (flags & PREF_FLAG_SERVICE) ? "net.quellor" : "com.vantrell";
        char application[kIdSize];
        // A key name that starts with a separator leaves the first part empty; the id is then the
        // prefix alone, without a trailing dot.
        StringFormat(application, kIdSize, "%s%s%s", prefix, joined[0] != '\0' ? "." : "", joined);
        application_ = CFStringCreateWithCString(kCFAllocatorDefault, application, kCFStringEncodingUTF8);
        key_ = CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
    }
    ~PreferenceAddress() {
        CFRelease(application_);
        CFRelease(key_);
    }
    // A copy would release the same two strings a second time.
    PreferenceAddress(const PreferenceAddress&) = delete;
    PreferenceAddress& operator=(const PreferenceAddress&) = delete;

    // False when a name was not valid UTF-8 and so addresses nothing.
    bool Valid() const { return application_ != nullptr && key_ != nullptr; }
    CFStringRef Application() const { return application_; }
    CFStringRef Key() const { return key_; }

private:
    CFStringRef application_ = nullptr;
    CFStringRef key_ = nullptr;
};

bool NamesGiven(const char* keyName, const char* valueName) {
    if (keyName == nullptr || valueName == nullptr || keyName[0] == '\0' || valueName[0] == '\0') {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return false;
    }
    return true;
}

// The longest prefix of whole UTF-8 characters that fits, NUL-terminated.
void CopyCut(CFStringRef text, char* buffer, DWORD bufferSize) {
    CFIndex used = 0;
    // One byte is kept back for the terminator, so bufferSize must be at least 1. With "aé" (3
    // bytes) and a buffer of 3, two bytes are on offer, "é" does not fit behind "a", and the
    // result is "a".
    CFStringGetBytes(text, CFRangeMake(0, CFStringGetLength(text)), kCFStringEncodingUTF8, '?', 0,
                     reinterpret_cast<UInt8*>(buffer), CFIndex(bufferSize) - 1, &used);
    buffer[used] = '\0';
}

// Takes over the caller's reference to value and releases it on every path. A null value means
// that its creation failed, for example on text that is not UTF-8.
BOOL Store(const char* keyName, const char* valueName, DWORD flags, CFPropertyListRef value) {
    if (value == nullptr) return FALSE;
    const PreferenceAddress address(keyName, valueName, flags);
    if (address.Valid()) CFPreferencesSetAppValue(address.Key(), value, address.Application());
    CFRelease(value);
    return address.Valid() ? TRUE : FALSE;
}

}  // namespace

BOOL PrefReadString(const char* keyName, const char* valueName, DWORD flags, char* buffer, DWORD bufferSize) {
    if (!NamesGiven(keyName, valueName)) return FALSE;
    if (buffer == nullptr || bufferSize == 0) {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return FALSE;
    }
    const PreferenceAddress address(keyName, valueName, flags);
    if (!address.Valid()) return FALSE;
    CFPropertyListRef value = CFPreferencesCopyAppValue(address.Key(), address.Application());
    if (value == nullptr) return FALSE;
    const bool isText = CFGetTypeID(value) == CFStringGetTypeID();
    if (isText) {
        CFStringRef text = static_cast<CFStringRef>(value);
        // Fails when the text and its terminator do not fit; the cut copy then starts over from
        // the beginning of the buffer, and the call still returns TRUE.
        if (!CFStringGetCString(text, buffer, CFIndex(bufferSize), kCFStringEncodingUTF8)) {
            CopyCut(text, buffer, bufferSize);
        }
    }
    CFRelease(value);
    return isText ? TRUE : FALSE;
}

BOOL PrefReadNumber(const char* keyName, const char* valueName, DWORD flags, int32_t* value) {
    if (!NamesGiven(keyName, valueName)) return FALSE;
    if (value == nullptr) {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return FALSE;
    }
    const PreferenceAddress address(keyName, valueName, flags);
    if (!address.Valid()) return FALSE;
    CFPropertyListRef stored = CFPreferencesCopyAppValue(address.Key(), address.Application());
    if (stored == nullptr) return FALSE;
    BOOL exact = FALSE;
    if (CFGetTypeID(stored) == CFNumberGetTypeID()) {
        // FALSE when the stored number does not convert exactly to 32 bits, so a caller may use
        // *value only after TRUE.
        exact = CFNumberGetValue(static_cast<CFNumberRef>(stored), kCFNumberSInt32Type, value) ? TRUE : FALSE;
    }
    CFRelease(stored);
    return exact;
}

BOOL PrefWriteString(const char* keyName, const char* valueName, DWORD flags, const char* text) {
    if (!NamesGiven(keyName, valueName)) return FALSE;
    if (text == nullptr) {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return FALSE;
    }
    return Store(keyName, valueName, flags, CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8));
}

BOOL PrefWriteNumber(const char* keyName, const char* valueName, DWORD flags, int32_t value) {
    if (!NamesGiven(keyName, valueName)) return FALSE;
    return Store(keyName, valueName, flags, CFNumberCreate(kCFAllocatorDefault, kCFNumberSInt32Type, &value));
}

// The value name must be given but does not narrow the commit: the whole application id is
// synchronized.
BOOL PrefCommit(const char* keyName, const char* valueName, DWORD flags) {
    if (!NamesGiven(keyName, valueName)) return FALSE;
    const PreferenceAddress address(keyName, valueName, flags);
    return address.Valid() && CFPreferencesAppSynchronize(address.Application()) ? TRUE : FALSE;
}
