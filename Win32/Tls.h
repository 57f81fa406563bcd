// Thread-local storage: 64 slots, each a POSIX thread-specific key.
#pragma once

#include "Win32/WinTypes.h"

inline constexpr DWORD TLS_SLOT_COUNT = 64;
inline constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFF;

// The first free slot, or 0xFFFFFFFF when its key cannot be made; with every
// slot in use it is fatal.
DWORD TlsAlloc();
// An index outside the table or not in use gives FALSE with last error 87.
BOOL TlsSetValue(DWORD index, LPVOID value);
LPVOID TlsGetValue(DWORD index);
BOOL TlsFree(DWORD index);
