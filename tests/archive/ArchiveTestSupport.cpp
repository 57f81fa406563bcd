/*
 * Supplies the archive tests with repeatable data, archive images, file paths and a read loop.
 * WriteArchive joins the steps: it takes a fresh path, builds the image in memory, with the hook
 * applied on the way, and writes it out. A global environment shuts the library down once all
 * tests have run.
 */
#include "tests/archive/ArchiveTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/sandbox.h"

namespace {

// Closes whatever a test left open while the test's home still exists: the
// library's own shutdown runs only after the home has been handed back.
class ArchiveEnvironment : public ::testing::Environment {
public:
    void TearDown() override { ArchiveShutdown(); }
};

// Registered during static initialization because googletest has to know an environment before the
// tests start. The framework owns and deletes the object.
const auto* gArchiveEnvironment = ::testing::AddGlobalTestEnvironment(new ArchiveEnvironment);

}  // namespace

namespace archive_test {

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Text from eight fixed words, which compresses well. The same size and seed give the same bytes,
// and the last word is cut where the size is reached.
std::vector<uint8_t> Prose(size_t size, uint32_t seed) {
    static const char* kWords[] = {"archive ", "sector ", "cipher ", "table ", "block ", "the ", "of ", "\n"};
    std::vector<uint8_t> out;
    uint32_t s = seed * 2654435761u + 1;
    while (out.size() < size) {
        s = s * 1103515245u + 12345u;
        // Bits 16 to 18 pick the word, because the lowest bits of such a generator repeat after a
        // few steps.
        const char* w = kWords[(s >> 16) % 8];
        for (; *w && out.size() < size; ++w) out.push_back(uint8_t(*w));
    }
    return out;
}

// Bytes that do not compress, repeatable by seed. The added 7 keeps seed 0 from starting the
// generator at 0, where it would stay.
std::vector<uint8_t> Noise(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 7;
    for (auto& b : out) {
        s ^= s << 13;
        s ^= s >> 7;
        s ^= s << 17;
        b = uint8_t(s);
    }
    return out;
}

// Other fields, such as the mask, keep their defaults until a test sets them.
KvxEntry Entry(const std::string& name, std::vector<uint8_t> data, uint32_t flags) {
    KvxEntry e;
    e.name = name;
    e.data = std::move(data);
    e.flags = flags;
    return e;
}

std::string TempPath(const std::string& name) {
    // The running number keeps a name used twice from overwriting a file that is still open.
    static std::atomic<int> counter{0};
    return suite_test::ProcessSandbox().Path(std::to_string(counter++) + "-" + name);
}

std::vector<uint8_t> BuildImage(const std::vector<KvxEntry>& entries, const KvxOptions& options,
                                const KvxTableHook& hook) {
    KvxBuilt built;
    std::string error;
    // A failed build is recorded but does not stop the test.
    EXPECT_TRUE(KvxBuild(entries, options, built, &error, hook)) << error;
    return built.image;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    suite_test::WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

std::string WriteArchive(const std::string& fileName, const std::vector<KvxEntry>& entries,
                         const KvxOptions& options, const KvxTableHook& hook) {
    std::string path = TempPath(fileName);
    WriteBytes(path, BuildImage(entries, options, hook));
    return path;
}

KvxOptions BareOptions() {
    KvxOptions options;
    options.names = false;
    options.attributeFlags = 0;
    // A power of two, which tests that mask hashes with the table size rely on.
    options.hashTableSize = 16;
    return options;
}

std::vector<uint8_t> ReadInSteps(HKFILE file, uint32_t step) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(step);
    for (;;) {
        DWORD got = 0;
        BOOL ok = ArchiveFileRead(file, buffer.data(), step, &got, nullptr);
        // Appended before the result is checked, since the last read may return FALSE and still
        // deliver bytes. For 2000 bytes in steps of 777 the reads give 777, 777 and then 446 with
        // FALSE.
        out.insert(out.end(), buffer.begin(), buffer.begin() + got);
        if (!ok || got == 0) break;
    }
    return out;
}

}  // namespace archive_test
