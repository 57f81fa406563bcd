// Shared by the decoder targets: an output buffer of exactly the room asked
// for, so that AddressSanitizer sees any byte written past it, and the check
// that a decoder never reports more output than it had room for.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "Win32/WinTypes.h"

namespace fuzz {

struct DecoderOutput {
    explicit DecoderOutput(DWORD room) : bytes(new uint8_t[room ? room : 1]), room(room), length(room) {}
    // Aborts (a finding) when the decoder claims output beyond its room.
    void CheckProduced(const char* decoder) const {
        if (length <= room) return;
        std::fprintf(stderr, "%s reported %u bytes produced with room for %u\n", decoder, length, room);
        std::abort();
    }
    std::unique_ptr<uint8_t[]> bytes;
    DWORD room;
    DWORD length;  // the room on entry, what was produced on return
};

}  // namespace fuzz
