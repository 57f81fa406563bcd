// Fuzz target: any bytes as an executable image for the Mach-O and ELF walkers
// and the UUID reads and writes, in memory and as a file. Every record handed
// out must lie whole inside the image.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "extractor/macho_utils.h"
#include "fuzz/support/FuzzSandbox.h"

namespace {

// Where the file half of each run writes the input. LLVMFuzzerInitialize sets it once, before the
// first input.
std::string g_path;

// The image in 4-byte aligned memory of exactly its length.
struct Image {
    // The word count rounds up while length keeps the true byte count: 5 input bytes take 2 words,
    // the last 3 bytes zero. The checks go by length, so the padding never counts as part of the
    // image.
    Image(const uint8_t* data, size_t size) : words((size + 3) / 4), length(size) {
        if (size) std::memcpy(words.data(), data, size);
    }
    const uint8_t* begin() const { return reinterpret_cast<const uint8_t*>(words.data()); }
    std::vector<uint32_t> words;
    size_t length;
};

// Null means nothing was found and passes. The size is compared with the length before the
// subtraction, which therefore cannot wrap: in a 100-byte image a 56-byte record may start at
// offset 44 at the latest.
void CheckInside(const Image& image, const void* record, size_t size, const char* what) {
    if (record == nullptr) return;
    const uint8_t* p = static_cast<const uint8_t*>(record);
    if (p >= image.begin() && size <= image.length && size_t(p - image.begin()) <= image.length - size) return;
    std::fprintf(stderr, "%s handed out a record outside the image\n", what);
    std::abort();
}

void WalkSegments(const Image& image) {
    const auto* header32 = reinterpret_cast<const mach_header*>(image.begin());
    const auto* header64 = reinterpret_cast<const mach_header_64*>(image.begin());
    for (const char* name : {"__ARCHIVE", "__TEXT", ""}) {
        const segment_command* segment = find_segment(header32, image.length, name);
        CheckInside(image, segment, sizeof(segment_command), "find_segment");
        // find_section gets no image length, only the segment, so it runs only on a segment that
        // was found and checked the line before.
        if (segment) CheckInside(image, find_section(segment, "__data"), sizeof(section), "find_section");
        const segment_command_64* segment64 = find_segment_64(header64, image.length, name);
        CheckInside(image, segment64, sizeof(segment_command_64), "find_segment_64");
        if (segment64)
            CheckInside(image, find_section_64(segment64, "__options"), sizeof(section_64), "find_section_64");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_path = fuzz::SandboxRoot() + "/image";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Image image(data, size);
    for (uint32_t cmd : {LC_SEGMENT, LC_SEGMENT_64, LC_UUID, 0u})
        CheckInside(image, find_load_command(image.begin(), image.length, cmd), sizeof(load_command),
                    "find_load_command");
    CheckInside(image, find_uuid_command(image.begin(), image.length), sizeof(uuid_command), "find_uuid_command");
    WalkSegments(image);
    uint8_t uuid[16];
    const uint8_t replacement[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    get_uuid_memory(image.begin(), image.length, uuid);
    // set_uuid_memory writes in place, so it works on an image of its own.
    Image copy(data, size);
    // Failing to set is accepted, since arbitrary bytes need not hold a UUID. Once it reports
    // success, the read must succeed too and give the same 16 bytes.
    if (set_uuid_memory(copy.words.data(), copy.length, replacement) &&
        (!get_uuid_memory(copy.begin(), copy.length, uuid) || std::memcmp(uuid, replacement, 16) != 0)) {
        std::fprintf(stderr, "set_uuid_memory succeeded but the UUID does not read back\n");
        std::abort();
    }
    // The file gets the untouched input, not the changed copy. It is read before it is rewritten,
    // so the read still meets the original bytes.
    if (!fuzz::WriteWholeFile(g_path, data, size)) return 0;
    get_uuid_executable(g_path.c_str(), uuid);
    set_uuid_executable(g_path.c_str(), replacement);
    return 0;
}
