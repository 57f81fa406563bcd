// Texts of alerts: the JSON line that the alert log gets, and UTF-8 repair.
#pragma once

#include <string>
#include <vector>

// The text with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD, so a toolkit never refuses or drops it.
std::string Utf8Repaired(const std::string& text);

// A JSON string literal of text: quotes, backslashes and control characters
// escaped, bytes that are not valid UTF-8 replaced by U+FFFD.
std::string JsonQuote(const std::string& text);

// {"title":...,"message":...,"buttons":[...]} and a newline.
std::string AlertJsonLine(const std::string& title, const std::string& message,
                          const std::vector<std::string>& buttons);
