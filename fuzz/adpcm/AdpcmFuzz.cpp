// Fuzz target: an ADPCM unit of one or two channels (the input's first byte
// chooses) decoded into an output room taken from the next two bytes.
#include <cstdint>

#include "fuzz/support/DecoderCheck.h"
#include "fuzz/support/FuzzSandbox.h"
#include "runtime/archive/decompress/Adpcm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::InputReader input(data, size);
    const bool stereo = input.TakeByte() & 1;
    fuzz::DecoderOutput output(input.TakeLE16());
    if (stereo)
        AdpcmDecompressStereo(output.bytes.get(), &output.length, input.Rest(), DWORD(input.RestSize()), "fuzz");
    else
        AdpcmDecompressMono(output.bytes.get(), &output.length, input.Rest(), DWORD(input.RestSize()), "fuzz");
    output.CheckProduced(stereo ? "AdpcmDecompressStereo" : "AdpcmDecompressMono");
    return 0;
}
