// Starts a launcher candidate once it has passed the signature check: an
// application bundle through the bundle's own `open` tool, a bare program
// directly.
#pragma once

// True when the candidate (a POSIX or directory-token path) passed the
// signature and organization tests and its start was initiated.
// `launchArguments` may be null (the main flow always passes null).
bool TryStartLauncher(const char* path, const char* launchArguments);
// Starts a ".app" path (any letter case) through the `open` tool, waiting for
// it, with "--args" and the blank-separated words of `launchArguments` when
// given; any other path as a bare program, made mode 0755 first, without
// arguments and without waiting. True when the start was initiated.
bool LaunchPath(const char* path, const char* launchArguments);
