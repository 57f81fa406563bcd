// Prints what the layer sees of the running application: its module file
// name, its folder as a token, and that folder's POSIX path.
#include <cstdio>

#include "Engine/Source/Base/OsModule.h"
#include "Win32/Layer.h"
#include "Win32/Modules.h"
#include "Win32/Paths.h"

int main() {
    LayerStartup();
    char module[260] = "";
    GetModuleFileName(0, module, sizeof(module));
    char folder[260] = "";
    GetAppFolder(folder, sizeof(folder));
    char posix[4096] = "";
    bool converted = PathToPosix(folder, posix, sizeof(posix));
    std::printf("%s\n%s\n%s\n", module, folder, converted ? posix : "(no POSIX path)");
    LayerShutdown();
    return converted ? 0 : 1;
}
