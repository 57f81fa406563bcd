// How the tools' library functions fail: a message for the user in *error
// (when the caller wants one) and false.
#pragma once

#include <string>

inline bool FailWithMessage(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}
