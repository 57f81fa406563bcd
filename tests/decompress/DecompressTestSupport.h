// Data of the kinds archives hold, made from a fixed seed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

typedef std::vector<uint8_t> Bytes;

Bytes TextData(size_t size, uint32_t seed = 1);
// Random bytes with runs and repeats, as in game binaries.
Bytes BinaryData(size_t size, uint32_t seed = 2);
// 16-bit little-endian samples: tones, silence and sudden loud bursts.
Bytes AudioData(size_t size, uint32_t seed = 3);
Bytes RandomData(size_t size, uint32_t seed = 4);
// Long runs of one byte, longer than any single match.
Bytes RunData(size_t size, uint32_t seed = 5);

struct DataKind {
    const char* name;
    Bytes (*make)(size_t, uint32_t);
};
extern const DataKind kDataKinds[5];

inline Bytes B(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) out.push_back(uint8_t(v));
    return out;
}
