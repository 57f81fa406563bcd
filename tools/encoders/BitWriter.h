// A bit stream written least significant bit first, as the Huffman and
// implode decoders read it.
#pragma once

#include <cstdint>

#include "tools/encoders/Encoders.h"

class BitWriter {
public:
    explicit BitWriter(ByteVector& out) : out_(out) {}

    void Put(uint32_t bits, int count) {
        if (count == 0) return;
        buffer_ |= uint64_t(bits & ((uint64_t(1) << count) - 1)) << count_;
        count_ += count;
        while (count_ >= 8) {
            out_.push_back(uint8_t(buffer_));
            buffer_ >>= 8;
            count_ -= 8;
        }
    }

    // Pads the last byte with zero bits.
    void Flush() {
        if (count_ > 0) out_.push_back(uint8_t(buffer_));
        buffer_ = 0;
        count_ = 0;
    }

private:
    ByteVector& out_;
    uint64_t buffer_ = 0;
    int count_ = 0;
};
