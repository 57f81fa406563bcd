#include "tools/common/Interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

volatile sig_atomic_t gSignal = 0;
// Two buffers: the one not shown is written, then shown, so that the handler
// never reads a name half-written (and no signal mask is changed per file).
char gTemporary[2][4096];
volatile sig_atomic_t gShown = 0;

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnSignal(int number) {
    if (gSignal == 0) {
        gSignal = number;
        return;
    }
    const char* temporary = gTemporary[gShown];
    if (temporary[0]) unlink(temporary);
    signal(number, SIG_DFL);
    raise(number);
}

}  // namespace

void ToolCatchInterrupts() {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    for (int number : kSignals) sigaddset(&action.sa_mask, number);
    action.sa_flags = SA_RESTART;
    for (int number : kSignals) sigaction(number, &action, nullptr);
}

int ToolInterruptSignal() { return gSignal; }

void ToolSetTemporary(const std::string& path) {
    char* next = gTemporary[1 - gShown];
    size_t length = path.size() < sizeof gTemporary[0] ? path.size() : 0;
    std::memcpy(next, path.data(), length);
    next[length] = 0;
    gShown = 1 - gShown;
}

void ToolEndIfInterrupted() {
    const int number = gSignal;
    if (number == 0) return;
    signal(number, SIG_DFL);
    raise(number);
    _exit(128 + number);
}
