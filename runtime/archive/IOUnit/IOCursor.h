// Sequential access over a unit: a position that reads advance.
#pragma once

#include "Win32/WinTypes.h"
#include "runtime/archive/IOUnit/IOUnit.h"

struct IOCursor {
    IOUnit* unit;  // not owned: the cursor's creator releases it
    DWORD position;
};

IOCursor* IOCursorCreate(IOUnit* unit);
void IOCursorFree(IOCursor* cursor);
// Reads at the position and advances by the bytes read; returns them.
DWORD IOCursorRead(IOCursor* cursor, void* buffer, DWORD count);
// Reads again after a short read until count bytes came or a read gives none.
DWORD IOCursorReadAll(IOCursor* cursor, void* buffer, DWORD count);
// method: FILE_BEGIN 0, FILE_CURRENT 1, FILE_END 2. Returns the new position.
DWORD IOCursorSeek(IOCursor* cursor, LONG distance, DWORD method);
bool IOCursorGetSize(IOCursor* cursor, DWORD* size);
