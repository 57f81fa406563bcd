/*
 * Computes array capacities by rounding a requested total up to a multiple of a granularity.
 */
#include "Engine/Source/Base/GrowableArray.h"

namespace {

constexpr DWORD kSmallTotal = 20;
constexpr DWORD kLargeGranularity = 21;

DWORD LargestPowerOfTwoNotAbove(DWORD value) {
    DWORD power = 1;
    while (power <= value / 2) power *= 2;
    return power;
}

DWORD RoundUpTo(DWORD value, DWORD multiple) {
    // The sum is formed in 64 bits so that it cannot wrap before the range check.
    uint64_t rounded = (uint64_t{value} + multiple - 1) / multiple * multiple;
    if (rounded > 0xFFFFFFFFu) FatalError("array of %u elements", value);
    return static_cast<DWORD>(rounded);
}

}  // namespace

DWORD GrowableArrayRoundCapacity(DWORD needed, DWORD* granularity) {
    if (needed == 0) return 0;
    if (*granularity == 0 && needed > kSmallTotal) *granularity = kLargeGranularity;
    if (*granularity != 0) return RoundUpTo(needed, *granularity);
    // A total of 13 rounds to a multiple of 8, giving 16.
    return RoundUpTo(needed, LargestPowerOfTwoNotAbove(needed));
}
