/*
 * Keeps each node on two intrusive lists, its bucket chain and one insertion-order list. NewNode
 * makes the buckets on first use, may double them through GrowIfCrowded and Rehash, and then gets
 * the node from the derived class's CreateNode; DeleteNode gives it back through DestroyNode. The
 * bucket count is a power of two, so the hash masked with mask_ picks the chain, and a mask_ of -1
 * means there are no buckets.
 */
#include "Engine/Source/Base/HashTable.h"

#include "runtime/Error.h"
#include "runtime/Memory.h"
#include "runtime/String.h"

namespace {

constexpr int32_t kWholeKey = 0x7FFFFFFF;
constexpr DWORD kScoreDecay = 3;

}  // namespace

OwnedKeyNode::~OwnedKeyNode() { MemoryFree(const_cast<char*>(key), "", REPORT_LINE_TAG, 0); }

void OwnedKeyNode::SetKey(const char* text) {
    // The old key is freed before the copy is made, so text must not point into it.
    MemoryFree(const_cast<char*>(key), "", REPORT_LINE_TAG, 0);
    key = StringDuplicate(text);
}

HashTableBase::HashTableBase(DWORD maxBuckets) : order_(offsetof(HashNode, orderLink)), maxBuckets_(maxBuckets) {
    // A power-of-two cap is met exactly by doubling from 4, and this upper bound keeps the mask
    // within int32_t.
    if (maxBuckets < HASH_TABLE_FIRST_BUCKETS || (maxBuckets & (maxBuckets - 1)) != 0 || maxBuckets > 0x40000000u)
        FatalError("hash table cap of %u buckets", maxBuckets);
}

// The derived part is already gone here, so DestroyNode must not be called; unlinking alone avoids
// it.
HashTableBase::~HashTableBase() { Clear(TRUE); }

void HashTableBase::Reset() {
    Clear(TRUE);
    score_ = 0;
    buckets_.Free();
    mask_ = -1;
}

HashNode* HashTableBase::FindNode(const char* key) const {
    if (mask_ < 0 || key == nullptr) return nullptr;
    return FindNodeHashed(key, StringHash(key));
}

HashNode* HashTableBase::BucketFirst(DWORD hash) const {
    if (mask_ < 0) return nullptr;
    return static_cast<HashNode*>(buckets_[hash & static_cast<DWORD>(mask_)].Head());
}

HashNode* HashTableBase::FindNodeHashed(const char* key, DWORD hash) const {
    if (mask_ < 0 || key == nullptr) return nullptr;
    for (HashNode* node = BucketFirst(hash); node != nullptr; node = BucketNext(node)) {
        if (node->key == key) return node;
        if (node->hash == hash && node->key != nullptr &&
            StringCompareNoCase(node->key, key, kWholeKey) == 0)
            return node;
    }
    return nullptr;
}

HashNode* HashTableBase::NewNode(DWORD hash, DWORD extra, DWORD flags) {
    if (mask_ < 0) {
        buckets_.SetCount(HASH_TABLE_FIRST_BUCKETS);
        mask_ = HASH_TABLE_FIRST_BUCKETS - 1;
    }
    DWORD bucket = hash & static_cast<DWORD>(mask_);
    // Doubling changes the mask: hash 6 falls into bucket 2 of 4 but bucket 6 of 8.
    if (GrowIfCrowded(bucket)) bucket = hash & static_cast<DWORD>(mask_);
    HashNode* node = CreateNode(extra, flags);
    node->hash = hash;
    buckets_[bucket].AddHead(node);
    order_.AddTail(node);
    ++nodeCount_;
    return node;
}

bool HashTableBase::GrowIfCrowded(DWORD bucket) {
    if (static_cast<DWORD>(mask_) + 1 >= maxBuckets_) return false;
    // The decay comes before the chain is counted: a score of 5 and a chain of 4 nodes give 5 - 3
    // + 4 = 6.
    score_ = score_ > kScoreDecay ? score_ - kScoreDecay : 0;
    const HashBucket& chain = buckets_[bucket];
    for (void* node = chain.Head(); node != nullptr; node = chain.Next(node)) {
        if (++score_ >= HASH_TABLE_GROW_SCORE) {
            // A crowded chain in a sparse table is one hash: doubling would not split it.
            if (nodeCount_ < buckets_.Count()) return false;
            score_ = 0;
            Rehash(2 * (static_cast<DWORD>(mask_) + 1));
            return true;
        }
    }
    return false;
}

void HashTableBase::Rehash(DWORD bucketCount) {
    HashBucket gathered;
    for (DWORD i = 0; i < buckets_.Count(); ++i) {
        // AddTail takes the node out of its bucket first, so Head moves on until the bucket is
        // empty.
        HashBucket& bucket = buckets_[i];
        while (void* node = bucket.Head()) gathered.AddTail(node);
    }
    buckets_.SetCount(bucketCount);
    mask_ = static_cast<int32_t>(bucketCount - 1);
    while (auto* node = static_cast<HashNode*>(gathered.Head()))
        buckets_[node->hash & static_cast<DWORD>(mask_)].AddTail(node);
}

void HashTableBase::UnlinkNode(HashNode* node) {
    // Any bucket list can unlink a node: the link words lead to its neighbours.
    if (mask_ >= 0) buckets_[node->hash & static_cast<DWORD>(mask_)].Unlink(node);
    order_.Unlink(node);
    --nodeCount_;
}

HashNode* HashTableBase::DeleteNode(HashNode* node) {
    if (node == nullptr) return nullptr;
    // The successor is read first because unlinking clears the node's links.
    HashNode* next = NextNode(node);
    UnlinkNode(node);
    DestroyNode(node);
    return next;
}

void HashTableBase::Clear(BOOL unlinkOnly) {
    // Every node goes, so the chains are dropped whole and each node's links
    // are cleared in insertion order, without visiting its bucket neighbours.
    for (DWORD i = 0; i < buckets_.Count(); ++i) buckets_[i].Forget();
    HashNode* node = FirstNode();
    order_.Forget();
    nodeCount_ = 0;
    while (node != nullptr) {
        uintptr_t next = node->orderLink.next;
        node->bucketLink = ListLink{};
        // With null links, a surviving node can later be added to a list without its old
        // neighbours being touched.
        node->orderLink = ListLink{};
        if (!unlinkOnly) DestroyNode(node);
        // The last node's word is still the tagged address of the end link in order_, which ends
        // the walk.
        node = LinkedList::IsEndWord(next) ? nullptr : reinterpret_cast<HashNode*>(next);
    }
}
