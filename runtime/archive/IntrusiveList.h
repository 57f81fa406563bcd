// A doubly linked list threaded through its records' own `prev` and `next`
// fields: no allocation, constant-time insert and remove. The list owns
// nothing, and the caller's lock guards it. A record outside every list has
// both fields null.
#pragma once

template <typename T>
struct IntrusiveList {
    T* head = nullptr;
    T* tail = nullptr;

    bool Empty() const { return head == nullptr; }

    // Puts item in front of before; a null before puts it at the end.
    void InsertBefore(T* before, T* item) {
        item->next = before;
        item->prev = before ? before->prev : tail;
        if (item->prev) item->prev->next = item;
        else head = item;
        if (before) before->prev = item;
        else tail = item;
    }
    void PushFront(T* item) { InsertBefore(head, item); }
    void PushBack(T* item) { InsertBefore(nullptr, item); }

    // Takes item out; one that is in no list stays as it is.
    void Remove(T* item) {
        if (item->prev == nullptr && head != item) return;
        if (item->prev) item->prev->next = item->next;
        else head = item->next;
        if (item->next) item->next->prev = item->prev;
        else tail = item->prev;
        item->prev = item->next = nullptr;
    }

    // The first item, taken out; null when the list is empty.
    T* PopFront() {
        T* item = head;
        if (item) Remove(item);
        return item;
    }

    bool Contains(const T* item) const {
        for (const T* at = head; at != nullptr; at = at->next)
            if (at == item) return true;
        return false;
    }
};
