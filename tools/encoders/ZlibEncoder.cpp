// The zlib method's encoder: zlib's own deflate with a zlib header.
#include <zlib.h>

#include "tools/encoders/Encoders.h"

bool ZlibCompress(const uint8_t* data, size_t size, int level, ByteVector& out) {
    if ((!data && size > 0) || level < 0 || level > 9 || size > 0xFFFFFFFFu) return false;
    uLongf bound = compressBound(uLong(size));
    size_t start = out.size();
    out.resize(start + bound);
    static const uint8_t kEmpty = 0;
    // `bound` goes in as the room and comes back as the real length. An empty input still gets a
    // valid pointer.
    int result = compress2(out.data() + start, &bound, size ? data : &kEmpty, uLong(size), level);
    // Trims the spare room, or on failure removes everything added here.
    out.resize(result == Z_OK ? start + bound : start);
    return result == Z_OK;
}
