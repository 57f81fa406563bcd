// VantrellPrepatch where the graphical presenter is missing (a machine
// without GTK): on a desktop session with a terminal, its alert appears on the
// terminal, is answered there and the flow finishes.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/prepatch/PrepatchTestSupport.h"

namespace {

using suite_test::ReadUntil;

TEST(PrepatchWithoutGraphicalPresenter, AlertsOnTheTerminalAndTheFlowFinishes) {
    const std::string apps = prepatch_test::FreshFolder("Applications");
    suite_test::RunResult copy =
        suite_test::Run({"/bin/cp", "-R", suite_test::BinaryPath("prepatch/VantrellPrepatch.app"), apps});
    ASSERT_EQ(copy.status, 0) << copy.err;
    suite_test::RemoveTree(apps + "/VantrellPrepatch.app/Contents/PlugIns");
    const std::string program = apps + "/VantrellPrepatch.app/Contents/MacOS/VantrellPrepatch";

    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("DISPLAY", ":987654", 1);  // a desktop session: the plug-in is looked for
        unsetenv("MACPLATFORM_ALERT_ANSWERS");
        unsetenv("MACPLATFORM_ALERT_PRESENTER");
        unsetenv("MACPLATFORM_ALERT_PLUGIN");
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string seen;
    EXPECT_TRUE(ReadUntil(master, "Button number [1]: ", seen, 60000)) << seen;
    EXPECT_NE(seen.find("MacPlatformAlertsGtk.so: cannot open shared object file"), std::string::npos) << seen;
    EXPECT_NE(seen.find("Unable to determine the location of the application to patch."), std::string::npos) << seen;
    ASSERT_EQ(write(master, "\n", 1), 1);
    ReadUntil(master, "no such marker", seen, 60000);  // the rest, until the program is gone
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    close(master);
    ASSERT_TRUE(WIFEXITED(status)) << seen;
    EXPECT_EQ(WEXITSTATUS(status), 255) << seen;  // the flow's -1 after its alert
}

}  // namespace
