/*
 * Makes the test data for the compression tests and lists the generators in one table, so that a
 * test can loop over every kind. Each generator seeds its own random engine, so a failure can be
 * repeated from the kind, size and seed alone. Those that append in pieces may run past the
 * requested size and are cut to it at the end.
 */
#include "tests/decompress/DecompressTestSupport.h"

#include <cmath>
#include <random>

const DataKind kDataKinds[5] = {{"text", TextData},     {"binary", BinaryData}, {"audio", AudioData},
                                 {"random", RandomData}, {"runs", RunData}};

Bytes TextData(size_t size, uint32_t seed) {
    static const char* const kWords[] = {"the", "archive", "sector", "of", "[Settings]", "LANGID",
                                         "=", "enUS", "\n", "value", "and", "a", "title", "data"};
    std::mt19937 random(seed);
    Bytes out;
    while (out.size() < size) {
        std::string word = kWords[random() % (sizeof kWords / sizeof kWords[0])];
        for (char c : word) out.push_back(uint8_t(c));
        out.push_back(' ');
    }
    out.resize(size);
    return out;
}

Bytes BinaryData(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out;
    while (out.size() < size) {
        switch (random() % 3) {
            case 0:  // a run
                out.insert(out.end(), 1 + random() % 40, uint8_t(random()));
                break;
            case 1:  // a repeat of earlier bytes
                // With too little data to copy from, nothing is added and the loop draws again.
                if (out.size() > 8) {
                    size_t from = random() % out.size(), length = 3 + random() % 60;
                    // The vector grows by one with each i, so the index works out as from + i and
                    // stays inside it. A copy longer than the bytes after from therefore reads its
                    // own output: from 8 in 10 bytes repeats the last two over and over.
                    for (size_t i = 0; i < length; ++i) out.push_back(out[from + i % (out.size() - from)]);
                }
                break;
            default:
                for (int i = 0; i < 8; ++i) out.push_back(uint8_t(random()));
        }
    }
    out.resize(size);
    return out;
}

Bytes AudioData(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out;
    double phase = 0;
    for (size_t i = 0; out.size() < size; ++i) {
        // Each segment lasts 700 samples, so a full cycle takes 5600 bytes; 4096 bytes reach only
        // into the third segment, the square wave.
        size_t segment = (i / 700) % 4;
        int sample = 0;
        if (segment == 0) sample = int(9000 * std::sin(phase));
        if (segment == 1) sample = 0;  // silence
        if (segment == 2) sample = (i % 50 < 25) ? 30000 : -30000;  // harsh square
        if (segment == 3) sample = int(2000 * std::sin(phase * 3)) + int(random() % 200) - 100;
        phase += 0.05;
        out.push_back(uint8_t(sample));
        out.push_back(uint8_t(uint32_t(sample) >> 8));
    }
    out.resize(size);
    return out;
}

Bytes RandomData(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out(size);
    for (auto& b : out) b = uint8_t(random());
    return out;
}

// Runs last 300 to 1799 bytes and use the values 0 to 2, so neighbours can share a value and merge
// into a longer run.
Bytes RunData(size_t size, uint32_t seed) {
    std::mt19937 random(seed);
    Bytes out;
    while (out.size() < size) out.insert(out.end(), 300 + random() % 1500, uint8_t(random() % 3));
    out.resize(size);
    return out;
}
