/*
 * Implements the byte sinks and sources that the archive writer works through, in memory and on
 * descriptors. The file sink gathers appends in a buffer and tracks the file position itself, so
 * Patch and Cut flush first to act on real file contents. The file source reads ahead through a
 * buffer of the same size and treats a file shorter or longer than its size at opening as an
 * error. A caller reads the expected size, then asks AtEnd, and may Rewind to read it all again.
 */
#include "tools/common/ToolFailure.h"
#include "tools/kvx/KvxStreams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr size_t kBufferSize = 1 << 20;

}  // namespace

bool KvxMemorySink::Append(const uint8_t* data, size_t size) {
    if (size == 0) return true;
    image_.insert(image_.end(), data, data + size);
    return true;
}

bool KvxMemorySink::Patch(uint64_t at, const uint8_t* data, size_t size) {
    if (at + size > image_.size()) return false;
    if (size == 0) return true;
    std::memcpy(image_.data() + at, data, size);
    return true;
}

bool KvxMemorySink::Cut(uint64_t size) {
    // Only shrinks: a size beyond the end leaves the image alone instead of padding it with zeros.
    image_.resize(std::min<uint64_t>(size, image_.size()));
    return true;
}

KvxFileSink::KvxFileSink(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

bool KvxFileSink::WriteAll(uint64_t at, const uint8_t* data, size_t size) {
    while (size > 0) {
        // pwrite may write less than asked, so the loop goes on from there; it also leaves the
        // descriptor's own position alone.
        ssize_t n = pwrite(fd_, data, size, off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            reason_ = n < 0 ? std::strerror(errno) : "nothing written";
            return false;
        }
        data += n;
        at += uint64_t(n);
        size -= size_t(n);
    }
    return true;
}

bool KvxFileSink::Flush() {
    if (buffer_.empty()) return true;
    if (!WriteAll(written_, buffer_.data(), buffer_.size())) return false;
    written_ += buffer_.size();
    buffer_.clear();
    return true;
}

bool KvxFileSink::Append(const uint8_t* data, size_t size) {
    // Flushing first keeps the byte order. With 900,000 bytes buffered, appending 200,000 would
    // pass 1,048,576, so the 900,000 go out and the 200,000 start a new buffer. A piece of a full
    // buffer's size or more finds the buffer empty here and is written directly.
    if (buffer_.size() + size > kBufferSize && !Flush()) return false;
    if (size >= kBufferSize) {
        if (!WriteAll(written_, data, size)) return false;
        written_ += size;
        return true;
    }
    buffer_.insert(buffer_.end(), data, data + size);
    return true;
}

bool KvxFileSink::Patch(uint64_t at, const uint8_t* data, size_t size) {
    // Without the flush, old bytes still buffered for this range would later overwrite the patch.
    // written_ stays put, so appends continue at the end.
    return Flush() && WriteAll(at, data, size);
}

bool KvxFileSink::Cut(uint64_t size) {
    if (!Flush()) return false;
    if (ftruncate(fd_, off_t(size)) != 0) {
        reason_ = std::strerror(errno);
        return false;
    }
    // The next append must land at the new end, not at the old one.
    written_ = size;
    return true;
}

bool KvxMemorySource::Read(uint8_t* data, size_t size, std::string* error) {
    if (size > data_.size() - at_) return FailWithMessage(error, "short data");
    if (size == 0) return true;
    std::memcpy(data, data_.data() + at_, size);
    at_ += size;
    return true;
}

bool KvxMemorySource::Rewind(std::string*) {
    at_ = 0;
    return true;
}

KvxFileSource::~KvxFileSource() {
    if (fd_ >= 0) close(fd_);
}

bool KvxFileSource::Open(const std::string& path, std::string* error) {
    path_ = path;
    // O_NONBLOCK: a FIFO named in a manifest must not hang the open.
    fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return FailWithMessage(error, "cannot read " + path + ": " + std::strerror(errno));
    struct stat info;
    if (fstat(fd_, &info) != 0) return FailWithMessage(error, "cannot read " + path + ": " + std::strerror(errno));
    if (!S_ISREG(info.st_mode)) return FailWithMessage(error, path + ": not a regular file");
    size_ = uint64_t(info.st_size);
    return true;
}

// Replaces the buffer with the next piece of the file; a buffer left empty means end of file.
bool KvxFileSource::Fill(std::string* error) {
    buffer_.resize(kBufferSize);
    for (;;) {
        ssize_t n = read(fd_, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return FailWithMessage(error, "cannot read " + path_ + ": " + std::strerror(errno));
        buffer_.resize(size_t(n));
        at_ = 0;
        return true;
    }
}

bool KvxFileSource::Read(uint8_t* data, size_t size, std::string* error) {
    while (size > 0) {
        if (at_ == buffer_.size()) {
            if (!Fill(error)) return false;
            if (buffer_.empty()) return FailWithMessage(error, path_ + ": it changed while being read (shorter)");
        }
        size_t n = std::min(size, buffer_.size() - at_);
        std::memcpy(data, buffer_.data() + at_, n);
        at_ += n;
        data += n;
        size -= n;
    }
    return true;
}

bool KvxFileSource::AtEnd(std::string* error) {
    if (at_ == buffer_.size() && !Fill(error)) return false;
    // Bytes left in the buffer, or just fetched by Fill, lie past the size taken at opening.
    if (!buffer_.empty()) return FailWithMessage(error, path_ + ": it changed while being read (longer)");
    return true;
}

bool KvxFileSource::Rewind(std::string* error) {
    if (lseek(fd_, 0, SEEK_SET) != 0) return FailWithMessage(error, "cannot read " + path_ + ": " + std::strerror(errno));
    // Dropping the read-ahead forces the next Read to fetch from the start of the file.
    buffer_.clear();
    at_ = 0;
    return true;
}
