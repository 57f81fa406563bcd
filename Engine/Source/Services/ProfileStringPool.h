// The string pool of a profile: a list of text blocks that holds every name
// and value. Parsed text is copied into one block and cut up in place, so
// parsing allocates nothing per string.
#pragma once

#include <cstddef>

#include "Engine/Source/Base/LinkedList.h"
#include "Win32/WinTypes.h"

struct ProfilePoolBlock {
    ListLink link;
    int32_t refCount;  // strings handed out from this block
    DWORD capacity;    // data bytes
    DWORD used;        // data bytes in use
    char* Data() { return reinterpret_cast<char*>(this + 1); }
    bool Holds(const char* text) {
        return text >= Data() && text < Data() + used;
    }
};

class ProfileStringPool {
public:
    ProfileStringPool() : blocks_(offsetof(ProfilePoolBlock, link)) {}
    ~ProfileStringPool() { FreeAll(); }
    ProfileStringPool(const ProfileStringPool&) = delete;
    ProfileStringPool& operator=(const ProfileStringPool&) = delete;

    // A new full block at the end of the list holding length bytes of text
    // and a terminating NUL; its data may be cut up in place.
    ProfilePoolBlock* AppendText(const char* text, DWORD length);
    // A string inside the pool is shared (its block counts one more use);
    // any other is copied in.
    const char* Store(const char* text);
    // Shares a string known to lie in block.
    static const char* Share(ProfilePoolBlock* block, const char* text) {
        ++block->refCount;
        return text;
    }
    // A writable copy of the text; *holder (when given) receives its block.
    char* Copy(const char* text, ProfilePoolBlock** holder = nullptr);
    void FreeAll();

    DWORD BlockCount() const;

private:
    ProfilePoolBlock* NewBlock(DWORD capacity);
    ProfilePoolBlock* BlockHolding(const char* text) const;

    TypedList<ProfilePoolBlock> blocks_;
};
