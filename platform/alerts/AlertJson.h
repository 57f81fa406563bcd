// The JSON line that the alert log gets for one alert.
#pragma once

#include <string>
#include <vector>

// A JSON string literal of text: quotes, backslashes and control characters
// escaped, bytes that are not valid UTF-8 replaced by U+FFFD.
std::string JsonQuote(const std::string& text);

// {"title":...,"message":...,"buttons":[...]} and a newline.
std::string AlertJsonLine(const std::string& title, const std::string& message,
                          const std::vector<std::string>& buttons);
