// The scalar types of the Win32-style interface that the runtime, the layer and
// the engine share. Widths are fixed; handles are values, not pointers.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t BOOL;  // non-zero is success
#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef int32_t INT;
typedef char CHAR;

typedef char* LPSTR;
typedef const char* LPCSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
typedef LONG* PLONG;

// A layer handle: slot index + 1 in the handle pool; 0 is no handle.
typedef uint32_t HANDLE;
typedef HANDLE HMODULE;
typedef HANDLE HWND;

// Records and callback types that several call families share.
typedef uintptr_t THREADID;  // a POSIX thread value; pointer-sized on this build

typedef struct SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef struct OVERLAPPED {
    uintptr_t Internal;
    uintptr_t InternalHigh;
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef DWORD (*LPTHREAD_START_ROUTINE)(LPVOID parameter);
