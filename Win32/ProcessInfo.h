// The running process's identity, asked for once and kept.
#pragma once

#include "Win32/WinTypes.h"
#include "platform/process/Processes.h"

// Every output is optional. The first successful call fills the cache; an
// error of the Process Manager is returned and the next call asks again.
OSErr ProcessInfoGet(StringPtr name, FSSpec* bundleSpec, OSType* signature,
                     ProcessSerialNumber* serialNumber);
