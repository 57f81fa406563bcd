/*
 * Determines which user a child program runs as, prepares its environment and takes on that user's
 * ids. FindLaunchUser comes first, and its switches flag steers the rest: when false, the
 * environment passes unchanged and no ids are touched. Groups and names are looked up in advance,
 * which leaves only system calls for BecomeLaunchUser.
 */
#include "platform/security/LaunchUser.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace codesign {
namespace {

// Variables the C library removes for set-user-ID programs, and the loader's.
const char* const kUnsafeVariables[] = {
    "GCONV_PATH", "GETCONF_DIR", "HOSTALIASES", "LOCALDOMAIN", "LOCPATH", "MALLOC_TRACE", "NIS_PATH",
    "NLSPATH", "RESOLV_HOST_CONF", "RES_OPTIONS", "TMPDIR", "TZDIR", "XDG_RUNTIME_DIR", "HOME", "USER",
    "LOGNAME", "SHELL", "PATH",
};

bool IsDropped(const std::string& name) {
    if (name.rfind("LD_", 0) == 0 || name.rfind("MALLOC_", 0) == 0 || name.rfind("GLIBC_", 0) == 0) return true;
    // The prefix and suffix take 9 characters, so something must stand between them: XDG_DATA_HOME
    // matches, XDG_HOME does not.
    if (name.rfind("XDG_", 0) == 0 && name.size() > 9 && name.compare(name.size() - 5, 5, "_HOME") == 0) return true;
    for (const char* unsafe : kUnsafeVariables) {
        if (name == unsafe) return true;
    }
    return false;
}

// The uid recorded by the elevation, or -1.
long RecordedRequester() {
    for (const char* variable : {"PKEXEC_UID", "SUDO_UID"}) {
        const char* text = std::getenv(variable);
        if (!text || !*text) continue;
        char* end = nullptr;
        // strtol reports overflow only through errno, so it is cleared first. A value such as
        // "1000x" fails the end test, and the next variable is tried.
        errno = 0;
        long uid = std::strtol(text, &end, 10);
        if (errno == 0 && *end == '\0' && uid >= 0 && uid < 0x7FFFFFFF) return uid;
    }
    return -1;
}

}  // namespace

bool FindLaunchUser(LaunchUser* user) {
    *user = LaunchUser();
    uid_t uid = getuid();
    // The recorded uid counts only when both ids are root, since an ordinary user can set these
    // variables freely.
    if (geteuid() == 0 && uid == 0) {
        long requester = RecordedRequester();
        if (requester > 0) uid = uid_t(requester);
    }
    user->uid = uid;
    user->switches = uid != geteuid();
    std::vector<char> buffer(16384);
    struct passwd entry, *found = nullptr;
    // An unknown user is acceptable only without a switch, because the name, folders and groups
    // are then not needed.
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return !user->switches;
    user->gid = found->pw_gid;
    user->name = found->pw_name;
    user->home = found->pw_dir;
    user->shell = found->pw_shell;
    int count = 64;
    user->groups.resize(size_t(count));
    // When the array is too small, the call stores the needed count, and the second call uses it.
    if (getgrouplist(found->pw_name, found->pw_gid, user->groups.data(), &count) < 0) {
        user->groups.resize(size_t(count));
        getgrouplist(found->pw_name, found->pw_gid, user->groups.data(), &count);
    }
    user->groups.resize(size_t(count));
    return true;
}

std::vector<std::string> LaunchEnvironment(const LaunchUser& user) {
    std::vector<std::string> environment;
    for (char** variable = environ; variable && *variable; ++variable) {
        std::string entry = *variable;
        if (!user.switches || !IsDropped(entry.substr(0, entry.find('=')))) environment.push_back(entry);
    }
    if (!user.switches) return environment;
    environment.push_back("HOME=" + user.home);
    environment.push_back("USER=" + user.name);
    environment.push_back("LOGNAME=" + user.name);
    environment.push_back("SHELL=" + (user.shell.empty() ? std::string("/bin/sh") : user.shell));
    environment.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    return environment;
}

bool BecomeLaunchUser(const LaunchUser& user) {
    if (!user.switches) return true;
    // The order matters: once setuid has given up root, groups and gid can no longer be changed.
    // The last setuid(0) must fail, which proves that root cannot be regained.
    return setgroups(user.groups.size(), user.groups.data()) == 0 && setgid(user.gid) == 0 &&
           setuid(user.uid) == 0 && (user.uid == 0 || setuid(0) != 0);
}

}  // namespace codesign
