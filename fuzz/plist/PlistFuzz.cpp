// Fuzz target: any bytes as an XML property list. What is read must write back
// and read again to an equal list, since preferences are rewritten that way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/corefoundation/CoreFoundation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CFDataRef bytes = CFDataCreate(nullptr, data, CFIndex(size));
    CFPropertyListFormat format = 0;
    CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, bytes, kCFPropertyListImmutable, &format, nullptr);
    CFRelease(bytes);
    if (list == nullptr) return 0;
    CFDataRef written = CFPropertyListCreateData(nullptr, list, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    CFPropertyListRef again =
        written ? CFPropertyListCreateWithData(nullptr, written, kCFPropertyListImmutable, nullptr, nullptr) : nullptr;
    if (again == nullptr || !CFEqual(list, again)) {
        std::fprintf(stderr, "a property list did not survive writing and reading back; written:\n");
        if (written) std::fwrite(CFDataGetBytePtr(written), 1, size_t(CFDataGetLength(written)), stderr);
        std::abort();
    }
    CFRelease(again);
    CFRelease(written);
    CFRelease(list);
    return 0;
}
