// The adaptive Huffman decoder as it stood before the array-based one: it
// walks the linked tree of Huffman.h bit by bit. Kept to check the new
// decoder against.
#include "tests/decompress/HuffmanReference.h"

#include <cstring>

#include "runtime/Memory.h"
#include "runtime/archive/decompress/BitReader.h"

namespace {

constexpr int kCacheBits = 7;

}  // namespace

namespace {

// All state of one decode: the bit reader over the input and the tree.
struct HuffmanDecoder {
    BitReader bits;
    HuffmanTree tree;
    // Walks of 7-bit prefixes for the static types; emptied on every tree change.
    struct CacheEntry {
        HuffmanNode* node;  // the leaf reached, or the node the next bit is taken at
        BYTE bits;          // bits used; 0: empty
        bool leaf;          // node is the decoded leaf
    } cache[1 << kCacheBits];
};

bool ReadBits(HuffmanDecoder& d, int count, DWORD* value) { return BitReaderRead(d.bits, count, value); }

// One step of the walk: bit 1 moves to the heavier sibling; an internal node
// leads on to its lighter child. Returns the leaf, or null to go on with *node
// (itself null when the tree has no such node).
HuffmanNode* Step(HuffmanNode** node, DWORD bit) {
    HuffmanNode* n = bit ? (*node)->heavier : *node;
    if (!n) {
        *node = nullptr;
        return nullptr;
    }
    if (!n->child) return n;
    *node = n->child;
    return nullptr;
}

// Walks up to `bits` bits of `prefix`; entry.bits is how many were used.
HuffmanDecoder::CacheEntry WalkPrefix(HuffmanNode* start, DWORD prefix, int bits) {
    HuffmanNode* node = start;
    for (int i = 0; i < bits; ++i) {
        HuffmanNode* leaf = Step(&node, (prefix >> i) & 1);
        if (leaf) return {leaf, BYTE(i + 1), true};
        if (!node) return {nullptr, 0, false};
    }
    return {node, BYTE(bits), false};
}

DecodeStatus DecodeSymbol(HuffmanDecoder& d, bool useCache, DWORD* symbol) {
    HuffmanNode* node = d.tree.root ? d.tree.root->child : nullptr;
    if (!node) return HUFFMAN_BAD_SYMBOL;
    if (useCache && BitReaderFill(d.bits, kCacheBits) >= kCacheBits) {
        DWORD prefix = BitReaderPeek(d.bits, kCacheBits);
        HuffmanDecoder::CacheEntry& entry = d.cache[prefix];
        if (entry.bits == 0) entry = WalkPrefix(node, prefix, kCacheBits);
        if (!entry.node) return HUFFMAN_BAD_SYMBOL;
        BitReaderDrop(d.bits, entry.bits);
        if (entry.leaf) {
            *symbol = entry.node->symbol;
            return DECODE_OK;
        }
        node = entry.node;
    }
    // A path never visits more nodes than the tree has; more means a cycle.
    for (DWORD steps = 0; steps <= d.tree.nodeCount; ++steps) {
        if (d.bits.count == 0 && BitReaderFill(d.bits, BIT_READER_MAX_FILL) == 0) return HUFFMAN_INPUT_ENDED;
        DWORD bit = BitReaderPeek(d.bits, 1);
        BitReaderDrop(d.bits, 1);
        HuffmanNode* leaf = Step(&node, bit);
        if (leaf) {
            *symbol = leaf->symbol;
            return DECODE_OK;
        }
        if (!node) return HUFFMAN_BAD_SYMBOL;
    }
    return HUFFMAN_BAD_SYMBOL;
}

DecodeStatus DecodeEscape(HuffmanDecoder& d, DWORD type, DWORD* symbol) {
    DWORD value;
    if (!ReadBits(d, 8, &value)) return HUFFMAN_INPUT_ENDED;
    if (!HuffmanTreeEscape(&d.tree, BYTE(value))) return HUFFMAN_BAD_SYMBOL;
    // The static types weigh a new byte once more.
    if (type != 0 && !HuffmanTreeUpdate(&d.tree, d.tree.leaves[value])) return HUFFMAN_BAD_SYMBOL;
    std::memset(d.cache, 0, sizeof d.cache);
    *symbol = value;
    return DECODE_OK;
}

DecodeStatus DecodeStream(HuffmanDecoder& d, BYTE* out, DWORD room, DWORD* written) {
    DWORD type;
    if (!ReadBits(d, 8, &type)) return HUFFMAN_INPUT_ENDED;
    if (!HuffmanTreeBuild(&d.tree, type)) return HUFFMAN_BAD_TYPE;
    bool adaptive = type == 0;
    while (*written < room) {
        DWORD symbol;
        DecodeStatus status = DecodeSymbol(d, !adaptive, &symbol);
        if (status == DECODE_OK && symbol == HUFFMAN_ESCAPE_SYMBOL)
            status = DecodeEscape(d, type, &symbol);
        if (status != DECODE_OK) return status;
        if (symbol == HUFFMAN_END_SYMBOL) break;
        out[(*written)++] = BYTE(symbol);
        if (adaptive && !HuffmanTreeUpdate(&d.tree, d.tree.leaves[symbol])) return HUFFMAN_BAD_SYMBOL;
    }
    return DECODE_OK;
}

}  // namespace

DecodeStatus HuffmanReferenceDecompress(void* output, DWORD* outputLength, const void* input, DWORD inputLength,
                      const char*) {
    if (!output || !outputLength || !input) return HUFFMAN_INPUT_ENDED;
    HuffmanDecoder* d = static_cast<HuffmanDecoder*>(MEMORY_ALLOC(sizeof(HuffmanDecoder), MEM_ZEROFILL));
    d->bits = BitReaderOver(static_cast<const BYTE*>(input), inputLength);
    DWORD written = 0;
    DecodeStatus status = DecodeStream(*d, static_cast<BYTE*>(output), *outputLength, &written);
    MEMORY_FREE(d);
    *outputLength = written;
    return status;
}
