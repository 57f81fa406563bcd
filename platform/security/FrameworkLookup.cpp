/*
 * Serves one framework path from a table of functions linked into the program and leaves other
 * paths to the dynamic loader. MacDlopen returns the address of a private byte as that framework's
 * handle. MacDlsym and MacDlclose compare handles with this address, so it must never reach the
 * real dlsym or dlclose.
 */
#include "platform/security/FrameworkLookup.h"

#include <dlfcn.h>

#include <cstring>

#include "platform/security/Security.h"
#include "platform/system/System.h"

namespace {

// The handle that stands for the Security framework.
char gSecurityFramework;

struct Export {
    const char* name;
    void* address;
    int sinceMinor;  // first 10.x version that has it; 0: every version
};

const Export kSecurityExports[] = {
    {"SecCertificateCopyValues", reinterpret_cast<void*>(&SecCertificateCopyValues), 7},
    {"SecCertificateGetSubject", reinterpret_cast<void*>(&SecCertificateGetSubject), 0},
    {"SecTrustGetResult", reinterpret_cast<void*>(&SecTrustGetResult), 0},
    {"SecTrustEvaluate", reinterpret_cast<void*>(&SecTrustEvaluate), 0},
};

bool SystemHasMinor(int minor) {
    SInt32 major = 0, systemMinor = 0;
    if (Gestalt(gestaltSystemVersionMajor, &major) != 0 || Gestalt(gestaltSystemVersionMinor, &systemMinor) != 0) {
        return false;
    }
    // With minor 7, system 10.6 fails while 10.7 and 11.0 pass. An unknown version counts as too
    // old.
    return major > 10 || (major == 10 && systemMinor >= minor);
}

}  // namespace

void* MacDlopen(const char* path, int mode) {
    if (path && std::strcmp(path, kSecurityFrameworkPath) == 0) return &gSecurityFramework;
    return dlopen(path, mode);
}

void* MacDlsym(void* handle, const char* name) {
    if (handle != &gSecurityFramework) return handle && name ? dlsym(handle, name) : nullptr;
    for (const Export& entry : kSecurityExports) {
        if (!name || std::strcmp(entry.name, name) != 0) continue;
        return entry.sinceMinor == 0 || SystemHasMinor(entry.sinceMinor) ? entry.address : nullptr;
    }
    return nullptr;
}

int MacDlclose(void* handle) {
    // The private handle holds no loader reference, so there is nothing to release.
    if (handle == &gSecurityFramework || !handle) return 0;
    return dlclose(handle);
}
