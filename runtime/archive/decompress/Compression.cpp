// The multi-method dispatcher and its shared work buffer.
#include "runtime/archive/decompress/Compression.h"

#include <atomic>
#include <cstring>

#include "Win32/CriticalSection.h"
#include "runtime/Error.h"
#include "runtime/Memory.h"
#include "runtime/archive/decompress/Adpcm.h"
#include "runtime/archive/decompress/Huffman.h"
#include "runtime/archive/decompress/ZlibMethod.h"

namespace {

// Every method: (output, room in / produced out, input, input length, file
// name) -> 0 on success, a method status otherwise.
typedef DecodeStatus (*DecompressMethod)(void* output, DWORD* outputLength, const void* input,
                                DWORD inputLength, const char* fileName);

DecodeStatus ImplodeMethod(void* output, DWORD* outputLength, const void* input, DWORD inputLength,
                           const char*) {
    return ExplodeBuffer(output, outputLength, input, inputLength);
}

struct MethodRow {
    BYTE bit;
    DecompressMethod decode;
};

// Walked from the last row to the first: the reverse of the order of making.
const MethodRow kMethods[] = {
    {COMPRESSION_ADPCM_MONO, AdpcmDecompressMono},
    {COMPRESSION_ADPCM_STEREO, AdpcmDecompressStereo},
    {COMPRESSION_HUFFMAN, HuffmanDecompress},
    {COMPRESSION_ZLIB, ZlibDecompress},
    {COMPRESSION_IMPLODE, ImplodeMethod},
};
constexpr int kMethodCount = int(sizeof kMethods / sizeof kMethods[0]);

// One per process; the holder uses data and size without the lock, everybody
// else looks at `held` under it first.
struct WorkBuffer {
    BYTE* data;
    DWORD size;
    bool held;
    bool freeOnRelease;  // shutdown came while it was held
};
WorkBuffer gWork;
std::atomic<DWORD> gSharedUses{0};
std::atomic<DWORD> gPrivateUses{0};

CRITICAL_SECTION* WorkLock() {
    static StaticCriticalSection lock;
    return &lock.section;
}

struct TempBuffer {
    BYTE* data;
    bool shared;
};

void FreeWorkData() {
    MemoryFreePlain(gWork.data);
    gWork.data = nullptr;
    gWork.size = 0;
}

// The shared buffer when it is free, else a private one of room bytes. The
// room may be a whole file's size, so a failed allocation fails the decode
// instead of ending the process; data is then null.
TempBuffer TakeTemp(DWORD room) {
    EnterCriticalSection(WorkLock());
    bool free = !gWork.held;
    if (free) {
        gWork.held = true;
    }
    LeaveCriticalSection(WorkLock());
    if (!free) {
        gPrivateUses.fetch_add(1, std::memory_order_relaxed);
        return TempBuffer{static_cast<BYTE*>(MemoryAllocPlain(room)), false};
    }
    gSharedUses.fetch_add(1, std::memory_order_relaxed);
    if (gWork.size < room) {
        FreeWorkData();
        gWork.data = static_cast<BYTE*>(MemoryAllocPlain(room));
        gWork.size = gWork.data ? room : 0;
    }
    return TempBuffer{gWork.data, true};
}

void GiveBack(const TempBuffer& temp) {
    if (!temp.shared) {
        MemoryFreePlain(temp.data);
        return;
    }
    EnterCriticalSection(WorkLock());
    if (gWork.freeOnRelease) {
        FreeWorkData();
        gWork.freeOnRelease = false;
    }
    gWork.held = false;
    LeaveCriticalSection(WorkLock());
}

bool Overlaps(const void* a, DWORD aLength, const void* b, DWORD bLength) {
    uintptr_t aStart = reinterpret_cast<uintptr_t>(a), bStart = reinterpret_cast<uintptr_t>(b);
    return aStart < bStart + bLength && bStart < aStart + aLength;
}

int CountMethods(BYTE mask) {
    int count = 0;
    for (const MethodRow& row : kMethods) count += (mask & row.bit) ? 1 : 0;
    return count;
}

// Undoes the methods of mask from the last row down; the last one writes into
// output unless that would overwrite its own input. *data/*length follow the
// data from buffer to buffer. false when a method fails.
bool UndoMethods(BYTE mask, int count, BYTE* output, DWORD room, BYTE* temp, const BYTE** data,
                 DWORD* length, const char* fileName) {
    int remaining = count;
    for (int row = kMethodCount - 1; row >= 0; --row) {
        if (!(mask & kMethods[row].bit)) continue;
        --remaining;
        BYTE* destination = (remaining % 2 == 0) ? output : temp;
        if (Overlaps(destination, room, *data, *length)) destination = destination == output ? temp : output;
        DWORD produced = room;
        DecodeStatus status = kMethods[row].decode(destination, &produced, *data, *length, fileName);
        *data = destination;
        *length = produced;
        if (status != DECODE_OK) return false;
    }
    return true;
}

}  // namespace

BOOL Decompress(void* output, DWORD* outputLength, const void* input, DWORD inputLength,
                const char* fileName) {
    if (!output || !outputLength || !input || inputLength == 0 || *outputLength < inputLength) {
        ErrorSetLast(KERR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD room = *outputLength;
    BYTE* out = static_cast<BYTE*>(output);
    const BYTE* in = static_cast<const BYTE*>(input);
    if (inputLength == room) {  // stored: it did not shrink when it was made
        if (out != in) std::memmove(out, in, room);
        return TRUE;
    }
    BYTE mask = in[0];
    if (mask & ~COMPRESSION_KNOWN_METHODS) return FALSE;
    int count = CountMethods(mask);
    const BYTE* data = in + 1;
    DWORD length = inputLength - 1;
    bool needTemp = count > 1 || (count == 1 && Overlaps(data, length, out, room));
    TempBuffer temp = needTemp ? TakeTemp(room) : TempBuffer{nullptr, false};
    if (needTemp && !temp.data) {
        GiveBack(temp);
        *outputLength = 0;
        return FALSE;
    }
    bool decoded = UndoMethods(mask, count, out, room, temp.data, &data, &length, fileName);
    if (decoded && data != out) std::memmove(out, data, length);
    GiveBack(temp);
    // A failed method leaves what it produced; the caller learns it failed.
    *outputLength = length;
    return decoded ? TRUE : FALSE;
}

void CompressionShutdown() {
    EnterCriticalSection(WorkLock());
    if (gWork.held)
        gWork.freeOnRelease = true;
    else
        FreeWorkData();
    LeaveCriticalSection(WorkLock());
}

void CompressionGetStats(CompressionStats* stats) {
    if (!stats) return;
    EnterCriticalSection(WorkLock());
    stats->workBufferSize = gWork.held ? 0 : gWork.size;
    LeaveCriticalSection(WorkLock());
    stats->sharedUses = gSharedUses.load(std::memory_order_relaxed);
    stats->privateUses = gPrivateUses.load(std::memory_order_relaxed);
}
