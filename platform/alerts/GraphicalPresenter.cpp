/*
 * Loads the alert plug-in from a shared library on first use and forwards alerts to its run
 * function. The outcome of that single attempt is kept in one process-wide record, so later starts
 * repeat the answer without loading or printing again. Nothing here locks that record.
 */
#include "platform/alerts/GraphicalPresenter.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Plugin {
    bool tried = false;
    bool started = false;
    MacPlatformAlertPluginRunFn run = nullptr;
};

Plugin gPlugin;

// Contents/PlugIns beside the Contents/MacOS that holds the executable.
std::string PluginPath() {
    // An empty setting counts as unset.
    const char* setting = std::getenv("MACPLATFORM_ALERT_PLUGIN");
    if (setting && *setting) return setting;
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    std::string path(self, size_t(n));
    // An executable /a/Contents/MacOS/app gives
    // /a/Contents/MacOS/../PlugIns/MacPlatformAlertsGtk.so.
    path.erase(path.rfind('/') + 1);
    return path + "../PlugIns/MacPlatformAlertsGtk.so";
}

bool Load(Plugin& plugin) {
    std::string path = PluginPath();
    // RTLD_NOW makes unresolved functions fail here, where another presenter can still be chosen,
    // and not in the middle of an alert.
    void* module = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        const char* why = dlerror();
        std::fprintf(stderr, "alerts: no graphical presenter: %s\n",
                     why ? why : "no executable path");
        return false;
    }
    auto start = reinterpret_cast<MacPlatformAlertPluginStartFn>(dlsym(module, MACPLATFORM_ALERT_PLUGIN_START));
    plugin.run = reinterpret_cast<MacPlatformAlertPluginRunFn>(dlsym(module, MACPLATFORM_ALERT_PLUGIN_RUN));
    if (!start || !plugin.run) {
        std::fprintf(stderr, "alerts: no graphical presenter: %s is no alert plug-in\n", path.c_str());
        return false;
    }
    if (!start(MACPLATFORM_ALERT_PLUGIN_VERSION)) {
        std::fprintf(stderr, "alerts: no graphical presenter: the display cannot be opened\n");
        return false;
    }
    return true;  // the module stays loaded for the life of the process
}

}  // namespace

bool GraphicalPresenterStart() {
    if (!gPlugin.tried) {
        // Set before loading, so a failure is also final.
        gPlugin.tried = true;
        gPlugin.started = Load(gPlugin);
    }
    return gPlugin.started;
}

int GraphicalPresenterRun(const MacPlatformAlert& alert) {
    // The test is on started, because run may be set even when the plug-in's own start failed.
    return gPlugin.started ? gPlugin.run(&alert) : 0;
}
