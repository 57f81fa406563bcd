// The process information cache: serial number, name, signature and the
// FSSpec of the application bundle.
#include "Win32/ProcessInfo.h"

#include <cstring>
#include <mutex>

namespace {

struct ProcessInfoCache {
    bool filled;
    ProcessSerialNumber serialNumber;
    Str255 name;
    OSType signature;
    FSSpec bundleSpec;  // the application file's FSSpec when the bundle is unknown
};

ProcessInfoCache gCache;
std::mutex gMutex;  // start-up fills it first; the lock covers a late first call

OSErr FillCache() {
    ProcessSerialNumber serial{};
    if (OSErr error = GetCurrentProcess(&serial)) return error;
    ProcessInfoRec info{};
    info.processInfoLength = kProcessInfoRecFullLength;
    info.processName = gCache.name;
    info.processAppSpec = &gCache.bundleSpec;
    if (OSErr error = GetProcessInformation(&serial, &info)) return error;
    FSRef location;
    FSSpec bundle;
    if (GetProcessBundleLocation(&serial, &location) == noErr &&
        FSGetCatalogInfo(&location, kFSCatInfoNone, nullptr, nullptr, &bundle, nullptr) == noErr) {
        gCache.bundleSpec = bundle;
    }
    gCache.serialNumber = serial;
    gCache.signature = info.processSignature;
    gCache.filled = true;
    return noErr;
}

}  // namespace

OSErr ProcessInfoGet(StringPtr name, FSSpec* bundleSpec, OSType* signature,
                     ProcessSerialNumber* serialNumber) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gCache.filled) {
        if (OSErr error = FillCache()) return error;
    }
    if (name) std::memcpy(name, gCache.name, size_t(gCache.name[0]) + 1);
    if (bundleSpec) *bundleSpec = gCache.bundleSpec;
    if (signature) *signature = gCache.signature;
    if (serialNumber) *serialNumber = gCache.serialNumber;
    return noErr;
}
