// Where the archive writer's bytes come from and go to: a file's bytes in
// memory or on disk, read in pieces; the archive as an image in memory or a
// file written through a buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class KvxSink {
public:
    virtual ~KvxSink() = default;
    virtual bool Append(const uint8_t* data, size_t size) = 0;
    // Overwrites bytes written before.
    virtual bool Patch(uint64_t at, const uint8_t* data, size_t size) = 0;
    // Drops everything from size on.
    virtual bool Cut(uint64_t size) = 0;
    virtual uint64_t Size() const = 0;
    // Why the last call failed (the system's error text).
    const std::string& Reason() const { return reason_; }

protected:
    std::string reason_;
};

class KvxMemorySink : public KvxSink {
public:
    explicit KvxMemorySink(std::vector<uint8_t>& image) : image_(image) {}
    bool Append(const uint8_t* data, size_t size) override;
    bool Patch(uint64_t at, const uint8_t* data, size_t size) override;
    bool Cut(uint64_t size) override;
    uint64_t Size() const override { return image_.size(); }

private:
    std::vector<uint8_t>& image_;
};

// Writes to an open descriptor, which stays the caller's.
class KvxFileSink : public KvxSink {
public:
    explicit KvxFileSink(int fd);
    bool Append(const uint8_t* data, size_t size) override;
    bool Patch(uint64_t at, const uint8_t* data, size_t size) override;
    bool Cut(uint64_t size) override;
    uint64_t Size() const override { return written_ + buffer_.size(); }
    bool Flush();

private:
    bool WriteAll(uint64_t at, const uint8_t* data, size_t size);
    int fd_;
    uint64_t written_ = 0;
    std::vector<uint8_t> buffer_;
};

class KvxSource {
public:
    virtual ~KvxSource() = default;
    // Exactly size bytes, or false with *error set (a file that is shorter
    // than it was, or cannot be read).
    virtual bool Read(uint8_t* data, size_t size, std::string* error) = 0;
    // True when nothing follows what was read (a file that grew fails).
    virtual bool AtEnd(std::string* error) = 0;
    virtual bool Rewind(std::string* error) = 0;
    uint64_t Size() const { return size_; }

protected:
    uint64_t size_ = 0;
};

class KvxMemorySource : public KvxSource {
public:
    explicit KvxMemorySource(const std::vector<uint8_t>& data) : data_(data) { size_ = data.size(); }
    bool Read(uint8_t* data, size_t size, std::string* error) override;
    bool AtEnd(std::string*) override { return at_ == data_.size(); }
    bool Rewind(std::string*) override;

private:
    const std::vector<uint8_t>& data_;
    size_t at_ = 0;
};

class KvxFileSource : public KvxSource {
public:
    ~KvxFileSource() override;
    // Opens path; false with *error for a file that cannot be read or is not a
    // regular file.
    bool Open(const std::string& path, std::string* error);
    bool Read(uint8_t* data, size_t size, std::string* error) override;
    bool AtEnd(std::string* error) override;
    bool Rewind(std::string* error) override;

private:
    bool Fill(std::string* error);
    std::string path_;
    int fd_ = -1;
    std::vector<uint8_t> buffer_;
    size_t at_ = 0;  // next unread byte of buffer_
};
