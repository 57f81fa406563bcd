// Builds the stored form of one unit: the methods applied in the reverse of
// the reader's order of undoing, or the data itself when that did not shrink.
// Every unit is decoded again through the reader's own decoders before it is
// handed out.
#include <cstring>

#include "runtime/archive/decompress/Compression.h"
#include "tools/common/ToolFailure.h"
#include "tools/encoders/Encoders.h"

namespace {

constexpr uint8_t kAdpcmBits = COMPRESSION_ADPCM_MONO | COMPRESSION_ADPCM_STEREO;

// All options are checked, even those of methods the mask does not ask for, so a bad value fails
// the same way for any unit.
bool CheckOptions(const UnitOptions& options, std::string* error) {
    if (options.huffmanType < 0 || options.huffmanType > 8)
        return FailWithMessage(error, "Huffman type must be 0 to 8");
    if (options.adpcmShift < 0 || options.adpcmShift > 255)
        return FailWithMessage(error, "ADPCM shift must be 0 to 255");
    if (options.implodeLiteralMode != 0 && options.implodeLiteralMode != 1)
        return FailWithMessage(error, "implode literal mode must be 0 or 1");
    if (options.implodeDictionary != 1024 && options.implodeDictionary != 2048 &&
        options.implodeDictionary != 4096)
        return FailWithMessage(error, "implode dictionary must be 1024, 2048 or 4096 bytes");
    if (options.zlibLevel < 0 || options.zlibLevel > 9) return FailWithMessage(error, "zlib level must be 0 to 9");
    return true;
}

// One method applied to `data`; false when the encoder cannot take this input.
bool ApplyMethod(uint8_t bit, const UnitOptions& options, const ByteVector& data, ByteVector& out,
                 ByteVector* reconstructed) {
    // The encoders append to their output, and ApplyMethods reuses this buffer from one stage to
    // the next.
    out.clear();
    switch (bit) {
        case COMPRESSION_ADPCM_MONO:
            return AdpcmCompress(1, options.adpcmShift, data.data(), data.size(), out, reconstructed);
        case COMPRESSION_ADPCM_STEREO:
            return AdpcmCompress(2, options.adpcmShift, data.data(), data.size(), out, reconstructed);
        case COMPRESSION_HUFFMAN:
            return HuffmanCompress(options.huffmanType, data.data(), data.size(), out);
        case COMPRESSION_ZLIB:
            return ZlibCompress(data.data(), data.size(), options.zlibLevel, out);
        case COMPRESSION_IMPLODE:
            return Implode(options.implodeLiteralMode, options.implodeDictionary, data.data(),
                           data.size(), out);
    }
    // Reached only for a bit that names no single known method.
    return false;
}

// The order of making; the reader undoes them from the last to the first.
const uint8_t kMakingOrder[] = {COMPRESSION_ADPCM_MONO, COMPRESSION_ADPCM_STEREO,
                                COMPRESSION_HUFFMAN, COMPRESSION_ZLIB, COMPRESSION_IMPLODE};

// Applies the methods of mask; false when a stage fails or would not fit the
// room (every stage is decoded into a buffer of the unit's size).
bool ApplyMethods(uint8_t mask, const UnitOptions& options, const uint8_t* data, size_t size,
                  ByteVector& result, ByteVector& expected) {
    ByteVector current(data, data + size), next;
    // Without ADPCM the reader must get the input back exactly. An ADPCM stage replaces this with
    // the samples its decoder will produce, and the later stages preserve their input.
    expected = current;
    for (uint8_t bit : kMakingOrder) {
        if (!(mask & bit)) continue;
        ByteVector reconstructed;
        bool lossy = (bit & kAdpcmBits) != 0;
        if (!ApplyMethod(bit, options, current, next, lossy ? &reconstructed : nullptr)) return false;
        if (lossy) expected = reconstructed;
        // An intermediate result as large as the unit may pass, since a later stage can still
        // shrink it. One byte more ends the attempt, even if a later stage would have made up for
        // it.
        if (next.size() > size) return false;
        current.swap(next);
    }
    result.clear();
    // The mask byte counts toward the stored size. For a 100-byte unit the last stage must give 98
    // bytes or fewer, because EncodeUnit keeps the result only when 99 or less in total.
    result.push_back(mask);
    result.insert(result.end(), current.begin(), current.end());
    return true;
}

void StoreRaw(const uint8_t* data, size_t size, ByteVector& stored, ByteVector* decoded) {
    stored.assign(data, data + size);
    if (decoded) *decoded = stored;
}

// The length goes in as the room and comes back as the decoded size, so both a short result and
// wrong bytes are caught.
bool DecodesTo(const ByteVector& stored, const ByteVector& expected) {
    ByteVector check(expected.size() + 1);
    DWORD length = DWORD(expected.size());
    if (!Decompress(check.data(), &length, stored.data(), DWORD(stored.size()), "encoder"))
        return false;
    return length == expected.size() && std::memcmp(check.data(), expected.data(), length) == 0;
}

}  // namespace

bool EncodeUnit(uint8_t mask, const uint8_t* data, size_t size, const UnitOptions& options,
                ByteVector& stored, ByteVector* decoded, std::string* error) {
    if (mask & ~COMPRESSION_KNOWN_METHODS) return FailWithMessage(error, "unknown compression method bit");
    if ((mask & kAdpcmBits) == kAdpcmBits) return FailWithMessage(error, "a unit takes one ADPCM method only");
    if (!CheckOptions(options, error)) return false;
    // The limit lets sizes pass through the 32-bit DWORD casts of the decoders without being cut.
    if (size > 0xFFFFFFFEu) return FailWithMessage(error, "unit too large");
    if (!data && size > 0) return FailWithMessage(error, "no data");
    // ADPCM takes whole 16-bit samples only.
    uint8_t applied = (size % 2 != 0) ? uint8_t(mask & ~kAdpcmBits) : mask;
    // Results are built here first, so a failure leaves `stored` and `decoded` untouched.
    ByteVector unit, expected;
    // The order of the tests matters: an empty unit or an empty mask never reaches the encoders. A
    // stage that fails or does not shrink the data is no error; the unit is then stored raw and
    // `decoded` equals the input. A 7-byte unit with ADPCM and Huffman asked for arrives here with
    // Huffman alone.
    if (size == 0 || applied == 0 || !ApplyMethods(applied, options, data, size, unit, expected) ||
        unit.size() >= size) {
        StoreRaw(data, size, stored, decoded);
        return true;
    }
    // A result that does not decode back is reported as an error and not replaced by raw data,
    // since it means encoder and decoder disagree.
    if (!DecodesTo(unit, expected)) return FailWithMessage(error, "encoded unit did not decode back");
    stored.swap(unit);
    if (decoded) *decoded = expected;
    return true;
}

// Unlike EncodeUnit this writes no mask byte, so the check calls the explode decoder directly. The
// method is lossless, and the comparison is made with the input itself.
bool EncodeImplodeUnit(const uint8_t* data, size_t size, const UnitOptions& options,
                       ByteVector& stored, std::string* error) {
    if (!CheckOptions(options, error)) return false;
    if (size > 0xFFFFFFFEu) return FailWithMessage(error, "unit too large");
    if (!data && size > 0) return FailWithMessage(error, "no data");
    ByteVector unit;
    // A stream of the same size as the data is given up as well; only a strictly smaller one is
    // kept.
    if (size == 0 || !Implode(options.implodeLiteralMode, options.implodeDictionary, data, size, unit) ||
        unit.size() >= size) {
        StoreRaw(data, size, stored, nullptr);
        return true;
    }
    ByteVector check(size);
    DWORD length = DWORD(size);
    if (ExplodeBuffer(check.data(), &length, unit.data(), DWORD(unit.size())) != DECODE_OK ||
        length != size || std::memcmp(check.data(), data, size) != 0)
        return FailWithMessage(error, "encoded unit did not decode back");
    stored.swap(unit);
    return true;
}
