// Decoding UTF-8, the same strict way in every service: a sequence counts only
// when it is the shortest form of a scalar value (no overlong forms, no
// surrogates, nothing above U+10FFFF) and is complete.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform_internal {

// The length (1 to 4) of the well-formed sequence at text[i], its scalar value
// in *codePoint; 0 when there is none there (i at or past the end included).
size_t Utf8Decode(const std::string& text, size_t i, uint32_t* codePoint);

}  // namespace platform_internal
