// The tree of the adaptive Huffman method, shared by its encoder and decoder.
#include "runtime/archive/decompress/Huffman.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr DWORD kWeightLimit = 0x7FFFFFFF;  // far beyond any real stream; guards wrap-around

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
