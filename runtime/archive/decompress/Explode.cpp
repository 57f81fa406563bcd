// The DCL implode decoder.
//
// Stream layout:
//   byte 0  literal mode: 0 = literals are 8 raw bits, 1 = literals are coded
//   byte 1  dictionary bits: 4, 5 or 6 (window 1024, 2048, 4096 bytes)
//   then items, bits least significant first:
//     0 + literal
//     1 + length symbol + extra bits [+ distance symbol + low bits]
//   Length 519 ends the data. The distance's low part has 2 bits for length 2,
//   else dictionary-bits bits; distance = (high << low width) + low + 1.
#include "runtime/archive/decompress/Explode.h"

#include <cstring>

#include "Win32/CriticalSection.h"
#include "runtime/Error.h"
#include "runtime/archive/decompress/BitReader.h"
#include "runtime/archive/decompress/Compression.h"

const WORD IMPLODE_LENGTH_BASE[IMPLODE_LENGTH_SYMBOLS] = {3, 2, 4, 5, 6, 7, 8, 9,
                                                          10, 12, 16, 24, 40, 72, 136, 264};
const BYTE IMPLODE_LENGTH_EXTRA[IMPLODE_LENGTH_SYMBOLS] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                           1, 2, 3, 4, 5, 6, 7, 8};

namespace {

// The published code lengths, run-length coded: each byte is (repeat - 1) << 4
// | length, for consecutive symbols.
const BYTE kLiteralLengthRuns[] = {
    11, 124, 8, 7, 28, 7, 188, 13, 76, 4, 10, 8, 12, 10, 12, 10, 8, 23, 8,
    9, 7, 6, 7, 8, 7, 6, 55, 8, 23, 24, 12, 11, 7, 9, 11, 12, 6, 7, 22, 5,
    7, 24, 6, 11, 9, 6, 7, 22, 7, 11, 38, 7, 9, 8, 25, 11, 8, 11, 9, 12,
    8, 12, 5, 38, 5, 38, 5, 11, 7, 5, 6, 21, 6, 10, 53, 8, 7, 24, 10, 27,
    44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45,
    44, 173};
const BYTE kLengthLengthRuns[] = {2, 35, 36, 53, 38, 23};
const BYTE kDistanceLengthRuns[] = {2, 20, 53, 230, 247, 151, 248};

constexpr int kMaxCodeLength = 13;
constexpr int kLiteralLookupBits = 13;
constexpr int kLengthLookupBits = 7;
constexpr int kDistanceLookupBits = 8;

// Expands runs into one length per symbol; false when they do not give exactly
// `count` symbols, or give one a length of 0 (no code) or above the longest.
bool ExpandRuns(const BYTE* runs, DWORD runCount, BYTE* lengths, DWORD count) {
    DWORD symbol = 0;
    for (DWORD i = 0; i < runCount; ++i) {
        DWORD repeat = (runs[i] >> 4) + 1;
        BYTE length = runs[i] & 0x0F;
        if (symbol + repeat > count || length == 0 || length > kMaxCodeLength) return false;
        for (DWORD r = 0; r < repeat; ++r) lengths[symbol++] = length;
    }
    return symbol == count;
}

// Canonical codes (shorter first, then by symbol), inverted and reversed into
// stream order.
void AssignCodes(const BYTE* lengths, DWORD count, ImplodeCode* codes) {
    DWORD code = 0;
    for (int length = 1; length <= kMaxCodeLength; ++length) {
        for (DWORD symbol = 0; symbol < count; ++symbol) {
            if (lengths[symbol] != length) continue;
            WORD bits = 0;
            for (int j = 0; j < length; ++j)
                bits |= WORD((((code >> (length - 1 - j)) & 1) ^ 1) << j);
            codes[symbol] = ImplodeCode{bits, BYTE(length)};
            ++code;
        }
        code <<= 1;
    }
}

// A table that cannot be built is a fault of this code, not of the data: the
// decoder would read every stream wrongly, so it stops here.
void BuildTableOrDie(const BYTE* runs, DWORD runCount, ImplodeCode* codes, DWORD count, const char* name) {
    if (!ImplodeBuildCodes(runs, runCount, codes, count)) FatalError("implode %s code table is incomplete", name);
}

ImplodeTables MakeTables() {
    ImplodeTables tables;
    std::memset(&tables, 0, sizeof tables);
    BuildTableOrDie(kLiteralLengthRuns, sizeof kLiteralLengthRuns, tables.literal, IMPLODE_LITERAL_SYMBOLS,
                    "literal");
    BuildTableOrDie(kLengthLengthRuns, sizeof kLengthLengthRuns, tables.length, IMPLODE_LENGTH_SYMBOLS, "length");
    BuildTableOrDie(kDistanceLengthRuns, sizeof kDistanceLengthRuns, tables.distance, IMPLODE_DISTANCE_SYMBOLS,
                    "distance");
    return tables;
}

// A lookup entry: the symbol whose code is the low `length` bits of the index.
struct LookupEntry {
    WORD symbol;
    BYTE length;  // 0: no code (never for complete tables)
};

struct LookupTables {
    LookupEntry literal[1 << kLiteralLookupBits];
    LookupEntry length[1 << kLengthLookupBits];
    LookupEntry distance[1 << kDistanceLookupBits];
};

void FillLookup(const ImplodeCode* codes, DWORD count, LookupEntry* lookup, int lookupBits) {
    for (DWORD symbol = 0; symbol < count; ++symbol) {
        const ImplodeCode& code = codes[symbol];
        if (code.length == 0 || code.length > lookupBits) continue;
        for (DWORD index = code.bits; index < (1u << lookupBits); index += 1u << code.length)
            lookup[index] = LookupEntry{WORD(symbol), code.length};
    }
}

const LookupTables& Lookups() {
    static const LookupTables* tables = [] {
        static LookupTables built;
        std::memset(&built, 0, sizeof built);
        const ImplodeTables& codes = ImplodeCodeTables();
        FillLookup(codes.literal, IMPLODE_LITERAL_SYMBOLS, built.literal, kLiteralLookupBits);
        FillLookup(codes.length, IMPLODE_LENGTH_SYMBOLS, built.length, kLengthLookupBits);
        FillLookup(codes.distance, IMPLODE_DISTANCE_SYMBOLS, built.distance, kDistanceLookupBits);
        return &built;
    }();
    return *tables;
}

// All state of one explode run.
struct ExplodeState {
    BitReader bits;  // over the read callback's pieces
    ExplodeWriteCallback write;
    void* writeContext;
    BYTE window[IMPLODE_WINDOW_SIZE];
    DWORD next;       // bytes of window in use
    bool firstBlock;  // no block written yet: matches may not reach before 0
};

bool ReadBits(ExplodeState& s, int count, DWORD* value) { return BitReaderRead(s.bits, count, value); }

bool DecodeSymbol(ExplodeState& s, const LookupEntry* lookup, int lookupBits, DWORD* symbol) {
    int available = BitReaderFill(s.bits, lookupBits);
    const LookupEntry& entry = lookup[BitReaderPeek(s.bits, lookupBits)];
    if (entry.length == 0 || entry.length > available) return false;
    *symbol = entry.symbol;
    BitReaderDrop(s.bits, entry.length);
    return true;
}

bool FlushWindow(ExplodeState& s) {
    if (s.next == 0) return true;
    DWORD count = s.next;
    s.next = 0;
    s.firstBlock = false;
    return s.write(s.writeContext, s.window, count) != FALSE;
}

bool PutByte(ExplodeState& s, BYTE byte) {
    s.window[s.next++] = byte;
    return s.next < IMPLODE_WINDOW_SIZE || FlushWindow(s);
}

// Copies a match; the window is circular once the first block is out.
DecodeStatus CopyMatch(ExplodeState& s, DWORD distance, DWORD length) {
    if (s.firstBlock && distance > s.next) return EXPLODE_BAD_DISTANCE;
    while (length > 0) {
        DWORD from = (s.next + IMPLODE_WINDOW_SIZE - distance) % IMPLODE_WINDOW_SIZE;
        // Copy the largest run that neither wraps nor reaches the window's end.
        DWORD run = length;
        if (run > IMPLODE_WINDOW_SIZE - s.next) run = IMPLODE_WINDOW_SIZE - s.next;
        if (run > IMPLODE_WINDOW_SIZE - from) run = IMPLODE_WINDOW_SIZE - from;
        if (from < s.next && run > distance) run = distance;  // source overlaps what it writes
        if (run <= 16) {
            for (DWORD i = 0; i < run; ++i) s.window[s.next + i] = s.window[from + i];  // short: no call
        } else {
            std::memmove(s.window + s.next, s.window + from, run);
        }
        s.next += run;
        length -= run;
        if (s.next == IMPLODE_WINDOW_SIZE && !FlushWindow(s)) return EXPLODE_WRITE_REFUSED;
    }
    return DECODE_OK;
}

// Decodes one match after its flag bit; *ended is set by the end code.
DecodeStatus DecodeMatch(ExplodeState& s, DWORD dictionaryBits, bool* ended) {
    const LookupTables& lookups = Lookups();
    DWORD symbol, extra = 0, high, low;
    if (!DecodeSymbol(s, lookups.length, kLengthLookupBits, &symbol)) return EXPLODE_INPUT_ENDED;
    if (!ReadBits(s, IMPLODE_LENGTH_EXTRA[symbol], &extra)) return EXPLODE_INPUT_ENDED;
    DWORD length = IMPLODE_LENGTH_BASE[symbol] + extra;
    if (length == IMPLODE_END_LENGTH) {
        *ended = true;
        return DECODE_OK;
    }
    DWORD lowBits = length == 2 ? 2 : dictionaryBits;
    if (!DecodeSymbol(s, lookups.distance, kDistanceLookupBits, &high)) return EXPLODE_INPUT_ENDED;
    if (!ReadBits(s, int(lowBits), &low)) return EXPLODE_INPUT_ENDED;
    return CopyMatch(s, (high << lowBits) + low + 1, length);
}

// The bits of one item at most: flag, length code, extra bits, distance code, low bits.
constexpr int kItemBits = 1 + kLengthLookupBits + 8 + kDistanceLookupBits + 6;
static_assert(kItemBits <= 32 && 1 + kLiteralLookupBits <= kItemBits, "an item fits the fast path's bits");

DWORD TakeBits(ExplodeState& s, int count) {
    DWORD value = BitReaderPeek(s.bits, count);
    BitReaderDrop(s.bits, count);
    return value;
}

// A symbol of a complete table; 0xFFFF for bits that are no code.
DWORD TakeSymbol(ExplodeState& s, const LookupEntry* lookup, int lookupBits) {
    const LookupEntry& entry = lookup[BitReaderPeek(s.bits, lookupBits)];
    if (entry.length == 0) return 0xFFFF;
    BitReaderDrop(s.bits, entry.length);
    return entry.symbol;
}

// One item when the bit buffer holds a whole one, so no read can run short.
// DECODE_OK to go on; *ended at the end code.
DecodeStatus DecodeItemFast(ExplodeState& s, const LookupTables& lookups, DWORD literalMode, DWORD dictionaryBits,
                     bool* ended) {
    if (TakeBits(s, 1) == 0) {
        DWORD literal = literalMode ? TakeSymbol(s, lookups.literal, kLiteralLookupBits) : TakeBits(s, 8);
        if (literal == 0xFFFF) return EXPLODE_INPUT_ENDED;
        return PutByte(s, BYTE(literal)) ? DECODE_OK : EXPLODE_WRITE_REFUSED;
    }
    DWORD symbol = TakeSymbol(s, lookups.length, kLengthLookupBits);
    if (symbol == 0xFFFF) return EXPLODE_INPUT_ENDED;
    DWORD length = IMPLODE_LENGTH_BASE[symbol] + TakeBits(s, IMPLODE_LENGTH_EXTRA[symbol]);
    if (length == IMPLODE_END_LENGTH) {
        *ended = true;
        return DECODE_OK;
    }
    DWORD high = TakeSymbol(s, lookups.distance, kDistanceLookupBits);
    if (high == 0xFFFF) return EXPLODE_INPUT_ENDED;
    DWORD lowBits = length == 2 ? 2 : dictionaryBits;
    DWORD low = TakeBits(s, int(lowBits));
    return CopyMatch(s, (high << lowBits) + low + 1, length);
}

DecodeStatus DecodeItems(ExplodeState& s, DWORD literalMode, DWORD dictionaryBits) {
    const LookupTables& lookups = Lookups();
    for (;;) {
        if (BitReaderFill(s.bits, kItemBits) >= kItemBits) {
            bool ended = false;
            DecodeStatus status = DecodeItemFast(s, lookups, literalMode, dictionaryBits, &ended);
            if (status != DECODE_OK || ended) return status;
            continue;
        }
        DWORD flag, literal;
        if (!ReadBits(s, 1, &flag)) return EXPLODE_INPUT_ENDED;
        if (flag) {
            bool ended = false;
            DecodeStatus status = DecodeMatch(s, dictionaryBits, &ended);
            if (status != DECODE_OK || ended) return status;
            continue;
        }
        bool got = literalMode ? DecodeSymbol(s, lookups.literal, kLiteralLookupBits, &literal)
                               : ReadBits(s, 8, &literal);
        if (!got) return EXPLODE_INPUT_ENDED;
        if (!PutByte(s, BYTE(literal))) return EXPLODE_WRITE_REFUSED;
    }
}

}  // namespace

bool ImplodeBuildCodes(const BYTE* runs, DWORD runCount, ImplodeCode* codes, DWORD count) {
    BYTE lengths[IMPLODE_LITERAL_SYMBOLS] = {};
    if (count > IMPLODE_LITERAL_SYMBOLS || !ExpandRuns(runs, runCount, lengths, count)) return false;
    AssignCodes(lengths, count, codes);
    return true;
}

const ImplodeTables& ImplodeCodeTables() {
    static const ImplodeTables tables = MakeTables();
    return tables;
}

DecodeStatus Explode(ExplodeReadCallback read, void* readContext, ExplodeWriteCallback write,
              void* writeContext) {
    if (!read || !write) return EXPLODE_INPUT_ENDED;
    // On the stack, not zero-filled: a sector unit is decoded at a time, and
    // the window is only read where it was written.
    ExplodeState state;
    ExplodeState* s = &state;
    s->next = 0;
    s->bits = BitReaderFrom(read, readContext);
    s->write = write;
    s->writeContext = writeContext;
    s->firstBlock = true;
    DWORD literalMode, dictionaryBits;
    DecodeStatus status;
    if (!ReadBits(*s, 8, &literalMode) || !ReadBits(*s, 8, &dictionaryBits))
        status = EXPLODE_INPUT_ENDED;
    else if (literalMode > 1)
        status = EXPLODE_BAD_LITERAL_MODE;
    else if (dictionaryBits < 4 || dictionaryBits > 6)
        status = EXPLODE_BAD_DICTIONARY;
    else
        status = DecodeItems(*s, literalMode, dictionaryBits);
    // What was decoded before a failure still goes out; a refusing writer is not asked again.
    if (status != EXPLODE_WRITE_REFUSED && !FlushWindow(*s) && status == DECODE_OK)
        status = EXPLODE_WRITE_REFUSED;
    return status;
}

namespace {

// A stored unit handed over whole, once.
struct UnitInput {
    const BYTE* data;
    DWORD length;
    bool given;
};

// The caller's output; output beyond its room is refused.
struct UnitOutput {
    BYTE* data;
    DWORD room;
    DWORD written;
};

DWORD ReadUnit(void* context, const BYTE** data) {
    UnitInput* input = static_cast<UnitInput*>(context);
    if (input->given) return 0;
    input->given = true;
    *data = input->data;
    return input->length;
}

BOOL WriteUnit(void* context, const BYTE* data, DWORD size) {
    UnitOutput* output = static_cast<UnitOutput*>(context);
    if (size > output->room - output->written) return FALSE;
    std::memcpy(output->data + output->written, data, size);
    output->written += size;
    return TRUE;
}

// The decoder keeps no state between calls, but archive reads run it under one
// process-wide lock all the same.
CRITICAL_SECTION* ImplodeLock() {
    static StaticCriticalSection lock;
    return &lock.section;
}

}  // namespace

DecodeStatus ExplodeBuffer(void* output, DWORD* outputLength, const void* input, DWORD inputLength) {
    if (!output || !outputLength || !input) return EXPLODE_INPUT_ENDED;
    UnitInput in{static_cast<const BYTE*>(input), inputLength, false};
    UnitOutput out{static_cast<BYTE*>(output), *outputLength, 0};
    CRITICAL_SECTION* lock = ImplodeLock();
    EnterCriticalSection(lock);
    DecodeStatus status = Explode(ReadUnit, &in, WriteUnit, &out);
    LeaveCriticalSection(lock);
    *outputLength = out.written;
    return status;
}
