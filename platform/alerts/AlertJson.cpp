#include "platform/alerts/AlertJson.h"

#include <cstdio>

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
size_t Utf8SequenceLength(const std::string& text, size_t i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length;
    unsigned minimum;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) { length = 2; minimum = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { length = 3; minimum = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { length = 4; minimum = 0x10000; }
    else return 0;
    if (i + length > text.size()) return 0;
    unsigned code = c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    if (code < minimum || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

void AppendEscaped(std::string& out, unsigned char c) {
    switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
    }
    if (c < 0x20 || c == 0x7F) {
        char code[8];
        std::snprintf(code, sizeof code, "\\u%04x", c);
        out += code;
    } else {
        out += char(c);
    }
}

}  // namespace

std::string Utf8Repaired(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            out += "\xEF\xBF\xBD";  // U+FFFD
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

std::string JsonQuote(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        size_t length = Utf8SequenceLength(text, i);
        if (length == 0) {
            out += "\\ufffd";
            ++i;
        } else if (length == 1) {
            AppendEscaped(out, static_cast<unsigned char>(text[i++]));
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out + "\"";
}

std::string AlertJsonLine(const std::string& title, const std::string& message,
                          const std::vector<std::string>& buttons) {
    std::string line = "{\"title\":" + JsonQuote(title) + ",\"message\":" + JsonQuote(message) + ",\"buttons\":[";
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (i) line += ",";
        line += JsonQuote(buttons[i]);
    }
    return line + "]}\n";
}
