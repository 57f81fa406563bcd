// Type and creator codes for files the layer creates.
#include <cctype>
#include <cstring>

#include "Win32/MacPaths.h"

namespace {

constexpr OSType kTypeTemp = FourCC("Temp");

// Up to four characters after the last ".", upper-cased, first one most significant.
constexpr UInt32 ExtensionKey(const char* text) {
    UInt32 key = 0;
    for (int i = 0; i < 4 && text[i]; ++i) key = (key << 8) | UInt8(text[i]);
    return key;
}

struct TypeRow {
    UInt32 extension;
    OSType creator;     // 0: any creator
    OSType type;
    OSType newCreator;  // 0: keep the creator
};

// Text files and logs open in the text editor; the game archives and the
// titles' text data keep the creator.
constexpr TypeRow kTypeRows[] = {
    {ExtensionKey("TXT"), 0, FourCC("TEXT"), FourCC("ttxt")},
    {ExtensionKey("LOG"), 0, FourCC("TEXT"), FourCC("ttxt")},
    {ExtensionKey("KVX"), 0, FourCC("KVXa"), 0},
    {ExtensionKey("CFG"), 0, FourCC("TEXT"), 0},
    {ExtensionKey("INI"), 0, FourCC("TEXT"), 0},
};

UInt32 KeyOfExtension(const char* extension) {
    char upper[5] = {0, 0, 0, 0, 0};
    for (int i = 0; i < 4 && extension[i]; ++i) {
        upper[i] = char(std::toupper(UInt8(extension[i])));
    }
    return ExtensionKey(upper);
}

}  // namespace

OSType FileTypeForName(LPCSTR path, OSType* creator) {
    if (!path) return kTypeTemp;
    const char* dot = std::strrchr(path, '.');
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    // A dot in a folder name is no extension.
    if (!dot || (slash && slash > dot) || (backslash && backslash > dot)) return kTypeTemp;
    UInt32 key = KeyOfExtension(dot + 1);
    OSType currentCreator = creator ? *creator : 0;
    for (const TypeRow& row : kTypeRows) {
        if (row.extension != key || (row.creator && row.creator != currentCreator)) continue;
        if (row.newCreator && creator) *creator = row.newCreator;
        return row.type;
    }
    return kTypeTemp;
}
