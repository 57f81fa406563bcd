/*
 * Keeps a plain count of references on each object and passes the object to its virtual SelfDelete
 * when a release brings that count to zero, so a derived class may change how it ends.
 */
#include "Engine/Source/Base/RefObject.h"

#include "runtime/Error.h"
#include "runtime/Memory.h"

CRefObject::~CRefObject() = default;

CRefObject* CRefObject::SelfDelete() {
    delete this;
    return nullptr;
}

void CRefObject::operator delete(void* block) { MemoryFree(block, "", REPORT_LINE_TAG, 0); }

CRefObject* ObjectAddRef(CRefObject* object) {
    if (object == nullptr) {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return nullptr;
    }
    ++object->refCount;
    return object;
}

CRefObject* ObjectRelease(CRefObject* object) {
    if (object == nullptr) {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return nullptr;
    }
    if (--object->refCount == 0) return object->SelfDelete();
    return object;
}
