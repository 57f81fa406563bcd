// Private to the layer: the wait on a thread handle, which Events.cpp hands over.
#pragma once

#include "Win32/WinTypes.h"

struct HandleObject;

// Joins the thread without a time limit: 0 once it has ended, 258 or
// 0xFFFFFFFF for the join results that mean so.
DWORD WaitForThread(HANDLE handle, HandleObject* object);
