// The linked-tree Huffman decoder the array-based one replaced.
#pragma once

#include "runtime/archive/decompress/Huffman.h"

DecodeStatus HuffmanReferenceDecompress(void* output, DWORD* outputLength, const void* input, DWORD inputLength,
                                        const char* fileName);
