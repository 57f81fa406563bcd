// Module handles and the module table; the running application is the one
// module of this system.
#include "Win32/Modules.h"

#include <cstring>

#include "Win32/HandleObject.h"
#include "Win32/Handles.h"
#include "Win32/LastError.h"
#include "Win32/LayerSteps.h"
#include "Win32/MacPaths.h"
#include "Win32/ProcessInfo.h"
#include "Win32/Threads.h"
#include "runtime/Error.h"

namespace {

// Start-up makes one pool object for the application, stores its path text in a movable block and
// enters its handle in gModules and gCurrentModule. The queries turn a handle back into its object
// through the pool and read that text. Shutdown takes the handle out of both places before closing
// it. The last-error key brackets all this: it is made first and deleted last.
constexpr DWORD kModuleTableSize = 64;
constexpr DWORD kModulePathSize = 260;

// Changed only by start-up and shutdown, on the thread that runs them.
HMODULE gModules[kModuleTableSize];
DWORD gModuleCount = 0;
HMODULE gCurrentModule = 0;

// The caller owns the block. The copy includes the NUL, and the result is null when the allocation
// fails.
MOVABLE CopyToMovable(const char* text) {
    size_t length = std::strlen(text);
    MOVABLE block = MovableAlloc(DWORD(length + 1));
    if (block) std::memcpy(*block, text, length + 1);
    return block;
}

// The bundle's token path: its parent folder's token and the bundle's name.
MOVABLE ApplicationPathText(ProcessSerialNumber* serialNumber) {
    FSSpec bundle;
    if (ProcessInfoGet(nullptr, &bundle, nullptr, serialNumber) != noErr) return nullptr;
    char path[kModulePathSize];
    if (!MacPathRegister(path, sizeof(path), bundle.name, bundle.vRefNum, bundle.parID)) {
        return nullptr;
    }
    return CopyToMovable(path);
}

// Zero, a closed handle or one of another kind falls back to the running application; the result
// is null only when that has no object either.
HandleObject* ModuleObjectOf(HMODULE module) {
    HandleObject* object = HandleLookupKind(module, HANDLE_KIND_MODULE);
    return object ? object : HandleLookupKind(gCurrentModule, HANDLE_KIND_MODULE);
}

}  // namespace

HMODULE ModuleCurrent() { return gCurrentModule; }

const char* ModulePathText(HMODULE module) {
    HandleObject* object = ModuleObjectOf(module);
    if (!object || !object->module.pathText) return nullptr;
    // The pointer leads into the module's own block, not to a copy, so it must not be used after
    // the module is torn down.
    return static_cast<const char*>(*object->module.pathText);
}

DWORD GetModuleFileName(HMODULE module, LPSTR buffer, DWORD size) {
    const char* text = ModulePathText(module);
    if (!text) {
        SetLastError(ERROR_INVALID_HANDLE);
        return 0;
    }
    size_t length = std::strlen(text);
    // size counts the NUL but the result does not: a 10-character text needs size 11 and returns
    // 10. Nothing is written when it does not fit.
    if (!buffer || length + 1 > size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::memcpy(buffer, text, length + 1);
    return DWORD(length);
}

HMODULE GetModuleHandle(LPCSTR name) {
    if (!name) return gCurrentModule;
    for (DWORD i = 0; i < gModuleCount; ++i) {
        HandleObject* object = HandleLookupKind(gModules[i], HANDLE_KIND_MODULE);
        if (object && object->module.pathText &&
            std::strcmp(static_cast<const char*>(*object->module.pathText), name) == 0) {
            // No reference is added, so a CloseHandle by the caller would drop the table's own.
            return gModules[i];
        }
    }
    return 0;
}

void ModuleTeardown(HandleObject* object) {
    MovableFree(object->module.pathText);
    object->module.pathText = nullptr;
}

void ModuleTableStartup() {
    LastErrorStartup();
    if (gCurrentModule) return;
    HMODULE handle = HandleAlloc();
    HandleObject* object = HandleLookup(handle);
    object->kind = HANDLE_KIND_MODULE;
    object->module.creator = GetCurrentThreadId();
    // A null text does not stop start-up: the module exists, but GetModuleFileName then fails and
    // no name matches it.
    object->module.pathText = ApplicationPathText(&object->module.serialNumber);
    gModules[gModuleCount++] = handle;
    gCurrentModule = handle;
}

void ModuleTableShutdown() {
    if (gCurrentModule) {
        DWORD i = 0;
        while (i < gModuleCount && gModules[i] != gCurrentModule) ++i;
        if (i == gModuleCount) FatalError("couldn't find instance");
        // The last entry fills the gap, so order is not kept. With one entry it is copied onto
        // itself and the count becomes 0.
        gModules[i] = gModules[--gModuleCount];
        HMODULE handle = gCurrentModule;
        // Cleared before the close, so lookups stop falling back to a handle being torn down and a
        // second shutdown skips this block.
        gCurrentModule = 0;
        CloseHandle(handle);
    }
    // Comes after CloseHandle, which may set the last error and would otherwise create the key
    // anew.
    LastErrorShutdown();
}
