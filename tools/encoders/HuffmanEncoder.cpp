// The adaptive Huffman encoder: it builds and updates the very tree the
// decoder keeps (runtime/archive/decompress/Huffman.h), so both walk the same codes.
#include <memory>

#include "runtime/archive/decompress/Huffman.h"
#include "tools/encoders/BitWriter.h"
#include "tools/encoders/Encoders.h"

namespace {

// The path from the root to leaf: at each level 0 for a lighter child, 1 for
// a heavier one, root side first.
bool PutCode(BitWriter& writer, const HuffmanNode* leaf) {
    uint8_t bits[HUFFMAN_MAX_NODES];
    size_t depth = 0;
    for (const HuffmanNode* node = leaf; node->parent; node = node->parent) {
        if (depth == HUFFMAN_MAX_NODES) return false;
        bits[depth++] = node->parent->child == node ? 0 : 1;
    }
    while (depth > 0) writer.Put(bits[--depth], 1);
    return true;
}

bool PutByte(HuffmanTree& tree, BitWriter& writer, int type, uint8_t value) {
    if (tree.leaves[value]) {
        if (!PutCode(writer, tree.leaves[value])) return false;
    } else {
        if (!PutCode(writer, tree.leaves[HUFFMAN_ESCAPE_SYMBOL])) return false;
        writer.Put(value, 8);
        if (!HuffmanTreeEscape(&tree, value)) return false;
        if (type != 0 && !HuffmanTreeUpdate(&tree, tree.leaves[value])) return false;
    }
    return type != 0 || HuffmanTreeUpdate(&tree, tree.leaves[value]);
}

}  // namespace

bool HuffmanCompress(int type, const uint8_t* data, size_t size, ByteVector& out) {
    if (type < 0 || type >= int(HUFFMAN_TYPE_COUNT) || (!data && size > 0)) return false;
    auto tree = std::make_unique<HuffmanTree>();
    if (!HuffmanTreeBuild(tree.get(), DWORD(type))) return false;
    BitWriter writer(out);
    writer.Put(uint32_t(type), 8);
    for (size_t i = 0; i < size; ++i)
        if (!PutByte(*tree, writer, type, data[i])) return false;
    if (!PutCode(writer, tree->leaves[HUFFMAN_END_SYMBOL])) return false;
    writer.Flush();
    return true;
}
