// The adaptive Huffman decoder. It copies the built tree into an array indexed
// by list position counted from the heavy end, so the heavier
// sibling of position p is p - 1, an exchange of two nodes swaps what two
// positions hold, and parents stay with positions. An update is then a short
// scan of equal weights and a few stores per level, and a walk one load per
// bit from a 64-bit buffer.
#include <cstdint>
#include <cstring>

#include "runtime/Memory.h"
#include "runtime/archive/decompress/Huffman.h"

namespace {

constexpr uint32_t kWeightLimit = 0x7FFFFFFF;  // far beyond any real stream; guards wrap-around
constexpr uint32_t kLeaf = 0x8000;             // a link to a leaf: kLeaf | symbol
// Prefix table bits: the static types decode from the table alone; for the
// adaptive type a short table keeps its refills after each exchange cheap.
constexpr uint32_t kTableBits = 8;
constexpr uint32_t kAdaptiveTableBits = 4;
constexpr uint32_t kMaxChanged = 64;           // positions an update notes; beyond, the table is remade
// Positions 0 and 1 stand before the root: 0 outweighs everything, so the
// scan for equal weights stops without a bounds test, and 1 is the root's
// parent, a sink an update may run on into without harm, so that it tests
// for the end only every kUpdateStride levels.
constexpr uint32_t kGuard = 0, kSink = 1, kRoot = 2;
constexpr uint32_t kSinkWeight = 0xF0000000;  // above every real weight, below the guard's
constexpr int kUpdateStride = 4;

// What one list position holds, in one word so an update level is one load.
struct Node {
    uint32_t weight;
    uint16_t parent;
    // Internal: position of the lighter child (the heavier one is right before
    // it); leaf: kLeaf | symbol.
    uint16_t link;
};

struct Tree {
    Node node[kRoot + HUFFMAN_MAX_NODES];
    uint16_t leafAt[HUFFMAN_SYMBOL_COUNT];  // 0: not in the tree
    uint32_t end;                           // one past the lightest position
    // The walk of every kTableBits-bit prefix: bits used << 16 | the leaf's
    // link, or, for a longer code, | the lighter child to go on from.
    uint32_t table[1 << kTableBits];
    uint32_t tableBits;
    uint16_t changed[kMaxChanged];  // positions whose content the last update swapped
    uint32_t changedCount;
};

// Writes the table entries of every prefix that reaches position p, whose
// code is `code` (depth bits, first bit lowest).
void FillTable(Tree& t, uint32_t p, uint32_t code, uint32_t depth) {
    uint32_t link = t.node[p].link;
    if (link & kLeaf) {
        for (uint32_t i = code; i < (1u << t.tableBits); i += 1u << depth) t.table[i] = depth << 16 | link;
    } else if (depth == t.tableBits) {
        t.table[code] = depth << 16 | link;
    } else {
        FillTable(t, link, code, depth + 1);
        FillTable(t, link - 1, code | 1u << depth, depth + 1);
    }
}

// Refills the entries that reach position p, if any do.
void RefillTable(Tree& t, uint32_t p) {
    uint32_t code = 0, depth = 0;
    for (uint32_t at = p; at != kRoot; at = t.node[at].parent) {
        if (++depth > t.tableBits) return;
        code = code << 1 | uint32_t(t.node[t.node[at].parent].link != at);  // the root's bit ends lowest
    }
    FillTable(t, p, code, depth);
}

void RefillChanged(Tree& t) {
    if (t.changedCount > kMaxChanged) {
        FillTable(t, kRoot, 0, 0);
    } else {
        for (uint32_t i = 0; i < t.changedCount; ++i) RefillTable(t, t.changed[i]);
    }
    t.changedCount = 0;
}

void Copy(const HuffmanTree& from, Tree& to) {
    uint16_t at[HUFFMAN_MAX_NODES];
    uint32_t end = kRoot;
    for (const HuffmanNode* n = from.heaviest; n; n = n->lighter) at[n - from.nodes] = uint16_t(end++);
    to.end = end;
    to.changedCount = 0;
    std::memset(to.leafAt, 0, sizeof to.leafAt);
    to.node[kGuard] = {0xFFFFFFFF, kGuard, 0};
    to.node[kSink] = {kSinkWeight, kSink, 0};
    for (const HuffmanNode* n = from.heaviest; n; n = n->lighter) {
        uint32_t p = at[n - from.nodes];
        to.node[p].weight = n->weight;
        to.node[p].parent = uint16_t(n->parent ? at[n->parent - from.nodes] : kSink);
        to.node[p].link = uint16_t(n->child ? at[n->child - from.nodes] : kLeaf | n->symbol);
        if (!n->child) to.leafAt[n->symbol] = uint16_t(p);
    }
}

// Tells the children (or the symbol table) of what position p holds where it is.
void Rehome(Tree& t, uint32_t p) {
    uint32_t link = t.node[p].link;
    if (link & kLeaf) {
        t.leafAt[link & ~kLeaf] = uint16_t(p);
    } else {
        t.node[link].parent = uint16_t(p);
        t.node[link - 1].parent = uint16_t(p);
    }
}

// Moves what x holds to y, the heavy end of its run of equal weights, and
// what y holds to x. False when y is x's parent: only a tree that lost its
// order gets there.
bool Exchange(Tree& t, uint32_t x, uint32_t y) {
    if (y == t.node[x].parent) return false;
    uint16_t link = t.node[x].link;
    t.node[x].link = t.node[y].link;
    t.node[y].link = link;
    t.node[x].weight = t.node[y].weight;
    Rehome(t, x);
    Rehome(t, y);
    if (t.changedCount + 2 <= kMaxChanged) {
        t.changed[t.changedCount] = uint16_t(x);
        t.changed[t.changedCount + 1] = uint16_t(y);
    }
    t.changedCount += 2;
    return true;
}

// Adds 1 to the weight at x and at each of its ancestors, moving each to the
// heavy end of the run of nodes that weigh less than its new weight.
bool Update(Tree& t, uint32_t x) {
    if (t.node[kRoot].weight >= kWeightLimit) return false;  // the root weighs the most
    t.node[kSink].weight = kSinkWeight;
    for (;;) {
#pragma GCC unroll 4
        for (int i = 0; i < kUpdateStride; ++i) {
            uint32_t weight = t.node[x].weight + 1;
            uint32_t y = x;
            if (t.node[y - 1].weight < weight) [[unlikely]] {
                do --y; while (t.node[y - 1].weight < weight);
                if (!Exchange(t, x, y)) return false;
            }
            t.node[y].weight = weight;
            x = t.node[y].parent;
        }
        if (x == kSink) return true;
    }
}

// Splits the lightest node into a leaf of its own symbol and a new leaf of
// weight 0 for value (the lighter one), then updates from the new leaf.
bool Escape(Tree& t, uint32_t value) {
    uint32_t split = t.end - 1;
    if (t.leafAt[value] || !(t.node[split].link & kLeaf) || t.end + 2 > kRoot + HUFFMAN_MAX_NODES) return false;
    uint32_t moved = t.end, added = t.end + 1;
    t.end += 2;
    t.node[moved].weight = t.node[split].weight;
    t.node[moved].link = t.node[split].link;
    t.node[added].weight = 0;
    t.node[added].link = uint16_t(kLeaf | value);
    t.node[moved].parent = t.node[added].parent = uint16_t(split);
    t.node[split].link = uint16_t(added);
    Rehome(t, moved);
    Rehome(t, added);
    return Update(t, added);
}

// Bits of the input, least significant first; count is how many of buffer are real.
struct Bits {
    const BYTE* in;
    const BYTE* end;
    uint64_t buffer = 0;
    int count = 0;
};

inline void Fill(Bits& b) {
    if (b.end - b.in >= 8) {
        uint64_t word;
        std::memcpy(&word, b.in, 8);  // little-endian hosts only, as the suite is
        b.buffer |= word << b.count;
        b.in += (63 - b.count) >> 3;
        b.count |= 56;
        return;
    }
    while (b.count <= 56 && b.in < b.end) {
        b.buffer |= uint64_t(*b.in++) << b.count;
        b.count += 8;
    }
}

bool Read(Bits& b, int count, uint32_t* value) {
    if (b.count < count) Fill(b);
    if (b.count < count) return false;
    *value = uint32_t(b.buffer & ((uint64_t(1) << count) - 1));
    b.buffer >>= count;
    b.count -= count;
    return true;
}

// From the root's lighter child, bit 1 takes the heavier sibling, an internal
// node leads on to its lighter child, and a leaf ends the symbol. -1: the
// input ended first.
int DecodeSymbol(const Tree& t, Bits& b) {
    if (b.count < 32) Fill(b);
    uint64_t buffer = b.buffer;
    int count = b.count;
    uint32_t node = t.node[kRoot].link;
    if (count >= int(t.tableBits)) {
        uint32_t entry = t.table[buffer & ((1u << t.tableBits) - 1)];
        int used = int(entry >> 16);
        buffer >>= used;
        count -= used;
        if (entry & kLeaf) {
            b.buffer = buffer;
            b.count = count;
            return int(entry & (kLeaf - 1));
        }
        node = entry & 0xFFFF;
    }
    for (;;) {
        if (count == 0) {
            b.buffer = buffer;
            b.count = 0;
            Fill(b);
            if (b.count == 0) return -1;
            buffer = b.buffer;
            count = b.count;
        }
        uint32_t link = t.node[node - uint32_t(buffer & 1)].link;
        buffer >>= 1;
        --count;
        if (link & kLeaf) {
            b.buffer = buffer;
            b.count = count;
            return int(link & ~kLeaf);
        }
        node = link;
    }
}

struct Decoder {
    HuffmanTree built;
    Tree tree;
};

DecodeStatus DecodeStream(Decoder& d, Bits& bits, BYTE* out, DWORD room, DWORD* written) {
    uint32_t type;
    if (!Read(bits, 8, &type)) return HUFFMAN_INPUT_ENDED;
    if (!HuffmanTreeBuild(&d.built, type)) return HUFFMAN_BAD_TYPE;
    Copy(d.built, d.tree);
    Tree& t = d.tree;
    bool adaptive = type == 0;
    t.tableBits = adaptive ? kAdaptiveTableBits : kTableBits;
    FillTable(t, kRoot, 0, 0);
    while (*written < room) {
        int symbol = DecodeSymbol(t, bits);
        if (symbol < 0) return HUFFMAN_INPUT_ENDED;
        if (symbol == int(HUFFMAN_ESCAPE_SYMBOL)) {
            uint32_t value;
            if (!Read(bits, 8, &value)) return HUFFMAN_INPUT_ENDED;
            if (!Escape(t, value)) return HUFFMAN_BAD_SYMBOL;
            // The static types weigh a new byte once more.
            if (!adaptive && !Update(t, t.leafAt[value])) return HUFFMAN_BAD_SYMBOL;
            t.changedCount = kMaxChanged + 1;
            symbol = int(value);
        }
        if (symbol == int(HUFFMAN_END_SYMBOL)) break;
        out[(*written)++] = BYTE(symbol);
        if (adaptive && !Update(t, t.leafAt[symbol])) return HUFFMAN_BAD_SYMBOL;
        if (t.changedCount) RefillChanged(t);
    }
    return DECODE_OK;
}

}  // namespace

DecodeStatus HuffmanDecompress(void* output, DWORD* outputLength, const void* input, DWORD inputLength,
                               const char*) {
    if (!output || !outputLength || !input) return HUFFMAN_INPUT_ENDED;
    // Not zero-filled: the build clears what it uses.
    Decoder* d = static_cast<Decoder*>(MEMORY_ALLOC(sizeof(Decoder), 0));
    const BYTE* in = static_cast<const BYTE*>(input);
    Bits bits{in, in + inputLength};
    DWORD written = 0;
    DecodeStatus status = DecodeStream(*d, bits, static_cast<BYTE*>(output), *outputLength, &written);
    MEMORY_FREE(d);
    *outputLength = written;
    return status;
}
