// Fuzz target: any bytes as a property list, XML or binary. What is read must
// write back in its own format and read again to an equal list, since
// preferences are rewritten that way; its XML form, when it has one, too.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/corefoundation/CoreFoundation.h"

namespace {

void CheckRoundTrip(CFPropertyListRef list, CFPropertyListFormat format, bool mustWrite) {
    CFDataRef written = CFPropertyListCreateData(nullptr, list, format, 0, nullptr);
    if (written == nullptr && !mustWrite) return;
    CFPropertyListRef again =
        written ? CFPropertyListCreateWithData(nullptr, written, kCFPropertyListImmutable, nullptr, nullptr) : nullptr;
    if (again == nullptr || !CFEqual(list, again)) {
        std::fprintf(stderr, "a property list did not survive writing and reading back; written:\n");
        if (written) std::fwrite(CFDataGetBytePtr(written), 1, size_t(CFDataGetLength(written)), stderr);
        std::abort();
    }
    CFRelease(again);
    CFRelease(written);
}

// The XML form of a binary list: XML dates hold whole seconds, so a binary
// date's fraction is lost there; what must hold is that the XML form reads
// back to a list whose XML form is the same bytes.
void CheckXmlForm(CFPropertyListRef list) {
    CFDataRef written = CFPropertyListCreateData(nullptr, list, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
    if (written == nullptr) return;
    CFPropertyListRef again = CFPropertyListCreateWithData(nullptr, written, kCFPropertyListImmutable, nullptr, nullptr);
    CFDataRef rewritten =
        again ? CFPropertyListCreateData(nullptr, again, kCFPropertyListXMLFormat_v1_0, 0, nullptr) : nullptr;
    if (rewritten == nullptr || !CFEqual(written, rewritten)) {
        std::fprintf(stderr, "the XML form of a list did not read back to the same XML; written:\n");
        std::fwrite(CFDataGetBytePtr(written), 1, size_t(CFDataGetLength(written)), stderr);
        std::abort();
    }
    CFRelease(rewritten);
    CFRelease(again);
    CFRelease(written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CFDataRef bytes = CFDataCreate(nullptr, data, CFIndex(size));
    CFPropertyListFormat format = 0;
    CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, bytes, kCFPropertyListImmutable, &format, nullptr);
    CFRelease(bytes);
    if (list == nullptr) return 0;
    CheckRoundTrip(list, format, true);
    // A value XML cannot hold (a control character) makes the XML form fail;
    // a list read from XML has none.
    if (format == kCFPropertyListBinaryFormat_v1_0) CheckXmlForm(list);
    CFRelease(list);
    return 0;
}
