// Looking up functions of system frameworks by path and name, as a program
// does with dlopen/dlsym on the Mac. The Security framework's path gives this
// layer's own security service, whose functions appear as they did on the
// system version that Gestalt reports; any other path is the shared object it names.
#pragma once

inline constexpr const char* kSecurityFrameworkPath =
    "/System/Library/Frameworks/Security.framework/Versions/Current/Security";

// A handle, or null. mode is the dlopen mode.
void* MacDlopen(const char* path, int mode);
// The function or object, or null (also for a name the system version lacks).
void* MacDlsym(void* handle, const char* name);
int MacDlclose(void* handle);
