// Shows a message box and exits with its result, for the desktop test.
//   alert_probe TYPE CAPTION TEXT [again-from-a-thread]
// TYPE is hexadecimal; TEXT "@long" is 100 KB without a single space. With
// the fourth argument a second box follows, asked on another thread while the
// main thread only waits for it (as a fatal error of the archive read thread
// would be); the exit status is then the second box's result.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "Win32/MessageBox.h"

int main(int argc, char** argv) {
    if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "again-from-a-thread") == 0)) {
        std::fprintf(stderr, "usage: alert_probe TYPE CAPTION TEXT [again-from-a-thread]\n");
        return 100;
    }
    std::string text = std::strcmp(argv[3], "@long") == 0 ? std::string(100 * 1024, 'W') : argv[3];
    UINT type = UINT(std::strtoul(argv[1], nullptr, 16)) | MB_UTF8;
    int result = MessageBox(0, text.c_str(), argv[2], type);
    std::printf("%d\n", result);
    if (argc == 5) {
        std::thread second([&] { result = MessageBox(0, "Asked on another thread.", "Second box", type); });
        second.join();
        std::printf("%d\n", result);
    }
    return result;
}
