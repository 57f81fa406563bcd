// The bracket around each use of the engine services, and the engine's own
// element pools that EngineShutdown gives back. Engine operations that fail set
// the library's last-error word (runtime/Error.h), like the runtime's.
#pragma once

#include "Engine/Source/Base/DataAllocator.h"

void EngineStartup();
// Flushes the file cache and frees the chunks of every engine pool; elements
// still in use become invalid.
void EngineShutdown();

// Marks the definition of an engine pool: pools are made during program load
// before the library starts itself (its start-up runs at priority 110).
#define ENGINE_POOL_INIT __attribute__((init_priority(105)))

// A process-wide pool of the engine; defined at namespace scope, it registers
// itself during program load so that EngineShutdown can free it.
class CEnginePool : public CDataAllocator {
public:
    CEnginePool(DWORD elementSize, DWORD elementsPerChunk);
    ~CEnginePool();

private:
    friend void EngineShutdown();
    CEnginePool* nextPool_ = nullptr;
};
