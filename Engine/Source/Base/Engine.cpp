#include "Engine/Source/Base/Engine.h"

#include "Engine/Source/Base/FileCache.h"
#include "runtime/Error.h"

namespace {

// Constant-initialized, so pools defined in any source file can register
// during program load whatever the order of the initializers.
constinit CEnginePool* g_enginePools = nullptr;

}  // namespace

CEnginePool::CEnginePool(DWORD elementSize, DWORD elementsPerChunk)
    : CDataAllocator(elementSize, elementsPerChunk), nextPool_(g_enginePools) {
    g_enginePools = this;
}

CEnginePool::~CEnginePool() {
    for (CEnginePool** at = &g_enginePools; *at != nullptr; at = &(*at)->nextPool_) {
        if (*at == this) {
            *at = nextPool_;
            break;
        }
    }
}

void EngineStartup() {}

void EngineShutdown() {
    FileCacheFlush();
    for (CEnginePool* pool = g_enginePools; pool != nullptr; pool = pool->nextPool_)
        pool->FreeAll(nullptr, REPORT_LINE_NONE);
}
