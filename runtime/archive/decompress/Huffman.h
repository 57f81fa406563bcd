// The adaptive Huffman method (mask bit 0x01): its tree, shared with the
// encoder in tools/encoders, and its decoder.
//
// Every node stands in one order list whose weights never decrease from the
// light end to the heavy end; the heavier child of an internal node is the
// node right after its lighter child.
#pragma once

#include "Win32/WinTypes.h"
#include "runtime/archive/decompress/DecodeStatus.h"

inline constexpr DWORD HUFFMAN_TYPE_COUNT = 9;
inline constexpr DWORD HUFFMAN_END_SYMBOL = 256;     // ends the data
inline constexpr DWORD HUFFMAN_ESCAPE_SYMBOL = 257;  // next 8 bits: a byte not yet in the tree
inline constexpr DWORD HUFFMAN_SYMBOL_COUNT = 258;
inline constexpr DWORD HUFFMAN_MAX_NODES = 2 * HUFFMAN_SYMBOL_COUNT - 1;

// Row t weights the byte values of compression type t; 0 = not in the tree.
extern const BYTE HUFFMAN_WEIGHTS[HUFFMAN_TYPE_COUNT][256];

struct HuffmanNode {
    HuffmanNode* lighter;  // neighbour towards the light end of the order list
    HuffmanNode* heavier;  // neighbour towards the heavy end
    HuffmanNode* parent;
    HuffmanNode* child;    // lighter child; null for a leaf
    DWORD weight;
    DWORD symbol;          // leaves only
};

struct HuffmanTree {
    HuffmanNode nodes[HUFFMAN_MAX_NODES];
    DWORD nodeCount;
    HuffmanNode* lightest;  // light end of the order list
    HuffmanNode* heaviest;  // heavy end
    HuffmanNode* root;
    HuffmanNode* leaves[HUFFMAN_SYMBOL_COUNT];  // leaf of each symbol, or null
};

// Builds the initial tree of a compression type. FALSE for a type above 8.
BOOL HuffmanTreeBuild(HuffmanTree* tree, DWORD type);
// Adds 1 to the weight of node and of each of its ancestors, moving each past
// the lighter nodes that follow it. FALSE when the tree is not sound.
BOOL HuffmanTreeUpdate(HuffmanTree* tree, HuffmanNode* node);
// Splits the lightest node to add a leaf for value (which must not be in the
// tree yet), then updates from the new leaf. FALSE when it cannot be added.
BOOL HuffmanTreeEscape(HuffmanTree* tree, BYTE value);

// Decodes a stream (a HUFFMAN_ status of DecodeStatus.h): 8 bits of compression type, then codes, least significant
// bit first. Stops at the end symbol or when the room (*outputLength on entry)
// is full; *outputLength becomes the bytes written (also on failure).
DecodeStatus HuffmanDecompress(void* output, DWORD* outputLength, const void* input, DWORD inputLength,
                      const char* fileName);
