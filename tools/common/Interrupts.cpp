#include "tools/common/Interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <cstring>

namespace {

volatile sig_atomic_t gSignal = 0;
// Written only while the signals are blocked, read by the handler.
char gTemporary[4096];

const int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnSignal(int number) {
    if (gSignal == 0) {
        gSignal = number;
        return;
    }
    if (gTemporary[0]) unlink(gTemporary);
    signal(number, SIG_DFL);
    raise(number);
}

// Holds the three signals off while it lives.
class Blocked {
public:
    Blocked() {
        sigset_t set;
        sigemptyset(&set);
        for (int number : kSignals) sigaddset(&set, number);
        pthread_sigmask(SIG_BLOCK, &set, &saved_);
    }
    ~Blocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

private:
    sigset_t saved_;
};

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
    Blocked blocked;
    size_t length = path.size() < sizeof gTemporary ? path.size() : 0;
    std::memcpy(gTemporary, path.data(), length);
    gTemporary[length] = 0;
}

void ToolEndIfInterrupted() {
    const int number = gSignal;
    if (number == 0) return;
    signal(number, SIG_DFL);
    raise(number);
    _exit(128 + number);
}
