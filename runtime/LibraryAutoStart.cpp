// Starts the library before any other global of the program is constructed
// and stops it after their destructors have run. Only programs that ask for
// it (the CMake target korvex_autostart) link this object; test
// programs of the layers below start and stop them on their own.
#include <cstdlib>

#include "runtime/Library.h"

extern "C" {
// The symbol a program names to pull this object out of the static library.
extern const int KorvexLibraryAutoStart;
const int KorvexLibraryAutoStart = 1;
}

namespace {

struct LibraryAutoStarter {
    LibraryAutoStarter() {
        LibraryStartup();
        // Registered before the later globals' destructors, so it runs after them.
        std::atexit(LibraryShutdown);
    }
};

// Priorities 101-109 are left for the engine's element pools, which come first.
__attribute__((init_priority(110))) LibraryAutoStarter gLibraryAutoStarter;

}  // namespace
