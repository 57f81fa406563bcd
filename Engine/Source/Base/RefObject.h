// The base of the engine's reference-counted objects. A maker creates the
// object with count 0 and takes the first reference with ObjectAddRef; the
// last ObjectRelease destroys it. Counts are not atomic: an object is used by
// one thread at a time.
#pragma once

#include "Win32/WinTypes.h"

class CRefObject {
public:
    CRefObject() = default;
    CRefObject(const CRefObject&) = delete;
    CRefObject& operator=(const CRefObject&) = delete;

    virtual ~CRefObject();
    // Runs when the last reference is released; the result is what
    // ObjectRelease returns (null: the object is gone).
    virtual CRefObject* SelfDelete();
    virtual int32_t Query() { return 0; }

    // Objects live in memory-service blocks: makers allocate them and place
    // them there, deletion gives the block back.
    static void operator delete(void* block);

    int32_t refCount = 0;
};

// Adds one reference; a null object sets last-error 87 and gives null.
CRefObject* ObjectAddRef(CRefObject* object);
// Drops one reference. At 0 the object is destroyed and the destroy result
// (null) returned; otherwise the object. A null object: last-error 87, null.
CRefObject* ObjectRelease(CRefObject* object);
