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

// expansion: the most output one byte of the method's input can give (a
// deflate match of 258 bytes takes at least 2 bits, an implode item of up to
// 518 bytes at least 7, a Huffman symbol at least 1, an ADPCM code byte gives
// one 2-byte sample).
struct MethodRow {
    BYTE bit;
    DecompressMethod decode;
    uint64_t expansion;
};

// Walked from the last row to the first: the reverse of the order of making.
const MethodRow kMethods[] = {
    {COMPRESSION_ADPCM_MONO, AdpcmDecompressMono, 2},
    {COMPRESSION_ADPCM_STEREO, AdpcmDecompressStereo, 2},
    {COMPRESSION_HUFFMAN, HuffmanDecompress, 8},
    {COMPRESSION_ZLIB, ZlibDecompress, 1032},
    {COMPRESSION_IMPLODE, ImplodeMethod, 592},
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
    DWORD size;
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
        BYTE* data = static_cast<BYTE*>(MemoryAllocPlain(room));
        return TempBuffer{data, false, data ? room : 0};
    }
    gSharedUses.fetch_add(1, std::memory_order_relaxed);
    if (gWork.size < room) {
        FreeWorkData();
        gWork.data = static_cast<BYTE*>(MemoryAllocPlain(room));
        gWork.size = gWork.data ? room : 0;
    }
    return TempBuffer{gWork.data, true, gWork.size};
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

// What a stage can give from its input: its method's expansion of the bytes
// it is handed, never more than the caller's room. A stage's buffer is sized
// by this, not by the room, which a damaged unit may claim to be gigabytes.
DWORD StageRoom(const MethodRow& method, DWORD inputLength, DWORD room) {
    const uint64_t bound = uint64_t(inputLength) * method.expansion;
    return bound < room ? DWORD(bound) : room;
}

// The temporary buffer with at least size bytes; its contents may go.
bool EnsureTemp(TempBuffer* temp, DWORD size) {
    if (temp->data && temp->size >= size) return true;
    if (temp->data) GiveBack(*temp);
    *temp = TakeTemp(size);
    if (temp->data) return true;
    GiveBack(*temp);  // lets go of the shared buffer it could not grow
    *temp = TempBuffer{nullptr, false, 0};
    return false;
}

// Undoes the methods of mask from the last row down; the last one writes into
// output unless that would overwrite its own input. *data/*length follow the
// data from buffer to buffer. false when a method fails or no buffer can be had.
bool UndoMethods(BYTE mask, int count, BYTE* output, DWORD room, TempBuffer* temp, const BYTE** data,
                 DWORD* length, const char* fileName) {
    int remaining = count;
    for (int row = kMethodCount - 1; row >= 0; --row) {
        if (!(mask & kMethods[row].bit)) continue;
        --remaining;
        bool intoTemp = remaining % 2 != 0;
        // The data is in one of the two buffers at most; never write over it.
        if (!intoTemp && Overlaps(output, room, *data, *length)) intoTemp = true;
        else if (intoTemp && temp->data && Overlaps(temp->data, temp->size, *data, *length)) intoTemp = false;
        DWORD produced = StageRoom(kMethods[row], *length, room);
        if (intoTemp && !EnsureTemp(temp, produced ? produced : 1)) {
            *length = 0;
            return false;
        }
        BYTE* destination = intoTemp ? temp->data : output;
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
    TempBuffer temp{nullptr, false, 0};  // taken by the first stage that needs it
    bool decoded = UndoMethods(mask, count, out, room, &temp, &data, &length, fileName);
    if (decoded && data != out) std::memmove(out, data, length);
    if (temp.data) GiveBack(temp);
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
