// Shows one message box and exits with its result, for the desktop test.
//   alert_probe TYPE CAPTION TEXT     TYPE in hexadecimal; TEXT "@long" is
//                                     100 KB without a single space
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Win32/MessageBox.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: alert_probe TYPE CAPTION TEXT\n");
        return 100;
    }
    std::string text = std::strcmp(argv[3], "@long") == 0 ? std::string(100 * 1024, 'W') : argv[3];
    UINT type = UINT(std::strtoul(argv[1], nullptr, 16));
    int result = MessageBox(0, text.c_str(), argv[2], type | MB_UTF8);
    std::printf("%d\n", result);
    return result;
}
