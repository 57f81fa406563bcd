// Intrusive doubly linked lists. An element embeds one ListLink per list it
// can be in; adding and removing never allocate.
//
// Link words: `prev` is the address of the previous element's link, or of the
// list's end link for the first element, and null while the element is in no
// list. `next` is the address of the next element itself; for the last element
// it is the address of the list's end link with its lowest bit set. The end
// link's `prev` is the last element's link (itself when empty), its `next` the
// first element (its own tagged address when empty).
#pragma once

#include <cstddef>
#include <cstdint>

#include "Win32/WinTypes.h"

struct ListLink {
    ListLink* prev = nullptr;
    uintptr_t next = 0;  // element address, or tagged end-link address
};

class LinkedList {
public:
    explicit LinkedList(size_t linkOffset);
    // Moving a list relinks its first and last elements to the new end link.
    LinkedList(LinkedList&& other) noexcept;
    LinkedList& operator=(LinkedList&&) = delete;
    LinkedList(const LinkedList&) = delete;
    LinkedList& operator=(const LinkedList&) = delete;
    // Unlinks every element; the elements themselves are not freed.
    ~LinkedList() { UnlinkAll(); }

    size_t LinkOffset() const { return linkOffset_; }
    bool IsEmpty() const { return Head() == nullptr; }

    void* Head() const;
    void* Tail() const;
    void* Next(const void* element) const;
    void* Prev(const void* element) const;

    void AddHead(void* element);
    void AddTail(void* element);
    void InsertBefore(void* position, void* element);
    void InsertAfter(void* position, void* element);
    // Takes the element out of whatever list of this link it is in; an
    // element in no list is left alone.
    void Unlink(void* element);
    void UnlinkAll();
    // Empties the list without touching its elements, for an owner that
    // resets or frees every element itself.
    void Forget() { ResetEnd(); }

    ListLink* LinkOf(const void* element) const {
        return reinterpret_cast<ListLink*>(reinterpret_cast<uintptr_t>(element) + linkOffset_);
    }
    bool IsLinked(const void* element) const { return LinkOf(element)->prev != nullptr; }

    static bool IsEndWord(uintptr_t next) { return next == 0 || (next & 1u) != 0; }

private:
    void Link(ListLink* before, uintptr_t after, void* element);
    void ResetEnd();
    void* ElementOfLink(const ListLink* link) const {
        return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(link) - linkOffset_);
    }

    size_t linkOffset_;
    ListLink end_;
};

// A list of elements of type T that embed their link at a fixed offset.
template <typename T>
class TypedList : public LinkedList {
public:
    explicit TypedList(size_t linkOffset) : LinkedList(linkOffset) {}
    T* Head() const { return static_cast<T*>(LinkedList::Head()); }
    T* Tail() const { return static_cast<T*>(LinkedList::Tail()); }
    T* Next(const T* element) const { return static_cast<T*>(LinkedList::Next(element)); }
    T* Prev(const T* element) const { return static_cast<T*>(LinkedList::Prev(element)); }
};
