// Who besides a user can change a bundle: its owner when that is neither the
// user nor root, anyone through a world-writable mode, and the members of its
// group through a group-writable mode unless the user is that group's only
// member (a user-private group). A folder on the way to the bundle counts too,
// unless it is sticky (then only its entry's owner can rename that entry).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace codesign {

// True when someone other than user and root can write through this mode.
bool OthersCanWrite(const struct stat& info, uid_t user);
// The first item of the bundle (or folder on its way) that others can write,
// or empty when there is none. Links inside are not followed.
std::string FindWritableByOthers(const std::string& bundle, uid_t user);

}  // namespace codesign
