// Archives for the tests, made with the kvx writer in the test's sandbox.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/archive/Archive.h"
#include "tools/kvx/KvxWriter.h"

namespace archive_test {

std::vector<uint8_t> Bytes(const std::string& text);
// Text-like bytes that compress well.
std::vector<uint8_t> Prose(size_t size, uint32_t seed);
// Bytes that do not compress.
std::vector<uint8_t> Noise(size_t size, uint32_t seed);

KvxEntry Entry(const std::string& name, std::vector<uint8_t> data, uint32_t flags = 0);

// A fresh path in the sandbox.
std::string TempPath(const std::string& name);

// Builds the archive and writes it; fails the test on an error.
std::string WriteArchive(const std::string& fileName, const std::vector<KvxEntry>& entries,
                         const KvxOptions& options = KvxOptions(), const KvxTableHook& hook = nullptr);
std::vector<uint8_t> BuildImage(const std::vector<KvxEntry>& entries, const KvxOptions& options = KvxOptions(),
                                const KvxTableHook& hook = nullptr);
void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes);

// Options for tables that hold only the given entries.
KvxOptions BareOptions();

// Reads the whole file in pieces of step bytes; stops at the first failure.
std::vector<uint8_t> ReadInSteps(HKFILE file, uint32_t step);

}  // namespace archive_test
