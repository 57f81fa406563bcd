/*
 * Checks the array-based Huffman decoder, the linked tree it is compared with, and the weight
 * table. The tree tests build and change a HuffmanTree directly and let ExpectSound examine its
 * links and weights after each step. The decoding tests send encoded or handmade streams through
 * Decode and compare status and bytes. The last test runs both decoders on the same randomly made
 * streams, so a change in behaviour shows even on damaged input where no fixed answer is written
 * down.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "runtime/archive/decompress/Huffman.h"
#include "tests/decompress/HuffmanReference.h"
#include "tests/decompress/DecompressTestSupport.h"
#include "tools/encoders/Encoders.h"

namespace {

struct Decoded {
    DecodeStatus status;
    Bytes out;
};

// length carries the room in and the decoded size out, and the vector is cut to that size. A small
// room makes the decoder stop early, as StopsWhenTheRoomIsFull needs.
Decoded Decode(const Bytes& stream, DWORD room = 1 << 20) {
    Decoded d{0, Bytes(room)};
    DWORD length = room;
    d.status = HuffmanDecompress(d.out.data(), &length, stream.data(), DWORD(stream.size()), "t");
    d.out.resize(length);
    return d;
}

// The order list is sorted by weight, every parent weighs what its children
// weigh together, the heavier child follows the lighter one, and every leaf
// is where the symbol table says.
void ExpectSound(const HuffmanTree& tree) {
    // Counts the nodes met on the way from lightest to heaviest. It also ends the walk with a
    // failure if the heavier links form a cycle, since the count then passes nodeCount.
    DWORD seen = 0;
    ASSERT_EQ(tree.root, tree.heaviest);
    ASSERT_EQ(tree.root->parent, nullptr);
    for (const HuffmanNode* n = tree.lightest; n; n = n->heavier, ++seen) {
        ASSERT_LE(seen, tree.nodeCount);
        if (n->heavier) {
            ASSERT_LE(n->weight, n->heavier->weight);
        }
        if (n->child) {
            // child points to the lighter of two siblings, and the other is its direct neighbour
            // in the order list. The parent check on that neighbour therefore proves that siblings
            // are adjacent.
            const HuffmanNode* heavy = n->child->heavier;
            ASSERT_NE(heavy, nullptr);
            ASSERT_EQ(n->child->parent, n);
            ASSERT_EQ(heavy->parent, n);
            ASSERT_EQ(n->weight, n->child->weight + heavy->weight);
        } else {
            ASSERT_EQ(tree.leaves[n->symbol], n);
        }
        // The root has no parent to look into. Any other node must be one of its parent's two
        // children, or an exchange of nodes has left a stale link.
        if (n != tree.root) {
            const HuffmanNode* p = n->parent;
            ASSERT_TRUE(p->child == n || p->child->heavier == n);
        }
    }
    EXPECT_EQ(seen, tree.nodeCount);
}

}  // namespace

TEST(HuffmanWeights, RowsHoldTheKnownFacts) {
    const int nonZero[9] = {2, 256, 98, 256, 16, 64, 18, 34, 66};
    for (int t = 0; t < 9; ++t) {
        int count = 0;
        for (int v = 0; v < 256; ++v) count += HUFFMAN_WEIGHTS[t][v] != 0;
        EXPECT_EQ(count, nonZero[t]) << "row " << t;
    }
    EXPECT_EQ(HUFFMAN_WEIGHTS[0][0], 10);
    EXPECT_EQ(HUFFMAN_WEIGHTS[0][255], 2);
    const BYTE row4[16] = {255, 251, 152, 154, 132, 133, 99, 100, 62, 62, 34, 34, 19, 19, 24, 23};
    for (int v = 0; v < 256; ++v) EXPECT_EQ(HUFFMAN_WEIGHTS[4][v], v < 16 ? row4[v] : 0) << v;
}

TEST(HuffmanTree, BuildsSoundTreesForEveryType) {
    // One tree object serves all nine builds, so a build must leave nothing over from the type
    // before it.
    auto tree = std::make_unique<HuffmanTree>();
    for (DWORD t = 0; t < 9; ++t) {
        ASSERT_TRUE(HuffmanTreeBuild(tree.get(), t));
        ExpectSound(*tree);
        // Escape and end have to be the two lightest leaves, in this order, in every fresh tree.
        EXPECT_EQ(tree->lightest->symbol, HUFFMAN_ESCAPE_SYMBOL) << t;
        EXPECT_EQ(tree->lightest->heavier->symbol, HUFFMAN_END_SYMBOL) << t;
    }
    EXPECT_FALSE(HuffmanTreeBuild(tree.get(), 9));
}

TEST(HuffmanTree, StaysSoundThroughUpdatesAndEscapes) {
    auto tree = std::make_unique<HuffmanTree>();
    std::mt19937 random(5);
    // These types start with 2, 16 and 18 weighted byte values, so many bytes have to enter
    // through an escape first.
    for (DWORD t : {0u, 4u, 6u}) {
        ASSERT_TRUE(HuffmanTreeBuild(tree.get(), t));
        for (int i = 0; i < 3000; ++i) {
            BYTE v = BYTE(random() % 256);
            // Follows the decoder's rule: a byte with a leaf only gains weight, while a byte
            // without one must be escaped in before it can be updated.
            if (tree->leaves[v]) {
                ASSERT_TRUE(HuffmanTreeUpdate(tree.get(), tree->leaves[v]));
            } else {
                ASSERT_TRUE(HuffmanTreeEscape(tree.get(), v));
                EXPECT_FALSE(HuffmanTreeEscape(tree.get(), v));  // already there
            }
            ExpectSound(*tree);
        }
        // Every byte is in: the node table is full and nothing more can be added.
        EXPECT_EQ(tree->nodeCount, HUFFMAN_MAX_NODES) << t;
        EXPECT_FALSE(HuffmanTreeEscape(tree.get(), BYTE(random())));
    }
}

TEST(HuffmanDecode, KnownStreamsOfType0) {
    // Type 0 starts as: escape 000, end 001, byte 255 01, byte 0 1.
    struct Case {
        const char* name;
        Bytes stream;
        Bytes out;
    } cases[] = {
        {"end first", B({0x00, 0x04}), Bytes()},
        {"byte 0 then end", B({0x00, 0x09}), B({0x00})},
        {"byte 255 then end", B({0x00, 0x12}), B({0xFF})},
    };
    for (const Case& c : cases) {
        Decoded d = Decode(c.stream);
        EXPECT_EQ(d.status, DECODE_OK) << c.name;
        EXPECT_EQ(d.out, c.out) << c.name;
    }
}

TEST(HuffmanDecode, RoundTripsEveryType) {
    for (const DataKind& kind : kDataKinds) {
        Bytes data = kind.make(6000, 11);
        for (int t = 0; t < 9; ++t) {
            Bytes stream;
            ASSERT_TRUE(HuffmanCompress(t, data.data(), data.size(), stream));
            EXPECT_EQ(stream[0], t);
            Decoded d = Decode(stream);
            EXPECT_EQ(d.status, DECODE_OK) << kind.name << " type " << t;
            EXPECT_EQ(d.out, data) << kind.name << " type " << t;
        }
    }
    // Adaptive coding of text is worth it.
    Bytes text = TextData(6000), stream;
    ASSERT_TRUE(HuffmanCompress(0, text.data(), text.size(), stream));
    EXPECT_LT(stream.size(), text.size() * 7 / 10);
}

TEST(HuffmanDecode, StopsWhenTheRoomIsFull) {
    Bytes data = TextData(1000), stream;
    ASSERT_TRUE(HuffmanCompress(2, data.data(), data.size(), stream));
    // A full room counts as success even though the end symbol was not reached, so a caller cannot
    // tell from the status that data was left over.
    Decoded d = Decode(stream, 300);
    EXPECT_EQ(d.status, DECODE_OK);
    EXPECT_EQ(d.out, Bytes(data.begin(), data.begin() + 300));
}

TEST(HuffmanDecode, FailsOnBadStreams) {
    Bytes data = BinaryData(500), stream;
    ASSERT_TRUE(HuffmanCompress(0, data.data(), data.size(), stream));
    // Half the stream has lost its end symbol, so the decoder must run dry rather than finish.
    Bytes cut(stream.begin(), stream.begin() + stream.size() / 2);
    struct Case {
        const char* name;
        Bytes stream;
        DecodeStatus status;
    } cases[] = {
        {"empty", Bytes(), HUFFMAN_INPUT_ENDED},
        {"type 9", B({0x09, 0x00}), HUFFMAN_BAD_TYPE},
        {"type 255", B({0xFF, 0xFF}), HUFFMAN_BAD_TYPE},
        {"type only", B({0x03}), HUFFMAN_INPUT_ENDED},
        {"cut in half", cut, HUFFMAN_INPUT_ENDED},
        // Escape (000) of byte 0, which type 0 already holds.
        {"escape of a known byte", B({0x00, 0x00, 0x00}), HUFFMAN_BAD_SYMBOL},
    };
    for (const Case& c : cases) EXPECT_EQ(Decode(c.stream).status, c.status) << c.name;
}

// Sound streams of every type over random alphabets, the same with bits
// flipped or cut short, and plain noise: the array decoder must give exactly
// what the linked-tree decoder gives, status and bytes.
TEST(HuffmanDecode, AgreesWithTheLinkedTreeDecoder) {
    for (uint32_t seed = 0; seed < 400; ++seed) {
        std::mt19937 rng(seed);
        // Types 0 to 8 are real; a draw of 9 selects the noise branch.
        int type = int(rng() % 10);
        Bytes stream;
        if (type < 9) {
            Bytes data(rng() % 6000);
            uint32_t alphabet = 1 + rng() % 256, skew = rng() % 4;
            for (BYTE& b : data) {
                uint32_t r = rng() % alphabet;
                // Keeping the smallest of up to four draws favours low values, which gives the
                // uneven frequencies that stretch the tree.
                for (uint32_t i = 0; i < skew; ++i) r = std::min(r, uint32_t(rng() % alphabet));
                // 97 is odd, so different r below 256 stay different bytes after the cut to 8
                // bits. With seed 10, r = 3 gives 301, stored as 45.
                b = BYTE(r * 97 + seed);
            }
            ASSERT_TRUE(HuffmanCompress(type, data.data(), data.size(), stream));
        } else {
            stream.resize(rng() % 3000);
            for (BYTE& b : stream) b = BYTE(rng());
            stream[0] = BYTE(rng() % 12);
        }
        switch (seed % 4) {
        case 1:
            // The bound is drawn anew on each pass, but it lies between 1 and 4, so one to four
            // flips take place.
            for (int i = 0; i < 1 + int(rng() % 4) && !stream.empty(); ++i) stream[rng() % stream.size()] ^= BYTE(1 << rng() % 8);
            break;
        // The added 1 lets the full length be drawn and keeps the modulus above zero for an empty
        // stream.
        case 2: stream.resize(rng() % (stream.size() + 1)); break;
        }
        // Every fifth seed gets a room of 0 to 2999 bytes, often too small for the data. The
        // others get 16384, more than the longest input of 5999 bytes.
        DWORD room = seed % 5 == 0 ? DWORD(rng() % 3000) : 1 << 14;
        // The spare byte keeps the buffers non-empty when room is 0. As whole buffers are
        // compared, it also shows a write just past the room by one decoder, and differing bytes
        // beyond the reported length.
        Bytes want(room + 1), got(room + 1);
        DWORD wantLength = room, gotLength = room;
        DecodeStatus wantStatus = HuffmanReferenceDecompress(want.data(), &wantLength, stream.data(), DWORD(stream.size()), "t");
        DecodeStatus gotStatus = HuffmanDecompress(got.data(), &gotLength, stream.data(), DWORD(stream.size()), "t");
        ASSERT_EQ(gotStatus, wantStatus) << "seed " << seed;
        ASSERT_EQ(gotLength, wantLength) << "seed " << seed;
        ASSERT_EQ(got, want) << "seed " << seed;
    }
}
