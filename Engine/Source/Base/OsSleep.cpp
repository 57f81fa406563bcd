// Sleeping through the layer.
#include "Engine/Source/Base/OsSleep.h"

#include "Win32/Time.h"

void SleepMilliseconds(uint32_t milliseconds) { Sleep(milliseconds); }
