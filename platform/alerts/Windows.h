// Windows of the process. The only windows a program of this layer has are
// its alerts, so the front window is the alert being presented, if any.
#pragma once

#include "platform/common/MacTypes.h"

typedef struct OpaqueWindowPtr* WindowRef;

// The alert window presented now, or null.
WindowRef FrontWindow();

// Sets whether the window is drawn highlighted (active); new windows are.
void HiliteWindow(WindowRef window, Boolean hilite);
Boolean IsWindowHilited(WindowRef window);

// For the presenter: the window of an alert while it is up. Opening makes it
// the front window; closing frees it.
WindowRef AlertWindowOpen();
void AlertWindowClose(WindowRef window);
