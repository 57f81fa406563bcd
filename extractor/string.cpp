#include "extractor/string.h"

#include <cerrno>
#include <cwchar>
#include <vector>

bool string_format(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = string_format_v(out, format, args);
    va_end(args);
    return ok;
}

bool string_format_v(std::string& out, const char* format, va_list args) {
    if (!format) return false;
    va_list measure;
    va_copy(measure, args);
    int length = vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (length < 0) return false;
    std::string text(static_cast<size_t>(length) + 1, '\0');
    if (vsnprintf(text.data(), text.size(), format, args) < 0) return false;
    text.resize(static_cast<size_t>(length));
    out = std::move(text);
    return true;
}

bool wstring_format(std::wstring& out, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = wstring_format_v(out, format, args);
    va_end(args);
    return ok;
}

bool wstring_format_v(std::wstring& out, const wchar_t* format, va_list args) {
    if (!format) return false;
    // vswprintf cannot measure, so the buffer grows until the text fits. It
    // leaves errno alone when the buffer is too small and sets it on a real
    // formatting error, which must not make the buffer grow.
    constexpr size_t kLimit = size_t(1) << 28;
    for (size_t size = 256; size <= kLimit; size *= 2) {
        std::vector<wchar_t> buffer(size);
        va_list attempt;
        va_copy(attempt, args);
        errno = 0;
        int length = vswprintf(buffer.data(), size, format, attempt);
        va_end(attempt);
        if (length >= 0 && static_cast<size_t>(length) < size) {
            out.assign(buffer.data(), static_cast<size_t>(length));
            return true;
        }
        if (errno != 0) return false;
    }
    return false;
}
