// A tiny bundle executable for the launcher's tests: it records its own path
// and its arguments, NUL-separated, in the file named by SEATEST_OUTPUT. The
// record is written to a side file and renamed, so it appears whole.
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* output = getenv("SEATEST_OUTPUT");
    if (!output) return 2;
    char self[PATH_MAX] = {};
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string record = std::string(self, length > 0 ? size_t(length) : 0);
    record.push_back('\0');
    for (int i = 1; i < argc; ++i) {
        record += argv[i];
        record.push_back('\0');
    }
    std::string side = std::string(output) + ".part";
    FILE* file = fopen(side.c_str(), "wb");
    if (!file) return 3;
    bool ok = fwrite(record.data(), 1, record.size(), file) == record.size();
    ok = fclose(file) == 0 && ok;
    return ok && rename(side.c_str(), output) == 0 ? 0 : 4;
}
