// What every fuzz target shares: a private home so that nothing a target
// writes reaches the user's folders, and a reader that cuts an input into
// small parameters and a rest.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// A folder made once per process under $TMPDIR (or /tmp), before the program's
// other globals; HOME, the XDG_* folders and TMPDIR point into it from then
// on, and it is removed at exit.
const std::string& SandboxRoot();

// Writes bytes to path whole; false when that fails.
bool WriteWholeFile(const std::string& path, const uint8_t* data, size_t size);

// Removes a folder tree, links as links, without following any.
void RemoveTree(const std::string& path);

// Takes little-endian fields from the front of an input; a field that runs
// past the end reads as 0 and leaves nothing.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    uint8_t TakeByte();
    uint32_t TakeLE16();
    uint32_t TakeLE32();
    const uint8_t* Rest() const { return data_; }
    size_t RestSize() const { return size_; }

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace fuzz
