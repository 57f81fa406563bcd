// The zlib method. Sectors are inflated with libdeflate, which decodes a
// whole buffer at once and is much faster than zlib's streaming inflate.
// Only when libdeflate refuses a unit does zlib inflate it again: the result
// code and the bytes produced before the fault are then exactly zlib's.
#include "runtime/archive/decompress/ZlibMethod.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstring>
#include <mutex>

#include "runtime/Memory.h"

namespace {

// The version the stream is initialized for; zlib only checks its major digit.
const char kZlibVersion[] = "1.2.8";

voidpf ZlibAllocate(voidpf, uInt items, uInt size) {
    if (size != 0 && items > 0xFFFFFFFFu / size) return Z_NULL;
    return MemoryAllocPlain(items * size);
}

void ZlibFree(voidpf, voidpf block) { MemoryFreePlain(block); }

void* DeflateAllocate(size_t size) { return size > 0xFFFFFFFFu ? nullptr : MemoryAllocPlain(DWORD(size)); }

// One decompressor per thread: it holds about 10 KiB of tables, too much to
// make for every sector, and it cannot be shared between threads.
struct ThreadDecompressor {
    libdeflate_decompressor* decompressor = nullptr;
    ~ThreadDecompressor() {
        if (decompressor) libdeflate_free_decompressor(decompressor);
    }
};

libdeflate_decompressor* Decompressor() {
    static std::once_flag routed;
    std::call_once(routed, [] { libdeflate_set_memory_allocator(DeflateAllocate, MemoryFreePlain); });
    thread_local ThreadDecompressor mine;
    if (mine.decompressor == nullptr) mine.decompressor = libdeflate_alloc_decompressor();
    return mine.decompressor;
}

// zlib's inflate of the unit: the reference for every failure.
DecodeStatus ZlibInflate(void* output, DWORD* outputLength, const void* input, DWORD inputLength) {
    z_stream stream;
    std::memset(&stream, 0, sizeof stream);
    stream.zalloc = ZlibAllocate;
    stream.zfree = ZlibFree;
    stream.next_in = static_cast<Bytef*>(const_cast<void*>(input));
    stream.avail_in = inputLength;
    stream.next_out = static_cast<Bytef*>(output);
    stream.avail_out = *outputLength;
    int result = inflateInit_(&stream, kZlibVersion, int(sizeof(z_stream)));
    if (result != Z_OK) {
        *outputLength = 0;
        return result;
    }
    result = inflate(&stream, Z_FINISH);
    *outputLength = DWORD(stream.total_out);
    bool allInputUsed = stream.avail_in == 0;
    inflateEnd(&stream);
    if (result == Z_STREAM_END) return Z_OK;
    if (result == Z_NEED_DICT || (result == Z_BUF_ERROR && allInputUsed)) return Z_DATA_ERROR;
    return result == Z_OK ? Z_BUF_ERROR : result;
}

}  // namespace

DecodeStatus ZlibDecompress(void* output, DWORD* outputLength, const void* input, DWORD inputLength,
                   const char*) {
    if (!output || !outputLength || !input) return Z_STREAM_ERROR;
    libdeflate_decompressor* decompressor = Decompressor();
    if (decompressor != nullptr) {
        size_t used = 0, produced = 0;
        // Reporting the input used lets trailing bytes pass, as zlib does.
        libdeflate_result result = libdeflate_zlib_decompress_ex(decompressor, input, inputLength, output,
                                                                 *outputLength, &used, &produced);
        if (result == LIBDEFLATE_SUCCESS) {
            *outputLength = DWORD(produced);
            return Z_OK;
        }
    }
    return ZlibInflate(output, outputLength, input, inputLength);
}
