/*
 * Demangles symbol texts by keeping a child process on a pseudo-terminal and trading one line with
 * it per text. DemanglerTranslate looks in the answer cache first, opens the channel if there is
 * none, writes the text and a newline, and reads one line back. A failed exchange closes the
 * channel, since a late answer left in it would be taken for the next text's. DemanglerTranslate
 * and DemanglerSetToolPath hold one mutex over the channel, child, cache, path and holdoff time;
 * the helpers take no lock themselves.
 */
#include "runtime/crawl/Demangler.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "runtime/String.h"

namespace {

constexpr DWORD kAnswerSize = 8192;
constexpr size_t kToolPathSize = 4096;

std::mutex gChannelLock;
int gChannel = -1;              // the tool's terminal, -1 while there is none
pid_t gChild = -1;              // the tool's process, reaped when the channel closes
bool gLastReadTimedOut = false;  // set by ReadLine: the tool did not answer in time
// A time on the NowMs clock before which no new tool is started; 0 permits a start at once.
int64_t gHoldoffUntilMs = 0;
char gToolPath[kToolPathSize] = "/usr/bin/c++filt";

// The tool's answers, so that a repeated crawl of the same stacks asks it
// nothing; bounded, and forgotten when the tool changes.
constexpr size_t kAnswerCacheLimit = 8192;
std::unordered_map<std::string, std::string>& AnswerCache() {
    static auto* cache = new std::unordered_map<std::string, std::string>;  // outlives exit-time destructors
    return *cache;
}

bool CachedAnswer(const char* text, char* out, DWORD size) {
    auto found = AnswerCache().find(text);
    if (found == AnswerCache().end()) return false;
    StringCopy(out, found->second.c_str(), size);
    return true;
}

void RememberAnswer(const char* text, const char* answer) {
    try {
        // A full cache is emptied whole instead of evicting single entries; texts still in use are
        // simply asked again.
        if (AnswerCache().size() >= kAnswerCacheLimit) AnswerCache().clear();
        AnswerCache().emplace(text, answer);
    } catch (const std::bad_alloc&) {
        // Only the cache is lost.
    }
}

int64_t NowMs() {
    // The monotonic clock keeps a change of the system time from stretching or cutting a deadline.
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// Waits until the descriptor is ready for events or the deadline passes.
bool AwaitReady(int descriptor, short events, int64_t deadlineMs) {
    for (;;) {
        // Recomputed in every round, so that a signal does not restart the full wait. A negative
        // timeout would make poll wait forever, while 0 still reports a descriptor that is ready
        // now.
        int64_t left = deadlineMs - NowMs();
        if (left < 0) left = 0;
        pollfd p{descriptor, events, 0};
        int ready = poll(&p, 1, int(left));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return false;
    }
}

[[noreturn]] void RunTool(const char* path) {
    // The signal mask survives exec, so without this the tool would keep whatever the calling
    // thread had blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    syscall(SYS_close_range, 3u, ~0u, 0u);  // the tool gets its terminal and nothing else of ours
    execl(path, path, static_cast<char*>(nullptr));
    _exit(0);  // never exit(): this process's exit handlers belong to the parent
}

void CloseChannel() {
    if (gChannel >= 0) close(gChannel);
    if (gChild > 0) {
        // Killing before waiting keeps waitpid from blocking on a tool that is still running.
        kill(gChild, SIGKILL);
        while (waitpid(gChild, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    gChannel = -1;
    gChild = -1;
}

}  // namespace

namespace System_StackCrawl {

// Also records the child in gChild, so an earlier channel must be closed first or its process is
// never reaped. A failed exec is not seen here: the child exits and the first exchange fails.
int CreatePseudoTTY(const char* path) {
    struct stat st;
    if (!path || stat(path, &st) != 0) return -1;
    int descriptor = -1;
    pid_t child = forkpty(&descriptor, nullptr, nullptr, nullptr);
    if (child < 0) {
        std::printf("System_StackCrawl::CreatePseudoTTY: *** unable to fork for %s\n", path);
        return -1;
    }
    if (child == 0) RunTool(path);
    fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    // Never blocks: a tool that stops reading makes a write wait in poll, with a limit.
    fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    termios modes;
    if (tcgetattr(descriptor, &modes) == 0) {
        // With echo on, ReadLine would get the text just written as its answer; with ONLCR each
        // answer would end in a carriage return.
        modes.c_lflag &= ~tcflag_t(ECHO);
        modes.c_oflag &= ~tcflag_t(ONLCR);
        tcsetattr(descriptor, TCSANOW, &modes);
    }
    gChild = child;
    return descriptor;
}

BOOL WriteLine(int descriptor, const char* text) {
    const char* next = text ? text : "";
    size_t left = StringLength(next);
    // One deadline covers the whole text, however many partial writes it takes.
    const int64_t deadline = NowMs() + DEMANGLER_ANSWER_WAIT_MS;
    while (left > 0) {
        ssize_t wrote = write(descriptor, next, left);
        if (wrote < 0 && (errno == EINTR || (errno == EAGAIN && AwaitReady(descriptor, POLLOUT, deadline)))) continue;
        if (wrote <= 0) {
            std::puts("System_StackCrawl::WriteLine: *** unable to write to file descriptor");
            return FALSE;
        }
        next += wrote;
        left -= size_t(wrote);
    }
    return TRUE;
}

BOOL ReadLine(int descriptor, char* buffer, DWORD size) {
    gLastReadTimedOut = false;
    if (!buffer || size < 3) return FALSE;
    const int64_t deadline = NowMs() + DEMANGLER_ANSWER_WAIT_MS;
    DWORD stored = 0;
    // Two bytes stay reserved for the newline and terminator: a buffer of 8192 takes at most 8190
    // characters.
    while (stored < size - 2) {
        char c = 0;
        bool ready = AwaitReady(descriptor, POLLIN, deadline);
        ssize_t got = ready ? read(descriptor, &c, 1) : -1;
        // A zero byte falls through to the failure below, just as the end of the tool's output
        // does.
        if (got == 1 && c != '\0') {
            if (c == '\n') break;
            buffer[stored++] = c;
            continue;
        }
        if (ready && got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        gLastReadTimedOut = !ready;
        buffer[stored] = '\0';
        std::puts("System_StackCrawl::ReadLine: *** unable to read from file descriptor");
        return FALSE;
    }
    buffer[stored] = '\n';
    buffer[stored + 1] = '\0';
    return TRUE;
}

}  // namespace System_StackCrawl

bool DemanglerTranslate(const char* text, char* out, DWORD size) {
    if (!text || !out || size == 0) return false;
    std::lock_guard<std::mutex> lock(gChannelLock);
    // Comes before the channel checks, so known texts are answered even during a holdoff.
    if (CachedAnswer(text, out, size)) return true;
    if (gChannel < 0) {
        if (NowMs() < gHoldoffUntilMs) return false;
        gChannel = System_StackCrawl::CreatePseudoTTY(gToolPath);
        if (gChannel < 0) return false;
    }
    char answer[kAnswerSize];
    if (!System_StackCrawl::WriteLine(gChannel, text) || !System_StackCrawl::WriteLine(gChannel, "\n") ||
        !System_StackCrawl::ReadLine(gChannel, answer, sizeof answer)) {
        // Without the holdoff every further text could cost another 500 ms wait on a fresh tool
        // that hangs too.
        if (gLastReadTimedOut) gHoldoffUntilMs = NowMs() + DEMANGLER_RESTART_HOLDOFF_MS;
        CloseChannel();
        return false;
    }
    if (char* newline = StringFindLastChar(answer, '\n')) *newline = '\0';
    // Stores the answer before it is cut to the caller's size, as a later call may bring a larger
    // buffer.
    RememberAnswer(text, answer);
    StringCopy(out, answer, size);
    return true;
}

void DemanglerSetToolPath(const char* path) {
    std::lock_guard<std::mutex> lock(gChannelLock);
    CloseChannel();
    AnswerCache().clear();
    // The holdoff was earned by the old tool and must not delay the new one.
    gHoldoffUntilMs = 0;
    StringCopy(gToolPath, path ? path : "", sizeof gToolPath);
}
