// The user's folders, found the same way by every service: the home folder,
// and the XDG base folders, where a variable that holds no absolute path
// counts as unset.
#pragma once

#include <string>

namespace platform_internal {

// $HOME, else the home folder of the user's password entry; "" without either.
std::string HomeFolder();

// $variable when it is an absolute path, else home + "/" + fallback ("" without
// a home). For example XdgFolder("XDG_CONFIG_HOME", ".config").
std::string XdgFolder(const char* variable, const char* fallback);

// $TMPDIR when set and not empty, else "/tmp".
std::string TemporaryFolder();

}  // namespace platform_internal
