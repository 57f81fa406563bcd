/*
 * Looks in the environment first, then falls back to the password entry or a fixed path, without
 * checking that the folder exists.
 */
#include "platform/common/UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform_internal {

std::string HomeFolder() {
    const char* home = getenv("HOME");
    if (home != nullptr && *home != '\0') return home;
    char buffer[4096];
    passwd entry {};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when the user has no entry; only found tells. The strings of entry
    // lie in buffer, so the result must be a copy.
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr && found->pw_dir) {
        return found->pw_dir;
    }
    return "";
}

std::string XdgFolder(const char* variable, const char* fallback) {
    const char* value = getenv(variable);
    if (value != nullptr && value[0] == '/') return value;
    const std::string home = HomeFolder();
    return home.empty() ? "" : home + "/" + fallback;
}

std::string TemporaryFolder() {
    const char* value = getenv("TMPDIR");
    return value != nullptr && *value != '\0' ? value : "/tmp";
}

}  // namespace platform_internal
