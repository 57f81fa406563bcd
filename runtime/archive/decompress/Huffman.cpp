// The adaptive Huffman decoder and the tree it shares with the encoder.
#include "runtime/archive/decompress/Huffman.h"

#include <cstring>
#include <initializer_list>

#include "runtime/Memory.h"
#include "runtime/archive/decompress/BitReader.h"

namespace {

constexpr DWORD kWeightLimit = 0x7FFFFFFF;  // far beyond any real stream; guards wrap-around
constexpr int kCacheBits = 7;

HuffmanNode* NewNode(HuffmanTree* tree, DWORD weight, DWORD symbol) {
    if (tree->nodeCount >= HUFFMAN_MAX_NODES) return nullptr;
    HuffmanNode* node = &tree->nodes[tree->nodeCount++];
    std::memset(node, 0, sizeof *node);
    node->weight = weight;
    node->symbol = symbol;
    return node;
}

void Link(HuffmanTree* tree, HuffmanNode* lighter, HuffmanNode* heavier) {
    if (lighter) lighter->heavier = heavier; else tree->lightest = heavier;
    if (heavier) heavier->lighter = lighter; else tree->heaviest = lighter;
}

void InsertBefore(HuffmanTree* tree, HuffmanNode* node, HuffmanNode* before) {
    Link(tree, before->lighter, node);
    Link(tree, node, before);
}

void Append(HuffmanTree* tree, HuffmanNode* node) {
    Link(tree, tree->heaviest, node);
    node->heavier = nullptr;
    tree->heaviest = node;
}

void Prepend(HuffmanTree* tree, HuffmanNode* node) {
    if (tree->lightest) {
        InsertBefore(tree, node, tree->lightest);
    } else {
        node->lighter = node->heavier = nullptr;
        tree->lightest = tree->heaviest = node;
    }
}

// Right before the first node from `from` on whose weight is at least the
// node's, or at the heavy end when the node is not lighter than the heaviest.
void Place(HuffmanTree* tree, HuffmanNode* node, HuffmanNode* from) {
    if (!tree->heaviest || node->weight >= tree->heaviest->weight) {
        Append(tree, node);
        return;
    }
    HuffmanNode* at = from;
    while (at->weight < node->weight) at = at->heavier;
    InsertBefore(tree, node, at);
}

// Exchanges the list positions of a and b (a lighter than b).
void SwapPositions(HuffmanTree* tree, HuffmanNode* a, HuffmanNode* b) {
    HuffmanNode* beforeA = a->lighter;
    HuffmanNode* afterB = b->heavier;
    if (a->heavier == b) {
        Link(tree, beforeA, b);
        Link(tree, b, a);
        Link(tree, a, afterB);
        return;
    }
    HuffmanNode* afterA = a->heavier;
    HuffmanNode* beforeB = b->lighter;
    Link(tree, beforeA, b);
    Link(tree, b, afterA);
    Link(tree, beforeB, a);
    Link(tree, a, afterB);
}

// Exchanges x and y in the list and under their parents.
void Exchange(HuffmanTree* tree, HuffmanNode* x, HuffmanNode* y) {
    HuffmanNode* parentX = x->parent;
    HuffmanNode* parentY = y->parent;
    HuffmanNode* parents[2] = {parentX, parentY != parentX ? parentY : nullptr};
    for (HuffmanNode* parent : parents) {
        if (!parent) continue;
        if (parent->child == x) parent->child = y;
        else if (parent->child == y) parent->child = x;
    }
    x->parent = parentY;
    y->parent = parentX;
    SwapPositions(tree, x, y);
}

void PlaceLeaves(HuffmanTree* tree, const BYTE* weights) {
    for (DWORD value = 0; value < 256; ++value) {
        if (weights[value] == 0) continue;
        HuffmanNode* leaf = NewNode(tree, weights[value], value);
        tree->leaves[value] = leaf;
        Place(tree, leaf, tree->lightest);
    }
    for (DWORD symbol : {HUFFMAN_END_SYMBOL, HUFFMAN_ESCAPE_SYMBOL}) {
        HuffmanNode* leaf = NewNode(tree, 1, symbol);
        tree->leaves[symbol] = leaf;
        Prepend(tree, leaf);
    }
}

// Pairs the lightest two nodes left, from the light end on, until one remains.
void PairNodes(HuffmanTree* tree) {
    HuffmanNode* q = tree->lightest;
    while (q->heavier) {
        HuffmanNode* r = q->heavier;
        HuffmanNode* parent = NewNode(tree, q->weight + r->weight, 0);
        parent->child = q;
        q->parent = r->parent = parent;
        Place(tree, parent, r->heavier ? r->heavier : r);
        q = r->heavier;
    }
    tree->root = q;
}

}  // namespace

BOOL HuffmanTreeBuild(HuffmanTree* tree, DWORD type) {
    if (!tree || type >= HUFFMAN_TYPE_COUNT) return FALSE;
    std::memset(tree, 0, sizeof *tree);
    PlaceLeaves(tree, HUFFMAN_WEIGHTS[type]);
    PairNodes(tree);
    return TRUE;
}

BOOL HuffmanTreeUpdate(HuffmanTree* tree, HuffmanNode* node) {
    if (!tree || !node) return FALSE;
    for (HuffmanNode* x = node; x; x = x->parent) {
        if (x->weight >= kWeightLimit) return FALSE;
        ++x->weight;
        HuffmanNode* y = x;
        while (y->heavier && y->heavier->weight < x->weight) y = y->heavier;
        if (y == x) continue;
        if (y == x->parent) return FALSE;  // only a tree that lost its order gets here
        Exchange(tree, x, y);
    }
    return TRUE;
}

BOOL HuffmanTreeEscape(HuffmanTree* tree, BYTE value) {
    if (!tree || tree->leaves[value]) return FALSE;
    HuffmanNode* split = tree->lightest;
    if (!split || split->child || tree->nodeCount + 2 > HUFFMAN_MAX_NODES) return FALSE;
    HuffmanNode* moved = NewNode(tree, split->weight, split->symbol);
    HuffmanNode* added = NewNode(tree, 0, value);
    moved->parent = added->parent = split;
    split->child = added;
    tree->leaves[moved->symbol] = moved;
    tree->leaves[value] = added;
    Prepend(tree, moved);
    Prepend(tree, added);
    return HuffmanTreeUpdate(tree, added);
}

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

DecodeStatus HuffmanDecompress(void* output, DWORD* outputLength, const void* input, DWORD inputLength,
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
