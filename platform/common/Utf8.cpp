/*
 * Decodes one sequence at a time: the lead byte gives the length and smallest allowed value, and
 * the finished value is checked against them.
 */
#include "platform/common/Utf8.h"

namespace platform_internal {

size_t Utf8Decode(const std::string& text, size_t i, uint32_t* codePoint) {
    if (i >= text.size()) return 0;
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; minimum = 0x80; }
    else if (lead >= 0xE0 && lead <= 0xEF) { length = 3; minimum = 0x800; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; minimum = 0x10000; }
    else return 0;
    if (text.size() - i < length) return 0;
    // Keeps the lead's payload bits: for length 3 the mask is 0x0F, so E2 82 AC gives 0x2, 0x82,
    // then 0x20AC.
    uint32_t value = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        value = value << 6 | (next & 0x3F);
    }
    // E0 80 80 ends here: its value 0 is below 0x800.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *codePoint = value;
    return length;
}

}  // namespace platform_internal
