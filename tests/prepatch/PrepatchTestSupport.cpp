/*
 * Builds what the prepatch tests act on: installed titles, running processes, archives and stored
 * preferences. FreshFolder supplies the sandbox folders, and its counter is the state shared by
 * all calls. A title is first installed by copying the sample program to a path, then started from
 * that path by RunningTitle, which ends it through a stop file. Archives are staged as loose files
 * with a manifest and packed by the kvx tool.
 */
#include "tests/prepatch/PrepatchTestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include "runtime/Preferences.h"

extern char** environ;

namespace prepatch_test {

namespace fs = std::filesystem;

void InstallSampleTitle(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(suite_test::BinaryPath("tools/sampletitle/sampletitle"), path,
                  fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

RunningTitle::RunningTitle(const std::string& executable, const std::vector<std::string>& args)
    : stopFile_(FreshFolder("stop") + "/stop") {
    std::vector<std::string> argv = {executable, "--until", stopFile_, "--lifetime", "300"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // The pointers lead into the strings of argv, so argv must be complete before this loop and
    // unchanged until the spawn. The closing null ends the list.
    for (std::string& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    int rc = posix_spawn(&pid_, executable.c_str(), nullptr, nullptr, raw.data(), environ);
    if (rc != 0) throw std::runtime_error("cannot start " + executable);
    // Started only after the spawn succeeded, so pid_ is set before the thread reads it. The
    // thread holds this, so the object must stay where it is.
    reaper_ = std::thread([this] {
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exited_ = true;
    });
}

RunningTitle::~RunningTitle() {
    // The stop file must come before the join, which waits until the child has ended.
    suite_test::WriteFile(stopFile_, "");
    reaper_.join();
}

void MakeArchive(const std::string& archivePath, const std::map<std::string, std::string>& files) {
    std::string source = FreshFolder("archive-source");
    std::string manifest;
    int n = 0;
    for (const auto& [name, bytes] : files) {
        // The bytes are stored under plain numbers, since inner names hold backslashes. The first
        // file gives the manifest line: file 0 "name" compress=zlib.
        std::string dataFile = std::to_string(n++);
        suite_test::WriteFile(source + "/" + dataFile, bytes);
        // Compressed, as the titles' own archives are.
        manifest += "file " + dataFile + " \"" + name + "\" compress=zlib\n";
    }
    suite_test::WriteFile(source + "/manifest", manifest);
    fs::create_directories(fs::path(archivePath).parent_path());
    suite_test::RunResult result = suite_test::Run(
        {suite_test::BinaryPath("tools/kvx/kvx"), "create", archivePath, "--manifest", source + "/manifest"});
    if (result.status != 0) throw std::runtime_error("kvx create failed: " + result.err);
}

std::string FreshFolder(const std::string& name) {
    static int counter = 0;
    // The counter runs across all names: asking for stop and then config gives stop-1 and
    // config-2.
    std::string path = suite_test::ProcessSandbox().Path(name + "-" + std::to_string(++counter));
    fs::create_directories(path);
    return path;
}

void RecordLauncher(const std::string& value) {
    // ASSERT_TRUE leaves only this helper: after a failed write the test counts as failed, but its
    // body goes on.
    ASSERT_TRUE(PrefWriteString("Patch", "Launcher", PREF_FLAG_SERVICE, value.c_str()));
}

std::string ReadStringPreference(const char* keyName, const char* valueName, int flags) {
    char buffer[1024] = {};
    if (!PrefReadString(keyName, valueName, flags, buffer, sizeof buffer)) return "<absent>";
    return buffer;
}

}  // namespace prepatch_test
