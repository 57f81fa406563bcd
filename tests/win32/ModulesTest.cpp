// Module handles, the process information cache and the application folder.
#include <unistd.h>

#include <climits>
#include <cstring>
#include <cstdlib>
#include <string>

#include "Engine/Source/Base/OsModule.h"
#include "Win32/HandleObject.h"
#include "tests/support/sandbox.h"
#include "tests/win32/Win32TestSupport.h"

namespace win32_test {
namespace {

namespace sb = suite_test;

std::string ModulePath() {
    char path[260] = "";
    GetModuleFileName(0, path, sizeof(path));
    return path;
}

TEST_F(Win32Layer, ModuleFileNameIsTheApplicationsToken) {
    std::string path = ModulePath();
    ASSERT_TRUE(IsMacPathForm(path.c_str())) << path;
    // The token "\{MacPath01}\" is 13 characters long, so substr(13) is the file name and
    // substr(0, 13) the folder.
    EXPECT_EQ(path.substr(13), "test_win32") << "outside a bundle the module is the program itself";
    char buffer[260];
    DWORD length = DWORD(path.size());
    // length leaves out the terminating NUL, so a buffer of that size is one byte short and gives
    // 0; length + 1 is the smallest that works.
    EXPECT_OUTCOME(Call([&] { return GetModuleFileName(0, buffer, length); }), 0, ERROR_INVALID_PARAMETER);
    EXPECT_OUTCOME(Call([&] { return GetModuleFileName(0, buffer, length + 1); }), length, kSentinel);
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    EXPECT_OUTCOME(Call([&] { return GetModuleFileName(event, buffer, sizeof(buffer)); }), length, kSentinel)
        << "a handle that is no module means the application";
    CloseHandle(event);
}

TEST_F(Win32Layer, ModuleHandleByName) {
    HMODULE self = GetModuleHandle(nullptr);
    EXPECT_NE(self, 0u);
    std::string path = ModulePath();
    EXPECT_EQ(GetModuleHandle(path.c_str()), self);
    std::string upper = path;
    // Index 13 is the first letter after the token, so the two paths differ only in "Test_win32"
    // against "test_win32".
    upper[13] = char(std::toupper(upper[13]));
    EXPECT_EQ(GetModuleHandle(upper.c_str()), 0u) << "names compare case-sensitively";
    // The bare file name finds nothing; the lookup that succeeded above had the token in front.
    EXPECT_EQ(GetModuleHandle("test_win32"), 0u);
}

TEST_F(Win32Layer, ProcessInformation) {
    Str255 name;
    FSSpec bundle;
    OSType signature = 0;
    ProcessSerialNumber serial{};
    ASSERT_EQ(ProcessInfoGet(name, &bundle, &signature, &serial), noErr);
    // Both names are Pascal strings: byte 0 holds the length and the text starts at byte 1.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name + 1), name[0]), "test_win32");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bundle.name + 1), bundle.name[0]), "test_win32");
    EXPECT_NE(signature, 0u);
    EXPECT_EQ(ProcessInfoGet(nullptr, nullptr, nullptr, nullptr), noErr);
}

TEST_F(Win32Layer, ShutdownAndStartupAgain) {
    HANDLE event = CreateEvent(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, 0u);
    // The event is still open here. Its handle goes with the pool, so the test does not close it
    // afterwards.
    LayerShutdown();
    EXPECT_EQ(GetModuleHandle(nullptr), 0u);
    EXPECT_EQ(HandlePoolCapacity(), 0u) << "open objects go with the pool";
    // A second shutdown in a row must do no harm: the startup after it has to give a working layer
    // again.
    LayerShutdown();
    LayerStartup();
    EXPECT_NE(GetModuleHandle(nullptr), 0u);
    EXPECT_TRUE(IsMacPathForm(ModulePath().c_str()));
}

TEST_F(Win32Layer, AppFolderIsCutAndTerminated) {
    std::string module = ModulePath();
    char folder[260];
    GetAppFolder(folder, sizeof(folder));
    EXPECT_EQ(std::string(folder), module.substr(0, 13));
    char path[260];
    GetModulePathCached(path, sizeof(path));
    EXPECT_EQ(std::string(path), module);
    char small[8];
    // The fill shows that the call writes its own NUL: 7 characters and the terminator take up all
    // 8 bytes.
    std::memset(small, 'x', sizeof(small));
    GetModulePathCached(small, sizeof(small));
    EXPECT_EQ(std::string(small), module.substr(0, 7));
    std::memset(small, 'x', sizeof(small));
    GetAppFolder(small, sizeof(small));
    // In 8 bytes the module path is cut to "\{MacPa" first, and the folder is then cut after its
    // last separator, at index 0.
    EXPECT_EQ(std::string(small), "\\") << "cut after the only separator left";
    // 16 bytes hold the folder but not the whole module path of 23 characters. The cut path
    // "\{MacPath01}\te" still has the token's closing separator, so the folder comes out complete.
    char token[16];
    GetAppFolder(token, sizeof(token));
    EXPECT_EQ(std::string(token), module.substr(0, 13));
}

TEST(Win32AppBundle, FolderOfTheBundleIsTheTokensFolder) {
    std::string games = sb::ProcessSandbox().Path("Some Games");
    std::string macos = games + "/Probe.app/Contents/MacOS";
    sb::MakeDirs(macos);
    std::string probe = macos + "/Probe";
    sb::WriteFile(probe, sb::ReadFile(sb::BinaryPath("tests/win32/win32_appfolder_probe")));
    // The copy is written as an ordinary file, so it needs its execute permission before it can be
    // run.
    ASSERT_EQ(chmod(probe.c_str(), 0755), 0);
    sb::RunResult run = sb::Run({probe});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    char real[PATH_MAX];
    ASSERT_NE(realpath(games.c_str(), real), nullptr);
    // The token stands for the folder that holds Probe.app, not for Contents/MacOS inside it, and
    // the module path ends at the bundle. The last line is that folder as a POSIX path with links
    // resolved, hence the realpath above.
    EXPECT_EQ(run.out, "\\{MacPath01}\\Probe.app\n\\{MacPath01}\\\n" + std::string(real) + "/\n");
}

}  // namespace
}  // namespace win32_test
