// Parses a 10 MiB configuration text of typical shape against one memchr
// pass over it, and texts of many small sections at two sizes.
#include <cstdio>
#include <cstring>
#include <string>

#include "bench/support/BenchTable.h"

#include "Engine/Source/Services/Profile.h"

namespace {

constexpr size_t kTextSize = 10u << 20;

std::string MakeConfigText() {
    std::string text = "\xEF\xBB\xBF// generated\r\n";
    for (int section = 0; text.size() < kTextSize; ++section) {
        text += "[Section" + std::to_string(section) + "]\r\n";
        for (int key = 0; key < 40 && text.size() < kTextSize; ++key) {
            text += "Key" + std::to_string(key) + "=";
            switch (key % 4) {
            case 0: text += "'enUS'"; break;
            case 1: text += std::to_string(section * 40 + key); break;
            case 2: text += "\"a, quoted item\",second,third"; break;
            default: text += "plain text value with blanks"; break;
            }
            text += "\r\n";
        }
    }
    text.resize(kTextSize);
    return text;
}

// One short section per line, in texts of 1 and 10 MiB: the cost per byte
// should not grow with the number of sections.
std::string MakeManySectionsText(size_t size) {
    std::string text;
    for (int section = 0; text.size() < size; ++section) {
        text += "[s";
        text += std::to_string(section);
        text += "]\nk=v\n";
    }
    text.resize(size);
    return text;
}

// Parses the text once into a new profile, as a title's loader does.
void ParseOnce(const std::string& text) {
    HPROFILE profile = ProfileCreate();
    ProfileParseText(profile, text.data(), static_cast<DWORD>(text.size()));
    int32_t value = 0;
    ProfileReadInt(profile, "Section100", "Key0", &value, 0);
    ObjectRelease(profile);
}

// The least any reader of lines must do: find every line break once.
size_t CountLines(const std::string& text) {
    size_t lines = 0;
    for (const char* p = text.data(), *end = p + text.size();
         (p = static_cast<const char*>(memchr(p, '\n', size_t(end - p)))) != nullptr; ++p)
        ++lines;
    return lines;
}

volatile size_t gLines;  // keeps the memchr pass from being left out

void Run(const bench::Options& options) {
    const int runs = options.quick ? 5 : 11;
    const std::string text = MakeConfigText();
    const double mib = double(text.size()) / (1 << 20);
    const bench::Timing timing =
        bench::Interleaved(runs, [&] { ParseOnce(text); }, [&] { gLines = CountLines(text); });
    bench::Print(options, bench::Row{"parsing a 10 MiB configuration text", bench::Rate(mib, timing.project, "MiB/s"),
                                     bench::Rate(mib, timing.baseline, "MiB/s") + " memchr",
                                     bench::Ratio(timing.baseline / timing.project), "report", "report",
                                     "median of " + std::to_string(runs) + " interleaved runs"});

    // Many tiny sections: the cost per byte must not grow with their number.
    const std::string oneMiB = MakeManySectionsText(1u << 20), tenMiB = MakeManySectionsText(10u << 20);
    const bench::Timing sections = bench::Interleaved(runs, [&] { ParseOnce(tenMiB); }, [&] { ParseOnce(oneMiB); });
    const double growth = (sections.project / 10) / sections.baseline;
    bench::Print(options, bench::Row{"parsing texts of one tiny section per line, 1 and 10 MiB",
                                     bench::Rate(10, sections.project, "MiB/s") + " at 10 MiB",
                                     bench::Rate(1, sections.baseline, "MiB/s") + " at 1 MiB", bench::Ratio(growth),
                                     "linear", growth <= 3.0 ? "ok" : "MISS",
                                     "ratio = cost per byte, 10 MiB / 1 MiB; linear up to 3.00 (1M sections miss the caches)"});
}

}  // namespace

int main(int argc, char** argv) { return bench::Main(argc, argv, "bench_profile", Run); }
