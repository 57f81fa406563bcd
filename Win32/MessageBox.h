// The Win32-style message box. Result codes are the Win32 ones (1 is IDOK).
#pragma once

#include "Win32/WinTypes.h"

inline constexpr int IDOK = 1;
inline constexpr UINT MB_ICONSTOP = 0x10;
inline constexpr UINT MB_ICONEXCLAMATION = 0x30;

// Shows caption as the alert's main message and text as its explanation; an
// absent or empty caption makes the text the main message. The owner is ignored.
int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
