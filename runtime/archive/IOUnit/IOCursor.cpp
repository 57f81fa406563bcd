/*
 * Turns a unit's positioned reads into sequential ones by keeping a position that successful reads
 * and seeks move. The unit has to outlive the cursor, since freeing the cursor leaves it alone.
 */
#include "runtime/archive/IOUnit/IOCursor.h"

#include "Win32/Files.h"
#include "runtime/Memory.h"

IOCursor* IOCursorCreate(IOUnit* unit) {
    if (unit == nullptr) return nullptr;
    auto* cursor = static_cast<IOCursor*>(MemoryAllocPlain(sizeof(IOCursor)));
    if (cursor == nullptr) return nullptr;
    cursor->unit = unit;
    cursor->position = 0;
    return cursor;
}

void IOCursorFree(IOCursor* cursor) { MemoryFreePlain(cursor); }

DWORD IOCursorRead(IOCursor* cursor, void* buffer, DWORD count) {
    if (cursor == nullptr || buffer == nullptr || count == 0) return 0;
    DWORD got = 0;
    // A failed read leaves the position alone and returns 0, just as a read that gives no bytes
    // does.
    if (!cursor->unit->Read(buffer, cursor->position, count, &got)) return 0;
    cursor->position += got;
    return got;
}

DWORD IOCursorReadAll(IOCursor* cursor, void* buffer, DWORD count) {
    DWORD total = 0;
    while (total < count) {
        // A null cursor or buffer also gives 0 here, which ends the loop.
        DWORD got = IOCursorRead(cursor, static_cast<BYTE*>(buffer) + total, count - total);
        if (got == 0) break;
        total += got;
    }
    return total;
}

DWORD IOCursorSeek(IOCursor* cursor, LONG distance, DWORD method) {
    if (cursor == nullptr) return 0;
    if (method == FILE_BEGIN) {
        cursor->position = DWORD(distance);
    } else if (method == FILE_CURRENT) {
        // A negative distance works through 32-bit wraparound: position 100 with distance -30
        // gives 70.
        cursor->position += DWORD(distance);
    } else if (method == FILE_END) {
        DWORD size = 0;
        // If the size cannot be read, the position stays where it was.
        if (cursor->unit->GetSize(&size)) cursor->position = size + DWORD(distance);
    }
    return cursor->position;
}

bool IOCursorGetSize(IOCursor* cursor, DWORD* size) {
    return cursor != nullptr && cursor->unit->GetSize(size);
}
