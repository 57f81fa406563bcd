// Fuzz target: an adaptive Huffman stream (type byte first) decoded into an
// output room taken from the input's first two bytes.
#include <cstdint>

#include "fuzz/support/DecoderCheck.h"
#include "fuzz/support/FuzzSandbox.h"
#include "runtime/archive/decompress/Huffman.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size);
    fuzz::DecoderOutput output(input.TakeLE16());
    HuffmanDecompress(output.bytes.get(), &output.length, input.Rest(), DWORD(input.RestSize()), "fuzz");
    output.CheckProduced("HuffmanDecompress");
    return 0;
}
