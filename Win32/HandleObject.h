// Private to the layer: the object behind a handle and the helpers that the
// call families share.
#pragma once

#include <pthread.h>

#include "Win32/Handles.h"
#include "Win32/LastError.h"
#include "Win32/WinTypes.h"
#include "platform/files/Files.h"
#include "platform/process/Processes.h"
#include "runtime/Memory.h"

struct FileObject {
    int16_t refNum;     // File Manager fork reference
    FSSpec spec;        // the opened item (after alias resolution)
    BYTE forWriting;    // opened with GENERIC_WRITE
    BYTE resourceFork;  // the resource fork, not the data fork
};

struct ModuleObject {
    ProcessSerialNumber serialNumber;
    THREADID creator;  // the thread that made the handle
    MOVABLE pathText;  // NUL-terminated directory-token path; may be null
};

struct EventObject {
    MOVABLE name;  // copy of the creation name; stored only
    BYTE manualReset;
    pthread_mutex_t mutex;
    pthread_cond_t condition;
};

struct ThreadObject {
    pthread_t thread;
    BYTE running;      // the start function has not returned yet
    BYTE owned;        // made by CreateThread, so ours to join or detach
    BYTE joinClaimed;  // a waiter joins it, or CloseHandle detached it
    int minPriority;
    int maxPriority;
    int normalPriority;  // taken when the handle was made
};

struct HandleObject {
    DWORD kind;
    BYTE closing;
    BYTE signalled;
    int32_t refCount;  // changed only atomically
    union {
        FileObject file;
        ModuleObject module;
        EventObject event;
        ThreadObject thread;
    };
};

// The object of handle if it is of kind, else null.
HandleObject* HandleLookupKind(HANDLE handle, DWORD kind);

// A reference held for the length of one call (HandleAcquire, HandleDrop):
// a wait or a set stays safe while another thread closes the handle.
class HandleUse {
public:
    explicit HandleUse(HANDLE handle) : handle_(handle), object_(HandleAcquire(handle)) {}
    ~HandleUse() {
        if (object_) HandleDrop(handle_);
    }
    HandleUse(const HandleUse&) = delete;
    HandleUse& operator=(const HandleUse&) = delete;
    // The object if it is of kind, else null.
    HandleObject* Of(DWORD kind) const { return object_ && object_->kind == kind ? object_ : nullptr; }
    HandleObject* get() const { return object_; }

private:
    HANDLE handle_;
    HandleObject* object_;
};

// Teardown of each kind's resources, called by CloseHandle before the slot goes.
void EventTeardown(HandleObject* object);
BOOL FileTeardown(HandleObject* object);
void ModuleTeardown(HandleObject* object);
void ThreadTeardown(HANDLE handle, HandleObject* object);

// The running application's module handle, or 0 before start-up.
HMODULE ModuleCurrent();
// A module's path text (null when it has none); a handle that is no module
// means the running application.
const char* ModulePathText(HMODULE module);


