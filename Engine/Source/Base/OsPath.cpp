// Path tests and path cutting over the layer's path forms.
#include "Engine/Source/Base/OsPath.h"

#include <cstring>

#include "Win32/Files.h"
#include "Win32/Paths.h"
#include "runtime/Error.h"

namespace {

DWORD AttributesOf(const char* path) {
    if (!path) {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (!*path) return INVALID_FILE_ATTRIBUTES;
    return GetFileAttributes(path);
}

// "\\server\share\": the position after the backslash that ends the share
// name, or the whole length when there is none.
size_t ServerRootLength(const char* path, size_t length) {
    const char* server = path + 2;
    const char* share = std::strchr(server, '\\');
    if (!share) return length;
    const char* end = std::strchr(share + 1, '\\');
    return end ? size_t(end - path) + 1 : length;
}

size_t RootLength(const char* path) {
    size_t length = std::strlen(path);
    if (length >= 2 && path[1] == ':') return length >= 3 && path[2] == '\\' ? 3 : 2;
    if (length >= 2 && path[0] == '\\' && path[1] == '\\') return ServerRootLength(path, length);
    return 0;
}

}  // namespace

bool PathIsFile(const char* path) {
    DWORD attributes = AttributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathIsDirectory(const char* path) {
    DWORD attributes = AttributesOf(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

size_t PathSplitIndex(const char* path) {
    if (!path) {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return 0;
    }
    // A token led by a backslash is cut after its separator; the form test has
    // checked the rest of the token, "}" included. A slash-led one is cut below.
    if (IsMacPathForm(path) && path[0] == '\\') return MACPATH_TOKEN_LENGTH;
    if (const char* slash = std::strrchr(path, '/')) return size_t(slash - path);
    return RootLength(path);
}

void PathRemoveFileName(char* path) {
    if (!path) {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return;
    }
    const char* slash = std::strrchr(path, '/');
    const char* backslash = std::strrchr(path, '\\');
    const char* separator = slash > backslash ? slash : backslash;
    if (!separator) return;
    size_t position = size_t(separator - path);
    size_t root = PathSplitIndex(path);
    path[position < root ? root : position + 1] = '\0';
}
