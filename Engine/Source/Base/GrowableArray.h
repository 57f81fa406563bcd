// A resizable array of elements that may point at themselves (list heads):
// growth never relies on a raw block move, every element is move-constructed
// into its new place so that it can repair its links.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "Win32/WinTypes.h"
#include "runtime/Error.h"
#include "runtime/Memory.h"

// The capacity that a total of `needed` elements is rounded up to. Once a
// total above 20 has been asked for, the granularity becomes 21 and stays.
DWORD GrowableArrayRoundCapacity(DWORD needed, DWORD* granularity);

template <typename T>
class GrowableArray {
    static_assert(std::is_nothrow_move_constructible_v<T>);

public:
    GrowableArray() = default;
    GrowableArray(const GrowableArray&) = delete;
    GrowableArray& operator=(const GrowableArray&) = delete;
    ~GrowableArray() { Free(); }

    DWORD Count() const { return count_; }
    DWORD Capacity() const { return capacity_; }
    DWORD Granularity() const { return granularity_; }
    T& operator[](DWORD index) { return data_[index]; }
    const T& operator[](DWORD index) const { return data_[index]; }

    // Growing default-constructs the new elements; shrinking destroys the
    // dropped ones.
    void SetCount(DWORD count) {
        if (count > capacity_) Reserve(count);
        for (DWORD i = count_; i < count; ++i) new (&data_[i]) T();
        for (DWORD i = count; i < count_; ++i) data_[i].~T();
        count_ = count;
    }

    // Destroys every element and gives the block back.
    void Free() {
        SetCount(0);
        MemoryFree(data_, "nothing", REPORT_LINE_TAG, 0);
        data_ = nullptr;
        capacity_ = 0;
    }

private:
    void Reserve(DWORD needed) {
        DWORD capacity = GrowableArrayRoundCapacity(needed, &granularity_);
        if (capacity > 0xFFFFFFFFu / sizeof(T)) FatalError("array of %u elements", capacity);
        DWORD bytes = static_cast<DWORD>(capacity * sizeof(T));
        // The no-move request is always refused for an existing block; for
        // the first block it allocates.
        void* block = MemoryRealloc(data_, bytes, "nothing", REPORT_LINE_TAG, MEM_NOMOVE);
        if (block == nullptr) {
            block = MemoryAlloc(bytes, "nothing", REPORT_LINE_TAG, 0);
            T* moved = static_cast<T*>(block);
            for (DWORD i = 0; i < count_; ++i) {
                new (&moved[i]) T(std::move(data_[i]));
                data_[i].~T();
            }
            MemoryFree(data_, "nothing", REPORT_LINE_TAG, 0);
        }
        data_ = static_cast<T*>(block);
        capacity_ = capacity;
    }

    DWORD capacity_ = 0;
    DWORD count_ = 0;
    T* data_ = nullptr;
    DWORD granularity_ = 0;
};
