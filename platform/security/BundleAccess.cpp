/*
 * Finds the first place where an account other than the given user or root could alter a bundle.
 * FindWritableByOthers resolves the path, checks the folders above it up to the root, then the
 * bundle itself and its contents, and stops at the first hit. OthersCanWrite judges an item from
 * its lstat data and consults the account and group databases only for a group-writable mode.
 */
#include "platform/security/BundleAccess.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;

namespace codesign {
namespace {

std::string UserName(uid_t user) {
    std::vector<char> buffer(16384);
    struct passwd entry, *found = nullptr;
    return getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found ? found->pw_name : "";
}

// True when every member of the group (by primary group or by membership
// list) is the user or root, and there is at least one.
bool GroupIsTheUsersOwn(gid_t gid, uid_t user) {
    std::vector<char> buffer(65536);
    struct group entry, *group = nullptr;
    if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &group) != 0 || !group) return false;
    const std::string name = UserName(user);
    int members = 0;
    bool others = false;
    // An account's primary group need not list it in gr_mem, so the whole account list is walked
    // too. Counting one account twice changes nothing, as only a total of zero matters.
    setpwent();
    while (struct passwd* account = getpwent()) {
        if (account->pw_gid != gid) continue;
        ++members;
        others = others || (account->pw_uid != user && account->pw_uid != 0);
    }
    endpwent();
    for (char** member = group->gr_mem; member && *member; ++member) {
        ++members;
        others = others || (name != *member && std::strcmp(*member, "root") != 0);
    }
    return members > 0 && !others;
}

}  // namespace

bool OthersCanWrite(const struct stat& info, uid_t user) {
    // An owner can change the mode at will, so a foreign owner counts whatever the mode says.
    if (info.st_uid != 0 && info.st_uid != user) return true;
    if (S_ISLNK(info.st_mode)) return false;  // a link's own mode lets nobody change it
    if (info.st_mode & S_IWOTH) return true;
    return (info.st_mode & S_IWGRP) && !GroupIsTheUsersOwn(info.st_gid, user);
}

std::string FindWritableByOthers(const std::string& bundle, uid_t user) {
    char resolved[PATH_MAX];
    if (!realpath(bundle.c_str(), resolved)) return bundle;
    struct stat info;
    for (fs::path folder = fs::path(resolved).parent_path();; folder = folder.parent_path()) {
        if (lstat(folder.c_str(), &info) != 0) return folder.string();
        // A sticky folder's owner can still rename its entries, hence the owner test: mode 1777
        // passes for root's folder but not for a third user's.
        if (OthersCanWrite(info, user) && !((info.st_mode & S_ISVTX) && (info.st_uid == 0 || info.st_uid == user))) {
            return folder.string();
        }
        if (folder == folder.parent_path()) break;
    }
    std::error_code error;
    if (lstat(resolved, &info) != 0 || OthersCanWrite(info, user)) return resolved;
    fs::recursive_directory_iterator it(resolved, fs::directory_options::none, error), end;
    for (; !error && it != end; it.increment(error)) {
        if (lstat(it->path().c_str(), &info) != 0 || OthersCanWrite(info, user)) return it->path().string();
    }
    // A walk cut short by an error names the bundle, so it cannot pass for an empty result.
    return error ? std::string(resolved) : std::string();
}

}  // namespace codesign
