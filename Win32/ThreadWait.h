// Private to the layer: the wait on a thread handle, which Events.cpp hands
// over, and the wait result that a failed POSIX wait or join stands for.
#pragma once

#include "Win32/WinTypes.h"

struct HandleObject;

// Joins the thread without a time limit: 0 once it has ended, 258 or
// 0xFFFFFFFF for the join results that mean so.
DWORD WaitForThread(HandleObject* object);

// The wait result of a POSIX error: 258 for ETIMEDOUT or EBUSY, 0 for
// EDEADLK, 0xFFFFFFFF for anything else.
DWORD WaitResultForError(int error);
