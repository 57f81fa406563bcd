// A bundle's information property list, read one way for every service that
// needs a value of it (bundles, the workspace, the process list): the first of
// Contents/Info.plist, Resources/Info.plist, Versions/Current/Resources/Info.plist
// and Info.plist that is a regular file of at most 4 MiB holding a property
// list whose top is a dictionary.
#pragma once

#include <string>

#include "platform/corefoundation/CoreFoundation.h"

namespace platform_internal {

// The parsed list, or an empty dictionary; the caller releases it.
CFMutableDictionaryRef CopyBundleInfo(const std::string& bundle);
// The same read of exactly one file: the dictionary it holds, or null.
CFMutableDictionaryRef CopyInfoPlist(const std::string& path);

// The text of `key` in `info`; "" when it is absent or no string.
std::string BundleInfoText(CFDictionaryRef info, const char* key);

// CFBundleExecutable when it names a single file ("" for none, ".", ".." or a
// name holding "/").
std::string BundleExecutableName(CFDictionaryRef info);
std::string BundleExecutableName(const std::string& bundle);

}  // namespace platform_internal
