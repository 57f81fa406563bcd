/*
 * Cuts paths at their last slash as plain text, without looking at the disk; AppBundleOf climbs
 * three levels this way and checks the names it passes.
 */
#include "platform/common/PathText.h"

namespace platform_internal {

std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string LastComponent(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string AppBundleOf(const std::string& executable) {
    const std::string macos = ParentOf(executable);
    const std::string contents = ParentOf(macos);
    const std::string bundle = ParentOf(contents);
    // The size test comes first so that size() - 4 cannot wrap for a short path such as "/".
    const bool app = bundle.size() > 4 && bundle.compare(bundle.size() - 4, 4, ".app") == 0;
    return LastComponent(macos) == "MacOS" && LastComponent(contents) == "Contents" && app ? bundle : "";
}

}  // namespace platform_internal
