// The folder kvx extract writes into. A new file is written under its own
// name, made with O_EXCL, and removed again when it fails its check or the
// work is interrupted; a file that replaces another is written as an unnamed
// file of its folder (O_TMPFILE; else a temporary file beside it) and renamed
// over the old one only when it is whole and checked; folders are entered one component at a time and never through a
// symbolic link, so nothing is written outside the folder, whatever links it
// already holds (a link in the place of the file itself is replaced, not
// followed).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class KvxDestination {
public:
    explicit KvxDestination(std::string root) : root_(std::move(root)) {}
    ~KvxDestination();
    KvxDestination(const KvxDestination&) = delete;
    KvxDestination& operator=(const KvxDestination&) = delete;

    // Makes the folder when it is missing; false with *error.
    bool Open(std::string* error);
    // Starts the file at parts (plain components) below the folder. With
    // keepExisting, a file that is there is left alone: *skip is set.
    bool Begin(const std::vector<std::string>& parts, bool keepExisting, bool* skip, std::string* error);
    bool Write(const uint8_t* data, size_t size, std::string* error);
    // Gives it the stored time (0: none) and renames it into place.
    bool Commit(uint64_t timeStamp, std::string* error);
    // Removes the temporary file of a file that failed.
    void Abandon();

private:
    bool EnterParent(const std::vector<std::string>& parts, std::string* error);
    bool OpenNamed(const std::string& shownFolder, std::string* error);
    std::string Place();
    std::string Shown(const std::vector<std::string>& parts, size_t count) const;

    std::string root_;
    int rootFd_ = -1;
    int parentFd_ = -1;                // the folder of the current file
    std::vector<std::string> parent_;  // its components below the root
    std::string temporary_, final_;    // names inside the parent
    std::string temporaryPath_;        // for the interrupt handler
    int fd_ = -1;
    bool anonymous_ = false;  // fd_ is an O_TMPFILE file without a name yet
    bool direct_ = false;     // fd_ is a new file under its final name
    bool keepExisting_ = false;
    unsigned counter_ = 0;
    int pid_ = 0;
};
