/*
 * Tests the engine's pool allocator, linked list, growable array, hash table and reference-counted
 * base class. The list is intrusive: links sit inside the elements, and a list reaches them by a
 * fixed offset. Later tests put the pieces together, with list heads stored in a growable array
 * and hash nodes taken from a pool. Small helpers copy a list or table into a vector, so a whole
 * order can be compared at once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "Engine/Source/Base/DataAllocator.h"
#include "Engine/Source/Base/GrowableArray.h"
#include "Engine/Source/Base/HashTable.h"
#include "Engine/Source/Base/LinkedList.h"
#include "Engine/Source/Base/RefObject.h"
#include "runtime/Error.h"
#include "runtime/Memory.h"
#include "runtime/String.h"

namespace {

struct PoolCase {
    DWORD elementSize, perChunk;
    DWORD wantSize, wantPerChunk;
};

// An element is at least one pointer wide and a chunk holds at least one element, so 2 and 0
// become sizeof(void*) and 1. Sizes above the minimum may be rounded up too, as 13 is to 16, while
// 32 and 512 stay as given.
TEST(DataAllocator, RaisesSizeAndChunkToTheirMinimums) {
    const PoolCase cases[] = {
        {2, 0, sizeof(void*), 1},
        {0, 5, sizeof(void*), 5},
        {13, 3, 16, 3},
        {32, 512, 32, 512},
    };
    for (const PoolCase& c : cases) {
        CDataAllocator pool(c.elementSize, c.perChunk);
        EXPECT_EQ(pool.ElementSize(), c.wantSize) << c.elementSize;
        EXPECT_EQ(pool.ElementsPerChunk(), c.wantPerChunk) << c.perChunk;
    }
}

TEST(DataAllocator, OneElementPerChunkTakesAChunkPerAllocation) {
    CDataAllocator pool(2, 0);
    std::set<void*> seen;
    for (int i = 0; i < 3; ++i) seen.insert(pool.Allocate(FALSE, "", -2));
    EXPECT_EQ(seen.size(), 3u);
    EXPECT_EQ(pool.ChunkCount(), 3u);
    pool.FreeAll(nullptr, -1);
}

TEST(DataAllocator, ElementsAreDistinctReusedAndZeroFilledOnRequest) {
    CDataAllocator pool(24, 4);
    std::vector<char*> elements;
    // Nine elements at four to a chunk take three chunks: 4 + 4 + 1.
    for (int i = 0; i < 9; ++i) {
        auto* e = static_cast<char*>(pool.Allocate(FALSE, "", -2));
        std::memset(e, 0xA5, pool.ElementSize());  // no overlap, or the next link breaks
        elements.push_back(e);
    }
    EXPECT_EQ(pool.ChunkCount(), 3u);
    EXPECT_EQ(std::set<char*>(elements.begin(), elements.end()).size(), 9u);

    pool.Free(elements[4]);
    // The element just freed is the next one handed out, so no new chunk is needed. It still held
    // the 0xA5 pattern before, so the zeros can only come from the TRUE argument.
    auto* again = static_cast<char*>(pool.Allocate(TRUE, "", -2));
    EXPECT_EQ(again, elements[4]);
    for (DWORD i = 0; i < pool.ElementSize(); ++i) ASSERT_EQ(again[i], 0);
    EXPECT_EQ(pool.ChunkCount(), 3u);

    pool.FreeAll("", -2);
    EXPECT_EQ(pool.ChunkCount(), 0u);
    EXPECT_NE(pool.Allocate(FALSE, nullptr, -1), nullptr);  // usable again after FreeAll
    pool.FreeAll(nullptr, -1);
}

// The link is part of the element, so the list allocates nothing for it and the item has to
// outlive its time in the list.
struct Item {
    int value;
    ListLink link;
};

std::vector<int> Forward(const TypedList<Item>& list) {
    std::vector<int> out;
    for (Item* i = list.Head(); i != nullptr; i = list.Next(i)) out.push_back(i->value);
    return out;
}

// Follows the prev links, which Forward does not touch. Comparing both walks catches an insertion
// or removal that mends only one direction.
std::vector<int> Backward(const TypedList<Item>& list) {
    std::vector<int> out;
    for (Item* i = list.Tail(); i != nullptr; i = list.Prev(i)) out.push_back(i->value);
    return out;
}

TEST(LinkedList, AddsInsertsAndUnlinksInBothDirections) {
    Item items[5] = {{0, {}}, {1, {}}, {2, {}}, {3, {}}, {4, {}}};
    // The offset takes the list from a link back to the item around it, so it must name the same
    // member that the list is to use.
    TypedList<Item> list(offsetof(Item, link));
    EXPECT_TRUE(list.IsEmpty());
    // The list grows as 2; 0 2; 0 1 2; 0 1 2 4; 0 1 2 3 4, so it covers an empty list, both ends
    // and both kinds of middle insertion.
    list.AddTail(&items[2]);
    list.AddHead(&items[0]);
    list.InsertAfter(&items[0], &items[1]);
    list.AddTail(&items[4]);
    list.InsertBefore(&items[4], &items[3]);
    EXPECT_EQ(Forward(list), (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(Backward(list), (std::vector<int>{4, 3, 2, 1, 0}));

    // The last element's next word is the end link with its low bit set.
    EXPECT_TRUE(LinkedList::IsEndWord(items[4].link.next));
    EXPECT_FALSE(LinkedList::IsEndWord(items[3].link.next));

    // Takes out the head, the tail and then a middle element, since each has different neighbours
    // to mend.
    list.Unlink(&items[0]);
    list.Unlink(&items[4]);
    list.Unlink(&items[2]);
    list.Unlink(&items[2]);  // not in a list any more: nothing happens
    EXPECT_EQ(items[2].link.prev, nullptr);
    EXPECT_EQ(items[2].link.next, 0u);
    EXPECT_EQ(Forward(list), (std::vector<int>{1, 3}));
    EXPECT_EQ(Backward(list), (std::vector<int>{3, 1}));

    list.UnlinkAll();
    EXPECT_TRUE(list.IsEmpty());
    EXPECT_FALSE(list.IsLinked(&items[1]));
    // An element set free by UnlinkAll can go straight into a list again.
    list.AddHead(&items[3]);
    EXPECT_EQ(Forward(list), (std::vector<int>{3}));
}

// Each list has its own link member, so one object can stand in both, in a different order in
// each. Removing x from the first list must leave its place in the second alone.
TEST(LinkedList, ElementSitsInTwoListsThroughTwoLinks) {
    struct Both {
        ListLink a;
        ListLink b;
    } x, y;
    TypedList<Both> first(offsetof(Both, a)), second(offsetof(Both, b));
    first.AddTail(&x);
    first.AddTail(&y);
    second.AddTail(&y);
    second.AddTail(&x);
    EXPECT_EQ(first.Head(), &x);
    EXPECT_EQ(second.Head(), &y);
    first.Unlink(&x);
    EXPECT_EQ(second.Tail(), &x);
    EXPECT_EQ(first.Head(), &y);
}

// With no granularity set, needs up to 20 go to the next power of two: 5 gives 8 and 20 gives 32.
// From 21 on, capacities are multiples of 21, so 32 gives 42.
TEST(GrowableArray, RoundsTheCapacityUp) {
    const struct {
        DWORD needed, capacity;
    } fresh[] = {{1, 1}, {3, 4}, {4, 4}, {5, 8}, {8, 8}, {12, 16}, {16, 16}, {20, 32}, {21, 21}, {32, 42}};
    for (const auto& c : fresh) {
        // The call may store a granularity through the pointer, so each case starts with a fresh
        // zero.
        DWORD granularity = 0;
        EXPECT_EQ(GrowableArrayRoundCapacity(c.needed, &granularity), c.capacity) << c.needed;
    }
    // Once set, the granularity stays and applies to small totals as well.
    DWORD granularity = 0;
    GrowableArrayRoundCapacity(25, &granularity);
    EXPECT_EQ(granularity, 21u);
    EXPECT_EQ(GrowableArrayRoundCapacity(5, &granularity), 21u);
    // Three lots of 21 make 63, one short of 64, so a fourth is added: 84.
    EXPECT_EQ(GrowableArrayRoundCapacity(64, &granularity), 84u);
}

TEST(GrowableArray, MovedListHeadsKeepTheirElements) {
    // SetCount makes elements without arguments, so this type supplies the link offset itself. The
    // move constructor matters because elements point back at their head: a head copied as plain
    // bytes would leave them pointing into the old storage.
    struct Head : TypedList<Item> {
        Head() : TypedList<Item>(offsetof(Item, link)) {}
        Head(Head&&) noexcept = default;
    };
    // Declared before the heads and so destroyed after them. A head unlinks its elements when it
    // goes away, so the items must still exist then.
    std::vector<Item> items(40);
    GrowableArray<Head> heads;
    heads.SetCount(2);
    for (int i = 0; i < 40; ++i) {
        items[i].value = i;
        // Even values go to head 0 and odd ones to head 1, 20 each; head 1 therefore starts with 1
        // and ends with 39.
        heads[i % 2].AddTail(&items[i]);
    }
    heads.SetCount(30);  // grows: every head is moved and relinked
    EXPECT_EQ(heads.Capacity(), 42u);
    EXPECT_EQ(Forward(heads[0]).size(), 20u);
    EXPECT_EQ(Backward(heads[1]).front(), 39);
    EXPECT_EQ(Forward(heads[1]).front(), 1);
    heads.SetCount(1);  // the dropped head unlinks its elements
    EXPECT_FALSE(heads[0].IsLinked(&items[1]));
    EXPECT_TRUE(heads[0].IsLinked(&items[0]));
}

struct NamedNode : OwnedKeyNode {
    int payload;
};

// New puts the node into the table under the given hash before it has a key, so SetKey must follow
// before anything looks the table up by text. The node has to keep its own copy of the key, since
// several tests pass the text of a temporary string.
NamedNode* Insert(HashTable<NamedNode>& table, const char* key, DWORD hash) {
    NamedNode* node = table.New(hash);
    node->SetKey(key);
    return node;
}

// Uses the string's real hash, so Find works. Nodes inserted with a made-up hash are looked up
// through FindNodeHashed with that same hash instead.
NamedNode* Insert(HashTable<NamedNode>& table, const char* key) { return Insert(table, key, StringHash(key)); }

// First and Next follow the order of insertion, not the buckets, so the result does not change
// when the table grows.
std::vector<std::string> Order(const HashTable<NamedNode>& table) {
    std::vector<std::string> keys;
    for (NamedNode* n = table.First(); n != nullptr; n = table.Next(n)) keys.push_back(n->key);
    return keys;
}

TEST(HashTable, CrowdingScoreOfOneCrowdedBucket) {
    HashTable<NamedNode> table;
    EXPECT_EQ(table.Find("anything"), nullptr);
    // An empty table has no buckets and a mask of -1. The first insertion creates four.
    EXPECT_EQ(table.BucketCount(), 0u);
    EXPECT_EQ(table.Mask(), -1);

    // The score rises by 0, 1, 1, 1, 1, 2, 3 and 4 as the chain gets longer, which makes 13 after
    // eight insertions. The ninth doubles the buckets and sets the score back to zero.
    const DWORD scores[] = {0, 1, 2, 3, 4, 6, 9, 13};
    for (int i = 0; i < 8; ++i) {
        // Multiples of 0x4000 have their low 14 bits clear, so masking with 3 picks bucket 0 each
        // time.
        Insert(table, ("k" + std::to_string(i)).c_str(), 0x4000u * i);  // all in bucket 0
        EXPECT_EQ(table.CrowdingScore(), scores[i]) << "insertion " << i + 1;
        EXPECT_EQ(table.BucketCount(), 4u);
    }
    Insert(table, "k8", 0);
    EXPECT_EQ(table.BucketCount(), 8u);
    EXPECT_EQ(table.Mask(), 7);
    EXPECT_EQ(table.CrowdingScore(), 0u);
}

TEST(HashTable, RehashKeepsEveryNodeAndTheInsertionOrder) {
    HashTable<NamedNode> table;
    std::vector<std::string> keys;
    for (int i = 0; i < 3000; ++i) keys.push_back("Section/" + std::to_string(i * 7919));
    for (const std::string& k : keys) Insert(table, k.c_str());
    EXPECT_GT(table.BucketCount(), 4u);
    EXPECT_EQ(Order(table), keys);
    for (const std::string& k : keys) {
        NamedNode* found = table.Find(k.c_str());
        ASSERT_NE(found, nullptr) << k;
        EXPECT_EQ(std::string(found->key), k);
    }
    // Every number stored is a multiple of 7919, so this key was never inserted.
    EXPECT_EQ(table.Find("Section/1"), nullptr);
}

TEST(HashTable, KeysDifferingInLetterCaseFindTheSameNode) {
    HashTable<NamedNode> table;
    NamedNode* node = Insert(table, "Data\\Config.TXT");
    EXPECT_EQ(table.Find("data\\config.txt"), node);
    EXPECT_EQ(table.Find("DATA\\CONFIG.TXT"), node);
    EXPECT_EQ(table.Find("data\\config.tx"), nullptr);
    // The separators hash alike but the text comparison tells them apart.
    EXPECT_EQ(table.Find("data/config.txt"), nullptr);
}

TEST(HashTable, GrowsInDoublingsUpToTheCap) {
    HashTable<NamedNode> table;
    std::vector<DWORD> counts;
    int i = 0;
    while (table.BucketCount() < 8192 && i < 100000) {
        // With hash 0 for all, each node joins the same chain and the growth comes from crowding
        // alone.
        Insert(table, ("n" + std::to_string(i)).c_str(), 0);
        if (counts.empty() || counts.back() != table.BucketCount()) counts.push_back(table.BucketCount());
        if (table.BucketCount() == 32) {
            // 32 buckets need two lots of 21 in the growable array, hence room for 42.
            EXPECT_EQ(table.BucketCapacity(), 42u);
        }
        ++i;
    }
    EXPECT_EQ(counts, (std::vector<DWORD>{4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192}));

    // At 8192 buckets the table has reached its default cap. Further insertions must neither grow
    // it nor raise the score, and the oldest and newest nodes must still be found.
    DWORD score = table.CrowdingScore();
    for (int j = 0; j < 200; ++j) Insert(table, ("m" + std::to_string(j)).c_str(), 0);
    EXPECT_EQ(table.BucketCount(), 8192u);
    EXPECT_EQ(table.CrowdingScore(), score);
    EXPECT_NE(table.FindNodeHashed("m199", 0), nullptr);
    EXPECT_NE(table.FindNodeHashed("n0", 0), nullptr);
}

// Nodes that all share one hash make every insertion crowded; doubling cannot
// split their chain, so the buckets must not outgrow the nodes.
TEST(HashTable, CollidingNodesDoNotOutgrowTheirCount) {
    // A cap of 4194304 is far out of reach here, so only the node count can hold the growth back.
    // At 200 nodes the bound is 400, which allows 256 buckets at most.
    HashTable<NamedNode> table(1u << 22);
    for (DWORD i = 1; i <= 200; ++i) {
        Insert(table, ("c" + std::to_string(i)).c_str(), 0x5A5A5A5A);
        ASSERT_LE(table.BucketCount(), std::max<DWORD>(HASH_TABLE_FIRST_BUCKETS, 2 * i)) << "insertion " << i;
    }
    EXPECT_GT(table.BucketCount(), 4u);
    EXPECT_NE(table.FindNodeHashed("c1", 0x5A5A5A5A), nullptr);
}

TEST(HashTable, AGivenCapStopsTheGrowth) {
    // The buckets go 4, 8, 16 and stop there; the remaining nodes only lengthen the chain.
    HashTable<NamedNode> table(16);
    for (int i = 0; i < 100; ++i) Insert(table, ("c" + std::to_string(i)).c_str(), 0);
    EXPECT_EQ(table.BucketCount(), 16u);
    EXPECT_NE(table.FindNodeHashed("c0", 0), nullptr);
}

TEST(HashTable, DeleteNodeDuringAWalkContinuesWithTheNext) {
    HashTable<NamedNode> table;
    for (const char* k : {"a", "b", "c", "d", "e"}) Insert(table, k);
    // The loop has no step of its own. Delete hands back the node that followed, because the
    // deleted one can no longer be asked for its next; the key is read before that.
    for (NamedNode* n = table.First(); n != nullptr;) {
        bool drop = n->key[0] == 'a' || n->key[0] == 'c' || n->key[0] == 'e';
        n = drop ? table.Delete(n) : table.Next(n);
    }
    EXPECT_EQ(Order(table), (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(table.Find("c"), nullptr);
    EXPECT_NE(table.Find("d"), nullptr);
    EXPECT_EQ(table.Delete(table.Find("d")), nullptr);  // the last node has no next
}

// Clear(FALSE) removes the nodes but keeps the buckets for reuse. Reset gives up the buckets too,
// so the table is back in its first state, with mask -1, and starts again at four buckets.
TEST(HashTable, ClearAndResetEmptyTheTable) {
    HashTable<NamedNode> table;
    for (int i = 0; i < 50; ++i) Insert(table, ("k" + std::to_string(i)).c_str());
    table.Clear(FALSE);
    EXPECT_EQ(table.First(), nullptr);
    EXPECT_EQ(table.Find("k3"), nullptr);
    EXPECT_GT(table.BucketCount(), 0u);

    Insert(table, "again");
    table.Reset();
    EXPECT_EQ(table.BucketCount(), 0u);
    EXPECT_EQ(table.Mask(), -1);
    EXPECT_EQ(table.CrowdingScore(), 0u);
    EXPECT_EQ(table.Find("again"), nullptr);
    Insert(table, "after");
    EXPECT_EQ(table.BucketCount(), 4u);
    EXPECT_NE(table.Find("AFTER"), nullptr);
}

TEST(HashTable, NodesFromTheMemoryServiceCarryExtraBytes) {
    HashTable<NamedNode> table;
    NamedNode* node = table.New(StringHash("x"), 100, 0);
    node->SetKey("x");
    // The extra bytes begin right behind the node, at node + 1. Filling them must leave the node's
    // own fields alone, which the payload check confirms.
    auto* extra = reinterpret_cast<unsigned char*>(node + 1);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(extra[i], 0);  // zero-filled, and writable
    std::memset(extra, 1, 100);
    EXPECT_EQ(node->payload, 0);
}

// Holds only a pointer to its key, so the text must stay alive and in place for as long as the
// node can be looked up.
struct PlainNode : HashNode {
    int value;
};

TEST(HashTable, PooledNodesComeFromTheirPool) {
    // Twenty nodes at eight to a chunk need three chunks. The table lives in an inner block, so it
    // is gone before FreeAll takes the nodes' memory away.
    CDataAllocator pool(sizeof(PlainNode), 8);
    std::vector<std::string> keys;
    for (int i = 0; i < 20; ++i) keys.push_back("p" + std::to_string(i));
    {
        PooledHashTable<PlainNode> table(&pool);
        for (size_t i = 0; i < keys.size(); ++i) {
            PlainNode* node = table.New(StringHash(keys[i].c_str()));
            node->key = keys[i].c_str();  // storage owned elsewhere
            node->value = static_cast<int>(i);
        }
        EXPECT_EQ(pool.ChunkCount(), 3u);
        EXPECT_EQ(table.Find("P7")->value, 7);

        table.Delete(table.Find("p0"));
        // Takes the slot that the deletion gave back, so the chunk count stays at three.
        PlainNode* reused = table.New(StringHash("p0"));
        reused->key = keys[0].c_str();
        EXPECT_EQ(pool.ChunkCount(), 3u);

        table.Reset();  // unlinks only; the pool takes the nodes back below
        EXPECT_EQ(table.First(), nullptr);
    }
    pool.FreeAll(nullptr, -1);
}

// Counts destructor runs in an integer owned by the test, which can still be read once the object
// is gone. The object is built by placement new in storage from the memory service.
struct Counted : CRefObject {
    explicit Counted(int* destroyed) : destroyed_(destroyed) {}
    ~Counted() override { ++*destroyed_; }
    static Counted* Make(int* destroyed) {
        return new (MemoryAlloc(sizeof(Counted), "Counted", -2, 0)) Counted(destroyed);
    }
    int* destroyed_;
};

// A new object starts at zero references, so its creator must add one. Two additions bring the
// count to 2; the first release returns the object with 1 left, the second destroys it and returns
// null.
TEST(RefObject, LastReleaseDestroys) {
    int destroyed = 0;
    Counted* object = Counted::Make(&destroyed);
    EXPECT_EQ(object->refCount, 0);
    EXPECT_EQ(ObjectAddRef(object), object);
    EXPECT_EQ(ObjectAddRef(object), object);
    EXPECT_EQ(object->Query(), 0);

    EXPECT_EQ(ObjectRelease(object), object);
    EXPECT_EQ(object->refCount, 1);
    EXPECT_EQ(destroyed, 0);
    EXPECT_EQ(ObjectRelease(object), nullptr);
    EXPECT_EQ(destroyed, 1);
}

TEST(RefObject, NullObjectIsAnInvalidParameter) {
    ErrorSetLast(0);
    EXPECT_EQ(ObjectAddRef(nullptr), nullptr);
    EXPECT_EQ(ErrorGetLast(), KERR_INVALID_PARAMETER);
    ErrorSetLast(0);
    EXPECT_EQ(ObjectRelease(nullptr), nullptr);
    EXPECT_EQ(ErrorGetLast(), KERR_INVALID_PARAMETER);
}

}  // namespace
