// A stand-in for a title's new launcher: writes a marker file that shows it
// was started and with which arguments, one per line after "started", then
// exits. The marker is SAMPLELAUNCHER_MARKER, else "launcher-started.txt"
// beside the program's bundle (a file inside it would break its seal), or
// beside the program when it is in none.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string MarkerPath() {
    if (const char* marker = std::getenv("SAMPLELAUNCHER_MARKER"); marker && *marker) return marker;
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return "launcher-started.txt";
    std::string path(self, size_t(length));
    std::string folder = path.substr(0, path.rfind('/') + 1);
    if (size_t bundle = folder.rfind(".app/Contents/MacOS/"); bundle != std::string::npos) {
        folder = folder.substr(0, folder.rfind('/', bundle) + 1);
    }
    return folder + "launcher-started.txt";
}

}  // namespace

int main(int argc, char** argv) {
    std::string text = "started\n";
    for (int i = 1; i < argc; ++i) text += std::string(argv[i]) + "\n";
    // Written whole under a temporary name, so a reader never sees half of it.
    std::string marker = MarkerPath(), temporary = marker + ".partial";
    FILE* out = std::fopen(temporary.c_str(), "w");
    if (!out) return 1;
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = std::fclose(out) == 0 && ok;
    return ok && std::rename(temporary.c_str(), marker.c_str()) == 0 ? 0 : 1;
}
