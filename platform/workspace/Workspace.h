// Starting application bundles. On Linux a bundle is started by spawning
// Contents/MacOS/<CFBundleExecutable> of its Contents/Info.plist in a new
// session with the given arguments; the caller does not wait for it and no
// zombie is left behind.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/corefoundation/CoreFoundation.h"

typedef unsigned long NSWorkspaceLaunchOptions;
inline constexpr NSWorkspaceLaunchOptions NSWorkspaceLaunchAsync = 0x10000;

// What a failed launch reports: a code (an errno value) and a one-line text.
class NSError {
public:
    NSError(int64_t code, std::string description) : code_(code), description_(std::move(description)) {}
    int64_t code() const { return code_; }
    const std::string& description() const { return description_; }

private:
    int64_t code_;
    std::string description_;
};

// The launch configuration. `arguments` is NSWorkspaceLaunchConfigurationArguments:
// argv[1...] of the started program, byte strings passed unchanged.
struct NSWorkspaceLaunchConfiguration {
    std::vector<std::string> arguments;
    // Linux addition: when set, the open file that is started in place of the
    // executable the bundle names (the one a signature check just read), so
    // that nothing swapped in meanwhile is started. It stays the caller's.
    int executableDescriptor = -1;
};

struct NSRunningApplication {
    int processIdentifier = 0;
};

class NSWorkspace {
public:
    static NSWorkspace& sharedWorkspace();

    // Starts the bundle at the file URL. On success the started process and a
    // cleared *error; on failure null and *error set (when error is given).
    // The start is always asynchronous; options are accepted as given.
    std::unique_ptr<NSRunningApplication> launchApplicationAtURL(CFURLRef url, NSWorkspaceLaunchOptions options,
                                                                 const NSWorkspaceLaunchConfiguration& configuration,
                                                                 std::unique_ptr<NSError>* error);
};
