// The running application's module path, asked for once and cached.
#include "Engine/Source/Base/OsModule.h"

#include <cstring>

#include "Engine/Source/Base/OsPath.h"
#include "Win32/Modules.h"
#include "runtime/Error.h"

namespace {

// Filled on first use on the main thread, before other threads exist.
char gModulePath[MODULE_PATH_SIZE];

void FillCache() {
    char path[MODULE_PATH_SIZE];
    DWORD length = GetModuleFileName(GetModuleHandle(nullptr), path, sizeof(path));
    if (length == 0 || length >= sizeof(path)) return;  // asked again next time
    std::memcpy(gModulePath, path, length + 1);
}

}  // namespace

void GetModulePathCached(char* buffer, size_t size) {
    if (!buffer || size == 0) {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return;
    }
    if (gModulePath[0] == '\0') FillCache();
    size_t length = std::strlen(gModulePath);
    if (length > size - 1) length = size - 1;
    std::memcpy(buffer, gModulePath, length);
    buffer[length] = '\0';
}

void GetAppFolder(char* buffer, size_t size) {
    if (!buffer || size == 0) {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return;
    }
    GetModulePathCached(buffer, size);
    PathRemoveFileName(buffer);
}
