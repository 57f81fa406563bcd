// Fuzz target: any bytes as a configuration text, then a few lookups.
#include <cstddef>
#include <cstdint>

#include "Engine/Source/Services/Profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0xFFFFFFFEu) return 0;
    HPROFILE profile = ProfileCreate();
    ProfileParseText(profile, reinterpret_cast<const char*>(data), static_cast<DWORD>(size));
    int32_t value = 0;
    ProfileReadInt(profile, "QuellorNet", "LANGID", &value, 0);
    ProfileGetString(profile, "", "", 0);
    ProfileGetString(profile, "s", "a", 2);
    // Parsing the same text again merges into the existing entries.
    ProfileParseText(profile, reinterpret_cast<const char*>(data), static_cast<DWORD>(size));
    ProfileReadInt(profile, "s", "a", &value, 1);
    ObjectRelease(profile);
    return 0;
}
