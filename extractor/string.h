// printf-style formatting into growing strings.
#pragma once

#include <cstdarg>
#include <string>

// False, with `out` unchanged, when `format` is null or formatting fails.
bool string_format(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool string_format_v(std::string& out, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
bool wstring_format(std::wstring& out, const wchar_t* format, ...);
// Doubles a 256-character buffer until the text fits; 2^28 characters or more fail.
bool wstring_format_v(std::wstring& out, const wchar_t* format, va_list args);
