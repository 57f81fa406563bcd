/*
 * Crawls in two phases. While the other threads are suspended, each thread's stack is walked into
 * memory mapped beforehand; after they are resumed, the addresses are turned into names and text.
 * An address is named by finding its loaded segment and asking the symbol table, which reads that
 * segment from its image file on first need; a name found then goes through the demangler. One
 * lock covers a whole crawl of all threads, while the backtrace and the naming of a single address
 * do not take it.
 */
#include "runtime/crawl/StackCrawl.h"

#include <sys/mman.h>

#include <cstdio>
#include <mutex>
#include <new>

#include "platform/loader/Loader.h"
#include "platform/mach/Backtrace.h"
#include "runtime/crawl/Demangler.h"
#include "runtime/String.h"
#include "runtime/crawl/SymbolTable.h"

namespace {

constexpr DWORD kSymbolTextSize = 1024;
constexpr DWORD kFrameLineSize = 1088;  // 1087 characters and the terminator
const char kUnknownSymbol[] = "<unknown>";

// One crawl at a time: two crawlers would stop each other.
std::mutex gCrawlLock;

// The frames of every listed thread, gathered while the others are stopped.
// Mapped, not allocated: a stopped thread may hold the allocator's lock.
struct CrawlFrames {
    uint64_t* addresses = nullptr;  // STACK_CRAWL_MAX_FRAMES per thread
    // In the same mapping, behind the addresses. An element is the room before the walk and the
    // number of frames stored after it.
    DWORD* counts = nullptr;
    size_t bytes = 0;

    explicit CrawlFrames(mach_msg_type_number_t threads) {
        // 256 addresses of 8 bytes and one 4-byte count make 2052 bytes per thread, so 3 threads
        // need 6156. The addresses come first, which keeps both arrays aligned.
        bytes = size_t(threads) * (STACK_CRAWL_MAX_FRAMES * sizeof(uint64_t) + sizeof(DWORD));
        void* base = bytes ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                           : MAP_FAILED;
        // addresses stays null here, for zero threads as well as for a failed mapping; the crawl
        // tests it before it stops any thread.
        if (base == MAP_FAILED) return;
        addresses = static_cast<uint64_t*>(base);
        counts = reinterpret_cast<DWORD*>(addresses + size_t(threads) * STACK_CRAWL_MAX_FRAMES);
    }
    ~CrawlFrames() {
        if (addresses) munmap(addresses, bytes);
    }
    CrawlFrames(const CrawlFrames&) = delete;
    CrawlFrames& operator=(const CrawlFrames&) = delete;
    uint64_t* of(size_t thread) const { return addresses + thread * STACK_CRAWL_MAX_FRAMES; }
};

// The crawl's text, written straight into the caller's buffer and cut there.
struct CrawlText {
    char* buffer;
    DWORD size;
    DWORD used = 0;

    // One character is kept for the terminator: a buffer of 10 is full at 9 used.
    bool full() const { return used + 1 >= size; }
    void append(const char* text) {
        if (full()) return;
        used += StringCopy(buffer + used, text, size - used);
    }
};

// Nothing between the first suspend and the last resume may allocate or take a lock that a stopped
// thread could hold. The calling thread is left out of both loops, or it would stop itself for
// good.
void CollectFrames(const thread_act_t* threads, mach_msg_type_number_t count, thread_act_t self,
                   const CrawlFrames& frames) {
    for (mach_msg_type_number_t i = 0; i < count; ++i) {
        if (threads[i] != self) thread_suspend(threads[i]);
    }
    for (mach_msg_type_number_t i = 0; i < count; ++i) {
        frames.counts[i] = STACK_CRAWL_MAX_FRAMES;
        ThreadBacktrace(threads[i] == self ? MACH_PORT_NULL : threads[i], &frames.counts[i], frames.of(i));
    }
    for (mach_msg_type_number_t i = 0; i < count; ++i) {
        if (threads[i] != self) thread_resume(threads[i]);
    }
}

void AppendThreadBlock(CrawlText& text, int index, bool current, const uint64_t* addresses, DWORD frames) {
    char line[kFrameLineSize];
    StringFormat(line, sizeof line, "Thread %d %s\n", index, current ? "(Current)" : "");
    text.append(line);
    char symbol[kSymbolTextSize];
    for (DWORD j = 0; j < frames && !text.full(); ++j) {
        SymbolizeAddress(addresses[j], symbol, sizeof symbol);
        // The widest line fits: 3 index digits, a blank, "0x" with 16 digits, a blank, 1023 symbol
        // characters and the newline make 1047.
        StringFormat(line, sizeof line, "%3d 0x%08llx %s\n", int(j), (unsigned long long)addresses[j], symbol);
        text.append(line);
    }
    text.append("\n\n\n");
}

// Demangles the found text in place when the tool answers.
void Demangle(char* text, DWORD size) {
    char demangled[kSymbolTextSize];
    // Translated into a second buffer, so the mangled name survives when there is no answer.
    if (DemanglerTranslate(text, demangled, sizeof demangled)) StringCopy(text, demangled, size);
}

bool LookUpSymbol(uint64_t address, char* text, DWORD size) {
    LoaderSegment segment;
    if (!LoaderFindSegment(address, &segment)) return false;
    if (SymbolTableLookup(address, text, size)) return true;
    // The segment was read before and still has no name for this address; reading it again would
    // change nothing.
    if (SymbolTableHasSegment(segment.loadAddress)) return false;
    // The image's header is ELF on this platform: no Mach-O architecture to pick.
    ImageSegment image{segment.imagePath, segment.name, segment.fileAddress, segment.size, segment.loadAddress, 0, 0};
    // The result is not needed: after a failed load the lookup below finds nothing either.
    SymbolTableLoadSegment(image);
    return SymbolTableLookup(address, text, size);
}

}  // namespace

DWORD StackCrawlAllThreads(char* buffer, DWORD bufferSize, DWORD maxFramesPerThread) {
    if (!buffer || bufferSize == 0) return 0;
    buffer[0] = '\0';
    std::lock_guard<std::mutex> lock(gCrawlLock);
    thread_act_array_t threads = nullptr;
    mach_msg_type_number_t count = 0;
    if (task_threads(mach_task_self(), &threads, &count) != KERN_SUCCESS) return 0;
    DWORD lastFrames = 0;
    {
        CrawlFrames frames(count);
        if (frames.addresses) {
            // The stopped threads run again before any symbol is read: reading
            // symbols allocates and takes the loader's lock, which a stopped
            // thread might hold.
            CollectFrames(threads, count, mach_thread_self(), frames);
            CrawlText text{buffer, bufferSize};
            for (mach_msg_type_number_t i = 0; i < count; ++i) {
                // The cap limits the listing, not the collecting: of 40 frames gathered with a cap
                // of 16, 16 are listed. The value of the last round is returned even if the buffer
                // filled up earlier.
                lastFrames = frames.counts[i] < maxFramesPerThread ? frames.counts[i] : maxFramesPerThread;
                AppendThreadBlock(text, int(i), threads[i] == mach_thread_self(), frames.of(i), lastFrames);
            }
        }
    }
    vm_deallocate(mach_task_self(), vm_address_t(threads), count * sizeof(thread_act_t));
    return lastFrames;
}

__attribute__((noinline)) void ThreadBacktrace(thread_act_t thread, DWORD* frameCount, uint64_t addresses[]) {
    if (!frameCount) return;
    // Room and result share one variable, so the room is read before the count is cleared. Every
    // early return after that reports no frames.
    DWORD room = *frameCount < STACK_CRAWL_MAX_FRAMES ? *frameCount : STACK_CRAWL_MAX_FRAMES;
    *frameCount = 0;
    if (!addresses || room == 0) return;
    if (thread == MACH_PORT_NULL) {
        *frameCount = BacktraceCurrentThread(addresses, room);
        return;
    }
    x86_thread_state64_t state;
    mach_msg_type_number_t stateCount = x86_THREAD_STATE64_COUNT;
    if (thread_get_state(thread, x86_THREAD_STATE64, reinterpret_cast<thread_state_t>(&state), &stateCount) !=
        KERN_SUCCESS)
        return;
    *frameCount = BacktraceFromThreadState(state, addresses, room);
}

// The name is built in a full-size local buffer and cut only by the last copy, so a small caller's
// buffer does not shorten the name before it is demangled.
void SymbolizeAddress(uint64_t address, char* text, DWORD textSize) {
    if (!text || textSize == 0) return;
    text[0] = '\0';
    char found[kSymbolTextSize];
    try {
        if (!LookUpSymbol(address, found, sizeof found)) StringCopy(found, kUnknownSymbol, sizeof found);
        else Demangle(found, sizeof found);
    } catch (const std::bad_alloc&) {
        // A report about exhausted memory still lists its frames.
        StringCopy(found, kUnknownSymbol, sizeof found);
    }
    StringCopy(text, found, textSize);
}
