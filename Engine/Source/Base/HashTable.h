// String-keyed hash tables of intrusive nodes. Every node begins with a
// HashNode header; the node type's own fields follow. Each node stores its
// key's hash, so lookups compare hashes before text and a rehash never
// recomputes one. Keys match ignoring letter case; '/' and '\\' hash alike.
//
// Growth is driven by a crowding score that rises with the length of the
// chains met while inserting and decays by 3 per insertion; when it reaches
// 14 the table doubles, up to 8192 buckets (a table may be given a higher
// power-of-two cap when its size is driven by outside input). It doubles only
// while it holds at least as many nodes as buckets: nodes of one hash share
// a chain at any size, and must not make every insertion double the table.
#pragma once

#include <cstddef>
#include <new>

#include "Engine/Source/Base/DataAllocator.h"
#include "Engine/Source/Base/GrowableArray.h"
#include "Engine/Source/Base/LinkedList.h"
#include "Win32/WinTypes.h"

struct HashNode {
    DWORD hash;
    ListLink bucketLink;
    ListLink orderLink;
    const char* key;
};

// A node that owns a copy of its key (SetKey), freed with the node.
struct OwnedKeyNode : HashNode {
    ~OwnedKeyNode();
    void SetKey(const char* text);  // StringDuplicate of text
};

inline constexpr DWORD HASH_TABLE_MAX_BUCKETS = 8192;
inline constexpr DWORD HASH_TABLE_FIRST_BUCKETS = 4;
inline constexpr DWORD HASH_TABLE_GROW_SCORE = 14;

struct HashBucket : LinkedList {
    HashBucket() : LinkedList(offsetof(HashNode, bucketLink)) {}
    HashBucket(HashBucket&& other) noexcept = default;
};

class HashTableBase {
public:
    explicit HashTableBase(DWORD maxBuckets = HASH_TABLE_MAX_BUCKETS);
    HashTableBase(const HashTableBase&) = delete;
    HashTableBase& operator=(const HashTableBase&) = delete;
    // Unlinks all nodes and frees the buckets; the nodes are not destroyed
    // here (tables whose nodes nobody else can reclaim destroy them first).
    virtual ~HashTableBase();

    // Returns the table to no buckets; the nodes are only unlinked.
    virtual void Reset();

    HashNode* FindNode(const char* key) const;
    // As FindNode with the key's hash already known; a node whose key is the
    // very pointer looked up matches at once.
    HashNode* FindNodeHashed(const char* key, DWORD hash) const;
    // Creates a zero-filled node with the hash stored and links it at the head
    // of its bucket and the tail of the insertion order. The caller stores
    // the key.
    HashNode* NewNode(DWORD hash, DWORD extra, DWORD flags);
    // Unlinks and destroys the node; returns the node that followed it in
    // insertion order, or null.
    HashNode* DeleteNode(HashNode* node);
    // Destroys every node, or with unlinkOnly only unlinks them.
    void Clear(BOOL unlinkOnly);

    // The chain that a hash falls into, for callers with their own matching.
    HashNode* BucketFirst(DWORD hash) const;
    static HashNode* BucketNext(const HashNode* node) {
        uintptr_t next = node->bucketLink.next;
        return LinkedList::IsEndWord(next) ? nullptr : reinterpret_cast<HashNode*>(next);
    }

    HashNode* FirstNode() const { return static_cast<HashNode*>(order_.Head()); }
    HashNode* NextNode(const HashNode* node) const { return static_cast<HashNode*>(order_.Next(node)); }

    DWORD NodeCount() const { return nodeCount_; }
    DWORD BucketCount() const { return buckets_.Count(); }
    DWORD BucketCapacity() const { return buckets_.Capacity(); }
    DWORD CrowdingScore() const { return score_; }
    int32_t Mask() const { return mask_; }
    DWORD MaxBuckets() const { return maxBuckets_; }

protected:
    virtual void DestroyNode(HashNode* node) = 0;
    virtual HashNode* CreateNode(DWORD extra, DWORD flags) = 0;

private:
    bool GrowIfCrowded(DWORD bucket);
    void Rehash(DWORD bucketCount);
    void UnlinkNode(HashNode* node);

    LinkedList order_;
    DWORD nodeCount_ = 0;
    DWORD score_ = 0;
    GrowableArray<HashBucket> buckets_;
    int32_t mask_ = -1;
    DWORD maxBuckets_;
};

// Nodes from the memory service (node size plus the caller's extra bytes).
// Nobody else can reclaim them, so Reset and destruction destroy them.
template <typename Node>
class HashTable : public HashTableBase {
public:
    explicit HashTable(DWORD maxBuckets = HASH_TABLE_MAX_BUCKETS) : HashTableBase(maxBuckets) {}
    ~HashTable() override { Clear(FALSE); }
    void Reset() override {
        Clear(FALSE);
        HashTableBase::Reset();
    }

    Node* Find(const char* key) const { return static_cast<Node*>(FindNode(key)); }
    Node* New(DWORD hash, DWORD extra = 0, DWORD flags = 0) {
        return static_cast<Node*>(NewNode(hash, extra, flags));
    }
    Node* Delete(Node* node) { return static_cast<Node*>(DeleteNode(node)); }
    Node* First() const { return static_cast<Node*>(FirstNode()); }
    Node* Next(const Node* node) const { return static_cast<Node*>(NextNode(node)); }

protected:
    HashNode* CreateNode(DWORD extra, DWORD flags) override {
        void* memory = MemoryAlloc(static_cast<DWORD>(sizeof(Node)) + extra, "", REPORT_LINE_TAG,
                                   flags | MEM_ZEROFILL);
        return new (memory) Node();
    }
    void DestroyNode(HashNode* node) override {
        static_cast<Node*>(node)->~Node();
        MemoryFree(node, "", REPORT_LINE_TAG, 0);
    }
};

// Nodes from a CDataAllocator pool of at least the node's size; extra bytes
// are not offered. Reset and destruction only unlink: the pool's FreeAll
// reclaims the nodes.
template <typename Node>
class PooledHashTable : public HashTableBase {
public:
    explicit PooledHashTable(CDataAllocator* pool, DWORD maxBuckets = HASH_TABLE_MAX_BUCKETS)
        : HashTableBase(maxBuckets), pool_(pool) {}

    Node* Find(const char* key) const { return static_cast<Node*>(FindNode(key)); }
    Node* FindHashed(const char* key, DWORD hash) const {
        return static_cast<Node*>(FindNodeHashed(key, hash));
    }
    Node* New(DWORD hash) { return static_cast<Node*>(NewNode(hash, 0, 0)); }
    Node* Delete(Node* node) { return static_cast<Node*>(DeleteNode(node)); }
    Node* First() const { return static_cast<Node*>(FirstNode()); }
    Node* Next(const Node* node) const { return static_cast<Node*>(NextNode(node)); }

protected:
    HashNode* CreateNode(DWORD extra, DWORD flags) override;
    void DestroyNode(HashNode* node) override {
        static_cast<Node*>(node)->~Node();
        pool_->Free(node);
    }

private:
    CDataAllocator* pool_;
};

template <typename Node>
HashNode* PooledHashTable<Node>::CreateNode(DWORD extra, DWORD) {
    if (extra != 0 || pool_->ElementSize() < sizeof(Node))
        FatalError("pooled node of %u bytes does not fit", static_cast<unsigned>(sizeof(Node) + extra));
    return new (pool_->Allocate(TRUE, "", REPORT_LINE_TAG)) Node();
}
