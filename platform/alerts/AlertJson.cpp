/*
 * Turns alert texts into valid UTF-8 and into one-line JSON. Both text functions walk the input by
 * decoded sequence: a valid one is kept together, while an undecodable byte is replaced and
 * skipped alone, so the walk advances and resumes at the next byte. AlertJsonLine builds its
 * record from quoted pieces, and escaped newlines keep each record on one line.
 */
#include "platform/alerts/AlertJson.h"

#include <cstdio>

#include "platform/common/Utf8.h"

namespace {

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
size_t Utf8SequenceLength(const std::string& text, size_t i) {
    uint32_t codePoint = 0;
    return platform_internal::Utf8Decode(text, i, &codePoint);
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
            // Three bytes replace one, so the result can outgrow the reserved size; the string
            // then reallocates.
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
            // Written as an ASCII escape, unlike the raw bytes that Utf8Repaired inserts.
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
