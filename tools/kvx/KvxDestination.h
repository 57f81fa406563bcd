// The folder kvx extract writes into. Each file goes to a temporary file
// beside its final name and is renamed into place only when it is whole and
// checked; folders are entered one component at a time and never through a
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
    std::string Shown(const std::vector<std::string>& parts, size_t count) const;

    std::string root_;
    int rootFd_ = -1;
    int parentFd_ = -1;                // the folder of the current file
    std::vector<std::string> parent_;  // its components below the root
    std::string temporary_, final_;    // names inside the parent
    std::string temporaryPath_;        // for the interrupt handler
    int fd_ = -1;
    bool keepExisting_ = false;
    unsigned counter_ = 0;
};
