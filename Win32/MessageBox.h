// The Win32-style message box over the platform's standard alerts. Result
// codes and flags are the Win32 ones.
#pragma once

#include "Win32/WinTypes.h"

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

// Box types (bits 0x0F).
inline constexpr UINT MB_OK = 0x0;
inline constexpr UINT MB_OKCANCEL = 0x1;
inline constexpr UINT MB_ABORTRETRYIGNORE = 0x2;
inline constexpr UINT MB_YESNOCANCEL = 0x3;
inline constexpr UINT MB_YESNO = 0x4;
inline constexpr UINT MB_RETRYCANCEL = 0x5;
// Icons (bits 0xF0): 0x10 stop, 0x30 caution, anything else a note.
inline constexpr UINT MB_ICONSTOP = 0x10;
inline constexpr UINT MB_ICONQUESTION = 0x20;
inline constexpr UINT MB_ICONEXCLAMATION = 0x30;
inline constexpr UINT MB_ICONINFORMATION = 0x40;
// The second (types 2-5) or third (types 2 and 3) button is the default; 0x100 wins.
inline constexpr UINT MB_DEFBUTTON2 = 0x100;
inline constexpr UINT MB_DEFBUTTON3 = 0x200;
// The texts are UTF-8; without it they are Windows Latin-1 (code page 1252),
// or Shift-JIS (code page 932) where the region is Japanese.
inline constexpr UINT MB_UTF8 = 0x10000;

enum class MessageBoxLanguage { English, French, German, Japanese };

// The language of the button titles for a region code: 1, 11 and 91 French,
// 3 German, 14 Japanese, every other English.
MessageBoxLanguage MessageBoxLanguageForRegion(int32_t region);

// Shows caption as the alert's main message and text as its explanation (an
// absent or empty caption makes the text the main message), with the buttons
// of the box type in the system region's language, and returns the code of
// the button pressed. Line feeds stay line breaks. A type above 5 is fatal.
// From a thread other than the main one the box is handed to the main event
// loop; when the main thread runs no event loop for 250 ms meanwhile, the box
// is shown on the calling thread instead. The owner is ignored.
int MessageBox(HWND owner, LPCSTR text, LPCSTR caption, UINT type);
