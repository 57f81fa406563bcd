#include "platform/alerts/Events.h"

// Nothing to show or drain on a terminal; the calls exist so start-up code
// can make them unconditionally.
void NSCursorUnhide() {}

void FlushEvents(EventMask, EventMask) {}
