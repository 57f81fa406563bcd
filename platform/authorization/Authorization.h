// Authorization for a privileged restart. On Linux the elevation command
// (pkexec, or the program named by MACPLATFORM_ELEVATE) asks the user and
// starts the program in one step, so AuthorizationCopyRights only checks that
// such a command exists and AuthorizationExecuteWithPrivileges runs it and
// waits for it: exit status 126 (dialog dismissed) gives
// errAuthorizationCanceled, 127 (not authorized) errAuthorizationDenied, any
// other status a privileged start that happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

typedef int32_t OSStatus;
typedef uint32_t AuthorizationFlags;
typedef const char* AuthorizationString;
typedef struct AuthorizationOpaqueRef* AuthorizationRef;

struct AuthorizationItem {
    AuthorizationString name;
    size_t valueLength;
    void* value;
    uint32_t flags;
};

struct AuthorizationItemSet {
    uint32_t count;
    AuthorizationItem* items;
};
typedef AuthorizationItemSet AuthorizationRights;
typedef AuthorizationItemSet AuthorizationEnvironment;

enum : AuthorizationFlags {
    kAuthorizationFlagDefaults = 0,
    kAuthorizationFlagInteractionAllowed = 1u << 0,
    kAuthorizationFlagExtendRights = 1u << 1,
    kAuthorizationFlagPartialRights = 1u << 2,
    kAuthorizationFlagDestroyRights = 1u << 3,
    kAuthorizationFlagPreAuthorize = 1u << 4,
};

inline constexpr const char* kAuthorizationRightExecute = "system.privilege.admin";

enum : OSStatus {
    errAuthorizationSuccess = 0,
    errAuthorizationInvalidSet = -60001,
    errAuthorizationInvalidRef = -60002,
    errAuthorizationInvalidPointer = -60004,
    errAuthorizationDenied = -60005,
    errAuthorizationCanceled = -60006,
    errAuthorizationInteractionNotAllowed = -60007,
    errAuthorizationInternal = -60008,
    errAuthorizationInvalidFlags = -60011,
    errAuthorizationToolExecuteFailure = -60031,
};

// A new reference in *authorization. Rights given here are asked for as with
// AuthorizationCopyRights.
OSStatus AuthorizationCreate(const AuthorizationRights* rights, const AuthorizationEnvironment* environment,
                             AuthorizationFlags flags, AuthorizationRef* authorization);

// Only kAuthorizationRightExecute is known. It is granted when interaction is
// allowed and an elevation command is found; the user is asked when the
// program is started. authorizedRights, when given, receives null.
OSStatus AuthorizationCopyRights(AuthorizationRef authorization, const AuthorizationRights* rights,
                                 const AuthorizationEnvironment* environment, AuthorizationFlags flags,
                                 AuthorizationRights** authorizedRights);

// Runs the elevation command with pathToTool and the null-terminated
// arguments (passed unchanged, never through a shell) and waits for it.
// communicationsPipe must be null (no pipe is offered).
OSStatus AuthorizationExecuteWithPrivileges(AuthorizationRef authorization, const char* pathToTool,
                                            AuthorizationFlags options, char* const* arguments,
                                            FILE** communicationsPipe);

OSStatus AuthorizationFree(AuthorizationRef authorization, AuthorizationFlags flags);
