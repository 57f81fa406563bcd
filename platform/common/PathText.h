// Taking absolute paths apart as text, the same way in every service.
#pragma once

#include <string>

namespace platform_internal {

// The folder above the last component; "/" for an item at the top (or a bare name).
std::string ParentOf(const std::string& path);
// The text after the last "/" (all of it when there is none).
std::string LastComponent(const std::string& path);
// The ".app" folder of <bundle>.app/Contents/MacOS/<executable>, or "".
std::string AppBundleOf(const std::string& executable);

}  // namespace platform_internal
