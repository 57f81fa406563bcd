// Finds out whether a launcher candidate is the title's genuine launcher and
// starts it: an application bundle through the bundle's own `open` tool, a
// bare program directly.
#pragma once

#include <cstdint>

// The result classes of CheckCodeSignature.
enum CodeSignatureStatus {
    SIGNATURE_VALID = 0,
    SIGNATURE_UNSIGNED = 1,
    SIGNATURE_INVALID = 2,    // the signature does not match the code
    SIGNATURE_UNTRUSTED = 3,  // the certificate chain is not trusted
    SIGNATURE_ERROR = 4,      // anything else, or no code object at all
};

// True when the candidate (a POSIX or directory-token path) passed the
// signature and organization tests and its start was initiated.
// `launchArguments` may be null (the main flow always passes null).
bool TryStartLauncher(const char* path, const char* launchArguments);
// A valid signature whose signer organization is the title table's.
bool IsVendorSigned(const char* path);
CodeSignatureStatus CheckCodeSignature(const char* path);
// The organization of the signing certificate's subject as UTF-8 text.
bool GetSignerOrganization(const char* path, char* buffer, uint32_t size);
// Starts a ".app" path (any letter case) through the `open` tool, waiting for
// it, with "--args" and the blank-separated words of `launchArguments` when
// given; any other path as a bare program, made mode 0755 first, without
// arguments and without waiting. True when the start was initiated.
bool LaunchPath(const char* path, const char* launchArguments);
