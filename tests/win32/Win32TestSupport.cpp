/*
 * Makes real folders inside the process sandbox and turns such a folder into a registered token,
 * by way of its catalog reference, volume and node ID.
 */
#include "tests/win32/Win32TestSupport.h"

#include "platform/files/Files.h"
#include "tests/support/sandbox.h"

namespace win32_test {

std::string SandboxFolder(const std::string& relative) {
    std::string path = suite_test::ProcessSandbox().Path(relative);
    suite_test::MakeDirs(path);
    return path;
}

std::string TokenFor(const std::string& posixFolder) {
    FSRef ref;
    FSCatalogInfo info{};
    FSSpec spec{};
    if (FSPathMakeRef(reinterpret_cast<const UInt8*>(posixFolder.c_str()), &ref, nullptr) != noErr ||
        FSGetCatalogInfo(&ref, kFSCatInfoVolume | kFSCatInfoNodeID, &info, nullptr, &spec, nullptr) !=
            noErr) {
        // ADD_FAILURE marks the test as failed without stopping it, so the caller runs on with an
        // empty token.
        ADD_FAILURE() << "no catalog entry for " << posixFolder;
        return "";
    }
    char token[64];
    const UInt8 empty[1] = {0};
    if (!MacPathRegister(token, sizeof(token), empty, info.volume, SInt32(info.nodeID))) {
        ADD_FAILURE() << "registry refused " << posixFolder;
        return "";
    }
    return token;
}

}  // namespace win32_test
