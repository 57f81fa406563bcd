// Pieces of the main flow that can be checked in process.
#include <gtest/gtest.h>

#include <string>

#include "prepatch/PrepatchFlow.h"

namespace {

TEST(TitleFolderFromExecutable, CutsBackPastEveryAppFolder) {
    struct Case {
        const char* executable;
        const char* folder;
    };
    const Case cases[] = {
        {"/Applications/Grimward III/Grimward III.app/Contents/MacOS/Grim3", "/Applications/Grimward III/"},
        {"/Games/Old.app/Titles/Ashfell II.app/Contents/MacOS/Ashfell II", "/Games/"},
        {"/Games/my.apps/Grimward III.app/Contents/MacOS/Grim3", "/Games/"},
        {"/x.app", "/"},
        // A share root that holds ".app" cannot be cut; the loop must still end.
        {"\\\\server\\share.app\\", "\\\\server\\share.app\\/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.executable);
        char folder[4096];
        TitleFolderFromExecutable(c.executable, folder, sizeof folder);
        EXPECT_EQ(std::string(folder), c.folder);
    }
}

}  // namespace
