// The DCL implode encoder: greedy LZ77 over hash chains, with the fixed code
// tables the decoder uses (runtime/archive/decompress/Explode.h).
#include <algorithm>
#include <vector>

#include "runtime/archive/decompress/Explode.h"
#include "tools/encoders/BitWriter.h"
#include "tools/encoders/Encoders.h"

namespace {

// Longest match that may be emitted. Length 519 goes through the same length code but means end of
// data, so a real match must stay one below it.
constexpr size_t kMaxMatch = IMPLODE_END_LENGTH - 1;  // 518; 519 ends the data
constexpr size_t kShortMatchWindow = 256;  // length-2 matches have a 2-bit low part
constexpr int kHashBits = 13;
// At most this many earlier positions are compared for one input position, which bounds the time
// spent on runs and repetitive data.
constexpr int kChainLimit = 48;

struct Match {
    size_t length;
    size_t distance;
};

// Length symbol of each length 2..519.
struct LengthSymbols {
    uint8_t symbol[IMPLODE_END_LENGTH + 1];
    LengthSymbols() {
        // Symbol s covers 2^extra consecutive lengths from its base, so the table turns a length
        // into its symbol with one lookup. Slots 0 and 1 are not looked up, since a match is at
        // least 2 long.
        for (DWORD s = 0; s < IMPLODE_LENGTH_SYMBOLS; ++s)
            for (DWORD e = 0; e < (1u << IMPLODE_LENGTH_EXTRA[s]); ++e)
                symbol[IMPLODE_LENGTH_BASE[s] + e] = uint8_t(s);
    }
};
const LengthSymbols kLengthSymbols;

class Imploder {
public:
    // The window is 64 << dictionaryBits: 4, 5 and 6 give 1024, 2048 and 4096 bytes. In the three
    // position tables -1 means no earlier position.
    Imploder(int literalMode, int dictionaryBits, const uint8_t* data, size_t size, ByteVector& out)
        : literalMode_(literalMode), dictionaryBits_(dictionaryBits), window_(size_t(64) << dictionaryBits),
          data_(data), size_(size), writer_(out), tables_(ImplodeCodeTables()),
          head_(size_t(1) << kHashBits, -1), previous_(size, -1), lastPair_(65536, -1) {}

    // Positions enter the tables only after they have been coded, so a candidate lies before the
    // current position and a distance is at least 1. Each byte of a match is inserted too, or
    // later data could not refer into it. Matches may overlap themselves: "aaaaa" becomes one
    // literal and a match of length 4 at distance 1.
    void Run() {
        size_t pos = 0;
        while (pos < size_) {
            Match match = FindMatch(pos);
            if (match.length >= 2 && Worthwhile(match, pos)) {
                PutMatch(match.length, match.distance);
                for (size_t i = 0; i < match.length; ++i) Insert(pos + i);
                pos += match.length;
            } else {
                PutLiteral(data_[pos]);
                Insert(pos);
                ++pos;
            }
        }
        PutEnd();
        writer_.Flush();
    }

private:
    // Reads three bytes, so the caller must ensure pos + 2 < size_. Different triples may share a
    // value; MatchLength compares the real bytes afterwards.
    uint32_t Hash(size_t pos) const {
        uint32_t v = uint32_t(data_[pos]) << 16 | uint32_t(data_[pos + 1]) << 8 | data_[pos + 2];
        return (v * 2654435761u) >> (32 - kHashBits);
    }

    void Insert(size_t pos) {
        // A later occurrence overwrites an earlier one, as length-2 matches want the nearest pair.
        // The last byte of the data starts no pair, and the last two start no triple.
        if (pos + 1 < size_) lastPair_[size_t(data_[pos]) << 8 | data_[pos + 1]] = int64_t(pos);
        if (pos + 2 >= size_) return;
        uint32_t h = Hash(pos);
        // The old head must be linked behind the new position before it is replaced, or the rest
        // of the chain is lost.
        previous_[pos] = head_[h];
        head_[h] = int64_t(pos);
    }

    size_t MatchLength(size_t candidate, size_t pos) const {
        // The limit keeps the comparison inside the data and the length below the end marker.
        size_t limit = std::min(kMaxMatch, size_ - pos), length = 0;
        while (length < limit && data_[candidate + length] == data_[pos + length]) ++length;
        return length;
    }

    Match FindMatch(size_t pos) const {
        Match best{0, 0};
        if (pos + 2 < size_) {
            int chain = kChainLimit;
            for (int64_t c = head_[Hash(pos)]; c >= 0 && chain-- > 0; c = previous_[size_t(c)]) {
                size_t distance = pos - size_t(c);
                // A chain runs from newest to oldest, so once one candidate is outside the window
                // all later ones are too.
                if (distance > window_) break;
                size_t length = MatchLength(size_t(c), pos);
                // Only a strictly longer match wins, so among equal lengths the nearest is kept.
                if (length > best.length) best = Match{length, distance};
                if (length == std::min(kMaxMatch, size_ - pos)) break;
            }
        }
        // A hash collision can leave a best length of 1 or 2 at a distance too far for a length-2
        // code. Anything under 3 is therefore dropped and the pair table asked instead.
        if (best.length >= 3 || pos + 1 >= size_) return best;
        int64_t pair = lastPair_[size_t(data_[pos]) << 8 | data_[pos + 1]];
        if (pair >= 0 && pos - size_t(pair) <= kShortMatchWindow) return Match{2, pos - size_t(pair)};
        return Match{0, 0};
    }

    int LiteralBits(uint8_t value) const {
        return 1 + (literalMode_ ? tables_.literal[value].length : 8);
    }

    // Must count the same fields that PutMatch writes, flag bit included, or Worthwhile decides on
    // wrong costs.
    int MatchBits(size_t length, size_t distance) const {
        uint8_t symbol = kLengthSymbols.symbol[length];
        int lowBits = length == 2 ? 2 : dictionaryBits_;
        size_t high = (distance - 1) >> lowBits;
        return 1 + tables_.length[symbol].length + IMPLODE_LENGTH_EXTRA[symbol] +
               tables_.distance[high].length + lowBits;
    }

    // Short matches can cost more than their literals.
    bool Worthwhile(const Match& match, size_t pos) const {
        if (match.length > 3) return true;
        int literals = 0;
        for (size_t i = 0; i < match.length; ++i) literals += LiteralBits(data_[pos + i]);
        // On equal cost the literal wins and the search starts again at the next byte.
        return MatchBits(match.length, match.distance) < literals;
    }

    void PutCode(const ImplodeCode& code) { writer_.Put(code.bits, code.length); }

    void PutLiteral(uint8_t value) {
        writer_.Put(0, 1);
        if (literalMode_) PutCode(tables_.literal[value]);
        else writer_.Put(value, 8);
    }

    void PutLength(size_t length) {
        uint8_t symbol = kLengthSymbols.symbol[length];
        writer_.Put(1, 1);
        PutCode(tables_.length[symbol]);
        writer_.Put(uint32_t(length - IMPLODE_LENGTH_BASE[symbol]), IMPLODE_LENGTH_EXTRA[symbol]);
    }

    // The distance is stored less one and split into a coded high part and raw low bits. With 6
    // low bits, distance 300 gives 299: high part 4, low part 43.
    void PutMatch(size_t length, size_t distance) {
        PutLength(length);
        int lowBits = length == 2 ? 2 : dictionaryBits_;
        size_t d = distance - 1;
        PutCode(tables_.distance[d >> lowBits]);
        writer_.Put(uint32_t(d & ((size_t(1) << lowBits) - 1)), lowBits);
    }

    // The end marker is a length without a distance after it.
    void PutEnd() { PutLength(IMPLODE_END_LENGTH); }

    int literalMode_;
    int dictionaryBits_;
    size_t window_;
    const uint8_t* data_;
    size_t size_;
    BitWriter writer_;
    const ImplodeTables& tables_;
    std::vector<int64_t> head_;
    std::vector<int64_t> previous_;
    std::vector<int64_t> lastPair_;  // last position of each byte pair
};

// Zero stands for an unsupported size; Implode turns it into a failure.
int DictionaryBits(unsigned dictionarySize) {
    switch (dictionarySize) {
        case 1024: return 4;
        case 2048: return 5;
        case 4096: return 6;
        default: return 0;
    }
}

}  // namespace

bool Implode(int literalMode, unsigned dictionarySize, const uint8_t* data, size_t size,
             ByteVector& out) {
    int dictionaryBits = DictionaryBits(dictionarySize);
    if ((literalMode != 0 && literalMode != 1) || dictionaryBits == 0 || (!data && size > 0))
        return false;
    // The two header bytes go out whole before the bit stream starts. All arguments are checked
    // first, so a refusal leaves `out` as it was.
    out.push_back(uint8_t(literalMode));
    out.push_back(uint8_t(dictionaryBits));
    Imploder(literalMode, dictionaryBits, data, size, out).Run();
    return true;
}
