// The launcher's run and the errors that carry platform failures to it. Every
// failure of the run is a std::runtime_error (these two or a plain one); the
// utility modules answer with booleans.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "platform/status/Status.h"

class NSError;

extern const char* const PROGRAM_IDENTIFIER;  // "com.vantrell.sea", the cache folder's name

// A platform status, with its comment text as message.
class mac_error : public std::runtime_error {
public:
    explicit mac_error(OSStatus status);
    OSStatus status() const { return status_; }

private:
    OSStatus status_;
};

// A workspace error, with its description as message.
class ns_error : public std::runtime_error {
public:
    explicit ns_error(const NSError& error);
    int64_t code() const { return code_; }

private:
    int64_t code_;
};

// The whole run: 0 after a completed run or a privileged restart that
// happened (the bundle's own status when it ran in this terminal's
// foreground, extractor/foreground.h); 1 after a failure, reported as one
// "Error: " line on stderr.
int extractor_main(int argc, char** argv);

// What a run takes from its launcher's image: the options record and the zip
// archive (null when the image has none) and the executable's path (empty
// when it cannot be had).
struct launcher_image {
    const void* options = nullptr;
    unsigned long options_size = 0;
    const void* archive = nullptr;
    unsigned long archive_size = 0;
    std::string own_path;
};

// The run of extractor_main over a given image; tests run it in-process.
int extractor_run(int argc, char** argv, const launcher_image& image);
