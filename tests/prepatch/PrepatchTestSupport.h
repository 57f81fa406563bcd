// Helpers shared by the prepatch tests: installed titles made of real folders
// with the sample title program as executable, kvx archives made by the kvx
// tool, and the built application bundle run from a folder of the sandbox.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sandbox.h"

namespace prepatch_test {

// The installed titles' executables, relative to the folder that holds their bundles.
inline const std::string kRow0 = "Grimward III.app/Contents/MacOS/Grim3";
inline const std::string kRow0Alternative = "Grimward III.app/Contents/MacOS/Grimward III";
inline const std::string kRow1 = "Ashfell II.app/Contents/MacOS/Ashfell II";

// Stores the recorded launcher location that the title search starts from.
void RecordLauncher(const std::string& value);

// Copies the sample title program to path (folders made as needed).
void InstallSampleTitle(const std::string& path);

// A running copy of the sample title program, started from `executable` and
// stopped (through a stop file) when the object goes.
class RunningTitle {
public:
    explicit RunningTitle(const std::string& executable, const std::vector<std::string>& args = {});
    ~RunningTitle();
    RunningTitle(const RunningTitle&) = delete;
    RunningTitle& operator=(const RunningTitle&) = delete;

    bool Exited() const { return exited_; }

private:
    std::string stopFile_;
    pid_t pid_ = -1;
    std::atomic<bool> exited_{false};
    std::thread reaper_;  // reaps the child as soon as it ends, so it never lingers as a zombie
};

// Makes a kvx archive at archivePath holding the given files (inner name ->
// bytes); inner names use backslashes as separators.
void MakeArchive(const std::string& archivePath, const std::map<std::string, std::string>& files);

// A fresh folder of the sandbox, unique per call.
std::string FreshFolder(const std::string& name);

// Reads a string preference; "<absent>" when there is none.
std::string ReadStringPreference(const char* keyName, const char* valueName, int flags);

}  // namespace prepatch_test
