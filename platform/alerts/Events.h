// Cursor and event-queue calls. A terminal program has neither a cursor to
// show nor an event queue to drain, so these do nothing on Linux.
#pragma once

#include <cstdint>

typedef uint16_t EventMask;

inline constexpr EventMask everyEvent = 0xFFFF;
inline constexpr EventMask keyDownMask = 0x0008;

// Makes the mouse cursor visible again.
void NSCursorUnhide();
// Discards pending events of the kinds in whichMask, up to one in stopMask.
void FlushEvents(EventMask whichMask, EventMask stopMask);
