/*
 * Fills a fixed table from a small modular generator and derives both the name hash and the word
 * cipher from it. A hash type selects its own bank of 256 words, while the cipher draws from the
 * fifth bank. NameHash and NameHashForLookup run the same HashState over folded characters, so
 * they agree for equal types. Decipher and Encipher share Transform and differ in which side of
 * the XOR is the plain word.
 */
#include "runtime/archive/Cipher.h"

#include "runtime/archive/ArchiveFormat.h"

namespace {

// Generator and hash constants; every archive writer and reader must agree on them.
constexpr uint64_t kSeed = 0x0002F0A5;
constexpr uint64_t kMultiplier = 0x6F2D;
constexpr uint64_t kAddend = 0x1D;
constexpr uint64_t kModulus = 0x3FFFFB;
constexpr DWORD kHashStartA = 0x6A09E667;
constexpr DWORD kHashStartB = 0xBB67AE85;
constexpr DWORD kKeyMix = 0x3C6EF372;
constexpr DWORD kStreamBank = 4 * 256;

struct Table {
    DWORD words[CIPHER_TABLE_WORDS];
    Table() {
        uint64_t s = kSeed;
        for (DWORD i = 0; i < 256; ++i) {
            for (DWORD bank = 0; bank < 5; ++bank) {
                // Filling runs across the banks, not along them: words 0, 256, 512, 768 and 1024
                // come first, then 1, 257 and so on. Each word takes two generator steps, so
                // changing the loop order changes the whole table.
                s = (s * kMultiplier + kAddend) % kModulus;
                uint64_t first = s;
                s = (s * kMultiplier + kAddend) % kModulus;
                words[bank * 256 + i] = DWORD((first << 16) | (s & 0xFFFF));
            }
        }
    }
};

// The low 11 bits move to the top inverted and the rest shift down; sums wrap at 32 bits, so key 0
// gives 0x3C4EF372.
DWORD NextKey(DWORD key) { return ((~key << 21) + kKeyMix) | (key >> 11); }

// Upper case of the C locale, a slash read as a backslash: one load per character.
struct FoldTable {
    BYTE to[256];
    constexpr FoldTable() : to() {
        for (int c = 0; c < 256; ++c) to[c] = BYTE(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c == '/' ? '\\' : c);
    }
};
constexpr FoldTable kFold;

struct HashState {
    DWORD h1 = kHashStartA;
    DWORD h2 = kHashStartB;
    void Add(const DWORD* bank, DWORD c) {
        // h1 must change first, because h2 mixes in the new h1.
        h1 = bank[c] ^ (h1 + h2);
        h2 = c + h1 + 33 * h2 + 3;
    }
};

}  // namespace

const DWORD* CipherTable() {
    static const Table table;
    return table.words;
}

DWORD NameHash(const char* name, DWORD hashType) {
    HashState h;
    // A type above 4 would index past the last bank.
    if (name == nullptr || hashType > 4) return h.h1;
    const DWORD* bank = CipherTable() + hashType * 256;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) h.Add(bank, kFold.to[*p]);
    return h.h1;
}

NameHashSet NameHashForLookup(const char* name) {
    HashState position, a, b;
    if (name != nullptr) {
        const DWORD* table = CipherTable();
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
            DWORD c = kFold.to[*p];
            position.Add(table + HASH_TYPE_POSITION * 256, c);
            a.Add(table + HASH_TYPE_NAME_A * 256, c);
            b.Add(table + HASH_TYPE_NAME_B * 256, c);
        }
    }
    return NameHashSet{position.h1, a.h1, b.h1};
}

namespace {

// One pass over the words; the chaining value always follows the plain word.
void Transform(void* words, DWORD length, DWORD key, bool decipher) {
    if (words == nullptr || length < 4) return;
    const DWORD* table = CipherTable();
    BYTE* p = static_cast<BYTE*>(words);
    DWORD h2 = kHashStartB;
    for (DWORD n = length / 4; n > 0; --n, p += 4) {
        h2 += table[kStreamBank + (key & 0xFF)];
        DWORD in = ReadLE32(p);
        DWORD out = in ^ (key + h2);
        WriteLE32(p, out);
        DWORD plain = decipher ? out : in;
        key = NextKey(key);
        // Each key stream word depends on all earlier plain words, so work must start at the first
        // word with the original key.
        h2 = plain + h2 + (h2 << 5) + 3;
    }
}

}  // namespace

void Decipher(void* words, DWORD length, DWORD key) { Transform(words, length, key, true); }

void Encipher(void* words, DWORD length, DWORD key) { Transform(words, length, key, false); }
