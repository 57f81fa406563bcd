/*
 * Keeps a locked list of open alert windows, which are mere records with a highlight flag and
 * nothing on screen. Opening adds a window at the front, and closing removes and frees it, after
 * which the one opened before it is in front again.
 */
#include "platform/alerts/Windows.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

struct OpaqueWindowPtr {
    bool hilited = true;
};

namespace {

std::mutex gWindowsLock;
std::vector<WindowRef> gWindows;  // front window last

// Call with the lock held. It compares addresses without reading them, so a null or closed window
// is simply not found.
bool Known(WindowRef window) { return std::find(gWindows.begin(), gWindows.end(), window) != gWindows.end(); }

}  // namespace

WindowRef FrontWindow() {
    std::lock_guard<std::mutex> hold(gWindowsLock);
    return gWindows.empty() ? nullptr : gWindows.back();
}

void HiliteWindow(WindowRef window, Boolean hilite) {
    std::lock_guard<std::mutex> hold(gWindowsLock);
    if (Known(window)) window->hilited = hilite != 0;
}

Boolean IsWindowHilited(WindowRef window) {
    std::lock_guard<std::mutex> hold(gWindowsLock);
    return Known(window) && window->hilited;
}

WindowRef AlertWindowOpen() {
    std::lock_guard<std::mutex> hold(gWindowsLock);
    WindowRef window = new (std::nothrow) OpaqueWindowPtr;
    if (!window) return nullptr;
    try {
        gWindows.push_back(window);
    } catch (const std::bad_alloc&) {
        delete window;
        return nullptr;
    }
    return window;
}

// Closing null or an already closed window does nothing.
void AlertWindowClose(WindowRef window) {
    std::lock_guard<std::mutex> hold(gWindowsLock);
    auto found = std::find(gWindows.begin(), gWindows.end(), window);
    if (found == gWindows.end()) return;
    gWindows.erase(found);
    delete window;
}
