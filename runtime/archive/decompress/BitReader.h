// The bit reader of the explode and Huffman decoders: bits of a byte stream,
// least significant bit first. Input comes in pieces; when one is used up the
// refill callback (when there is one) hands over the next, and once it answers
// with nothing the input has ended: reads past that point fail.
#pragma once

#include <cstdint>

#include "Win32/WinTypes.h"

// Sets *data to the next piece of input and returns its length; 0: no more.
typedef DWORD (*BitRefill)(void* context, const BYTE** data);

struct BitReader {
    const BYTE* in = nullptr;  // current piece
    DWORD inLeft = 0;          // bytes left in it
    BitRefill refill = nullptr;
    void* refillContext = nullptr;
    bool ended = false;        // the refill callback answered with nothing
    uint64_t buffer = 0;       // buffered bits, the next one lowest
    int count = 0;             // bits in buffer
};

inline constexpr int BIT_READER_MAX_FILL = 56;  // the most bits one fill asks for

inline BitReader BitReaderOver(const BYTE* data, DWORD length) {
    BitReader reader;
    reader.in = data;
    reader.inLeft = length;
    return reader;
}

inline BitReader BitReaderFrom(BitRefill refill, void* context) {
    BitReader reader;
    reader.refill = refill;
    reader.refillContext = context;
    return reader;
}

// The next input byte; false once the input has ended.
inline bool BitReaderNextByte(BitReader& r, BYTE* byte) {
    while (r.inLeft == 0) {
        if (r.ended || r.refill == nullptr) return false;
        const BYTE* data = nullptr;
        DWORD length = r.refill(r.refillContext, &data);
        if (length == 0 || data == nullptr) {
            r.ended = true;
            return false;
        }
        r.in = data;
        r.inLeft = length;
    }
    *byte = *r.in++;
    --r.inLeft;
    return true;
}

// Buffers at least `want` bits (at most BIT_READER_MAX_FILL) when the input
// has them; returns the bits buffered.
inline int BitReaderFill(BitReader& r, int want) {
    if (r.count < want && r.inLeft >= 8) {
        // Whole bytes at once while the piece has eight: the common case.
        int bytes = (63 - r.count) >> 3;
        uint64_t word = 0;
        for (int i = 7; i >= 0; --i) word = (word << 8) | r.in[i];  // one little-endian load
        r.buffer |= (word & ((uint64_t(1) << (bytes * 8)) - 1)) << r.count;
        r.count += bytes * 8;
        r.in += bytes;
        r.inLeft -= DWORD(bytes);
        return r.count;
    }
    BYTE byte;
    while (r.count < want && BitReaderNextByte(r, &byte)) {
        r.buffer |= uint64_t(byte) << r.count;
        r.count += 8;
    }
    return r.count;
}

// The next `count` buffered bits, not consumed (count below 32).
inline DWORD BitReaderPeek(const BitReader& r, int count) {
    return DWORD(r.buffer & ((uint64_t(1) << count) - 1));
}

inline void BitReaderDrop(BitReader& r, int count) {
    r.buffer >>= count;
    r.count -= count;
}

// Reads `count` bits (below 32); false, consuming nothing, when the input ends first.
inline bool BitReaderRead(BitReader& r, int count, DWORD* value) {
    if (BitReaderFill(r, count) < count) return false;
    *value = BitReaderPeek(r, count);
    BitReaderDrop(r, count);
    return true;
}
