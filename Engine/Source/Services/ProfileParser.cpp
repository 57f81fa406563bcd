// The one-pass parser of configuration texts. Names and values are cut out of
// the pool copy of the text by overwriting their terminating characters.
#include <cstring>

#include "Engine/Source/Services/ProfileObject.h"

namespace {

enum class ParseState { LineStart, SkipLine, SectionName, AfterSection, Key, Value };

bool IsLineBreak(char c) { return c == '\r' || c == '\n'; }

// strchr without measuring the rest of the string first, which checking
// builds do on every call and which made long comma lists quadratic.
char* FindChar(char* s, char c) {
    for (; *s != '\0'; ++s) {
        if (*s == c) return s;
    }
    return nullptr;
}

// The item that starts at *cursor; afterwards *cursor is where the next one
// starts, or null when the text is used up.
char* NextItem(char** cursor) {
    char* item = *cursor;
    char quote = *item == '"' ? '"' : '\0';
    if (quote) ++item;
    char* end = FindChar(item, quote ? '"' : ',');
    if (end == nullptr) {
        *cursor = nullptr;
        return item;
    }
    *end = '\0';
    char* next = end + 1;
    if (quote && *next == ',') ++next;  // the comma that follows a closing quote
    *cursor = *next != '\0' ? next : nullptr;
    return item;
}

struct Parser {
    CProfile* profile;
    ProfilePoolBlock* block;
    const char* section = nullptr;          // current section name
    const char* lastComplete = nullptr;     // last header closed by "]"
    const char* resolvedName = nullptr;     // the name sectionEntry belongs to
    ProfileSectionEntry* sectionEntry = nullptr;

    void AddValueText(const char* key, char* value) {
        if (section == nullptr || *value == '\0') return;
        if (resolvedName != section) {
            sectionEntry = profile->SectionFor(ProfileName(section), block);
            resolvedName = section;
        }
        ProfileAppendItems(profile->KeyFor(sectionEntry, ProfileName(key), block), value, block);
    }
};

}  // namespace

void ProfileAppendItems(ProfileKeyEntry* key, char* value, ProfilePoolBlock* block) {
    for (char* cursor = value; cursor != nullptr;) {
        char* item = NextItem(&cursor);
        key->AppendValue(ProfileStringPool::Share(block, item));
    }
}

void ProfileParse(CProfile* profile, const char* text, DWORD length) {
    const void* nul = std::memchr(text, '\0', length);
    if (nul != nullptr) length = static_cast<DWORD>(static_cast<const char*>(nul) - text);
    ProfilePoolBlock* block = profile->pool.AppendText(text, length);
    char* copy = block->Data();

    Parser parser{profile, block};
    DWORD p = 0;
    if (length >= 3 && std::memcmp(copy, "\xEF\xBB\xBF", 3) == 0) p = 3;

    ParseState state = ParseState::LineStart;
    char* key = nullptr;
    char* value = nullptr;
    for (; p < length; ++p) {
        char c = copy[p];
        switch (state) {
        case ParseState::LineStart:
            if (IsLineBreak(c)) break;
            if (c == '/' && copy[p + 1] == '/') {
                state = ParseState::SkipLine;
            } else if (c == '[') {
                parser.section = copy + p + 1;
                state = ParseState::SectionName;
            } else {
                key = copy + p;
                state = ParseState::Key;
            }
            break;
        case ParseState::SkipLine:
        case ParseState::AfterSection:
            if (IsLineBreak(c)) state = ParseState::LineStart;
            break;
        case ParseState::SectionName:
            if (IsLineBreak(c)) {
                parser.section = parser.lastComplete;  // an unterminated header is ignored
                state = ParseState::LineStart;
            } else if (c == ']') {
                copy[p] = '\0';
                parser.lastComplete = parser.section;
                state = ParseState::AfterSection;
            }
            break;
        case ParseState::Key:
            if (IsLineBreak(c)) {
                state = ParseState::LineStart;  // a line without "=" is ignored
            } else if (c == '=') {
                copy[p] = '\0';
                value = copy + p + 1;
                state = ParseState::Value;
            }
            break;
        case ParseState::Value:
            if (IsLineBreak(c)) {
                copy[p] = '\0';
                parser.AddValueText(key, value);
                state = ParseState::LineStart;
            }
            break;
        }
    }
    // The copy ends in a NUL, so a last line without a break is complete too.
    if (state == ParseState::Value) parser.AddValueText(key, value);
}
