// Fuzz target: a DCL implode stream exploded into an output room taken from
// the input's first two bytes, in memory and through the callback interface
// with the input handed over in small pieces.
#include <algorithm>
#include <cstdint>

#include "fuzz/support/DecoderCheck.h"
#include "fuzz/support/FuzzSandbox.h"
#include "runtime/archive/decompress/Compression.h"

namespace {

struct Pieces {
    const uint8_t* data;
    size_t left;
    size_t piece;
};

DWORD ReadPiece(void* context, const BYTE** data) {
    Pieces* pieces = static_cast<Pieces*>(context);
    size_t n = std::min(pieces->left, pieces->piece);
    *data = pieces->data;
    pieces->data += n;
    pieces->left -= n;
    return DWORD(n);
}

BOOL TakeOutput(void* context, const BYTE*, DWORD size) {
    DWORD* budget = static_cast<DWORD*>(context);
    if (size > *budget) return FALSE;
    *budget -= size;
    return TRUE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size);
    fuzz::DecoderOutput output(input.TakeLE16());
    size_t piece = input.TakeByte() % 16 + 1;
    ExplodeBuffer(output.bytes.get(), &output.length, input.Rest(), DWORD(input.RestSize()));
    output.CheckProduced("ExplodeBuffer");
    Pieces pieces = {input.Rest(), input.RestSize(), piece};
    DWORD budget = output.room;
    Explode(ReadPiece, &pieces, TakeOutput, &budget);
    return 0;
}
