// The zlib method.
#include "runtime/archive/decompress/ZlibMethod.h"

#include <zlib.h>

#include <cstring>

#include "runtime/Memory.h"

namespace {

// The version the stream is initialized for; zlib only checks its major digit.
const char kZlibVersion[] = "1.2.8";

voidpf ZlibAllocate(voidpf, uInt items, uInt size) {
    if (size != 0 && items > 0xFFFFFFFFu / size) return Z_NULL;
    return MemoryAllocPlain(items * size);
}

void ZlibFree(voidpf, voidpf block) { MemoryFreePlain(block); }

}  // namespace

int ZlibDecompress(void* output, DWORD* outputLength, const void* input, DWORD inputLength,
                   const char*) {
    if (!output || !outputLength || !input) return Z_STREAM_ERROR;
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    stream.zalloc = ZlibAllocate;
    stream.zfree = ZlibFree;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(input));
    stream.avail_in = inputLength;
    stream.next_out = static_cast<Bytef*>(output);
    stream.avail_out = *outputLength;
    int result = inflateInit_(&stream, kZlibVersion, int(sizeof(z_stream)));
    if (result != Z_OK) return result;
    result = inflate(&stream, Z_FINISH);
    DWORD produced = DWORD(stream.total_out);
    bool allInputUsed = stream.avail_in == 0;
    inflateEnd(&stream);
    if (result == Z_STREAM_END) {
        *outputLength = produced;
        return Z_OK;
    }
    if (result == Z_NEED_DICT || (result == Z_BUF_ERROR && allInputUsed)) return Z_DATA_ERROR;
    return result == Z_OK ? Z_BUF_ERROR : result;
}
