/*
 * Starts a program with raised rights by spawning an external elevation command and turning its
 * exit status into an OSStatus. A caller creates a reference, may ask for the execute right,
 * starts the tool through the reference and then frees it. The reference carries no state: asking
 * for rights and starting the tool each look up the elevation command anew. The start blocks the
 * calling thread until the command ends.
 */
#include "platform/authorization/Authorization.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

// Nothing to hold: the elevation command asks the user each time a program starts.
struct AuthorizationOpaqueRef {};

namespace {

constexpr int kElevationDismissed = 126;
constexpr int kElevationNotAuthorized = 127;

// MACPLATFORM_ELEVATE when set, else pkexec; empty when neither is there.
std::string elevation_command() {
    // The setting is taken whole as one program name and is not split into words, so it cannot
    // carry arguments.
    const char* setting = getenv("MACPLATFORM_ELEVATE");
    if (setting && *setting) return setting;
    const char* path = getenv("PATH");
    std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    // The end position itself is visited too, so a trailing empty entry counts: for "/bin:" start
    // becomes 5, equal to the size, and the empty entry is read as the current folder. Next, start
    // is 6 and the loop ends.
    for (size_t start = 0; start <= folders.size();) {
        size_t colon = folders.find(':', start);
        if (colon == std::string::npos) colon = folders.size();
        std::string folder = folders.substr(start, colon - start);
        std::string candidate = (folder.empty() ? "." : folder) + "/pkexec";
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = colon + 1;
    }
    return "";
}

// An empty set passes. A null set, or null items behind a nonzero count, fails before any item is
// read, and a single other or null name refuses the whole set.
bool asks_only_for_execute(const AuthorizationRights* rights) {
    if (!rights || (rights->count > 0 && !rights->items)) return false;
    for (uint32_t i = 0; i < rights->count; ++i)
        if (!rights->items[i].name || strcmp(rights->items[i].name, kAuthorizationRightExecute) != 0) return false;
    return true;
}

OSStatus wait_for(pid_t pid) {
    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR waits again; after
    // another failure the child's status is unknown.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return errAuthorizationInternal;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kElevationDismissed) return errAuthorizationCanceled;
    if (WIFEXITED(status) && WEXITSTATUS(status) == kElevationNotAuthorized) return errAuthorizationDenied;
    return errAuthorizationSuccess;
}

}  // namespace

OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization) {
    if (!authorization) return errAuthorizationInvalidPointer;
    *authorization = nullptr;
    // The caller's pointer stays null until the rights are granted, so a failed call leaves
    // nothing to free.
    AuthorizationRef created = new AuthorizationOpaqueRef;
    if (rights && rights->count > 0) {
        OSStatus status = AuthorizationCopyRights(created, rights, environment, flags, nullptr);
        if (status != errAuthorizationSuccess) {
            delete created;
            return status;
        }
    }
    *authorization = created;
    return errAuthorizationSuccess;
}

OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment*, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights) {
    if (authorizedRights) *authorizedRights = nullptr;
    if (!authorization) return errAuthorizationInvalidRef;
    // A null set is an invalid argument; a set that is present but fails the test is denied.
    if (!asks_only_for_execute(rights)) return rights ? errAuthorizationDenied : errAuthorizationInvalidSet;
    if (rights->count == 0) return errAuthorizationSuccess;
    // The elevation command asks the user itself, when the program is started.
    if ((flags & kAuthorizationFlagExtendRights) && !(flags & kAuthorizationFlagInteractionAllowed))
        return errAuthorizationInteractionNotAllowed;
    return elevation_command().empty() ? errAuthorizationDenied : errAuthorizationSuccess;
}

OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags, char* const* arguments, FILE** communicationsPipe) {
    if (communicationsPipe) *communicationsPipe = nullptr;
    if (!authorization) return errAuthorizationInvalidRef;
    if (!pathToTool) return errAuthorizationInvalidPointer;
    std::string command = elevation_command();
    if (command.empty()) return errAuthorizationDenied;
    // The spawned command sees itself, the tool, the tool's arguments and a closing null. The
    // pointers are borrowed from command and the caller, so both must outlive the spawn.
    std::vector<char*> argv{command.data(), const_cast<char*>(pathToTool)};
    for (char* const* a = arguments; a && *a; ++a) argv.push_back(*a);
    argv.push_back(nullptr);
    pid_t pid = 0;
    // A bare name from the setting needs the PATH search of posix_spawnp; a path found by
    // elevation_command contains a slash and is started directly.
    int rc = command.find('/') == std::string::npos
                 ? posix_spawnp(&pid, command.c_str(), nullptr, nullptr, argv.data(), environ)
                 : posix_spawn(&pid, command.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) return errAuthorizationToolExecuteFailure;
    return wait_for(pid);
}

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags) {
    if (!authorization) return errAuthorizationInvalidRef;
    delete authorization;
    return errAuthorizationSuccess;
}
