// Parses 10 MiB configuration texts, one of typical shape and one of many
// small sections, and reports MiB/s.
#include <benchmark/benchmark.h>

#include <string>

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

void ParseRepeatedly(benchmark::State& state, const std::string& text) {
    for (auto _ : state) {
        HPROFILE profile = ProfileCreate();
        ProfileParseText(profile, text.data(), static_cast<DWORD>(text.size()));
        int32_t value = 0;
        ProfileReadInt(profile, "Section100", "Key0", &value, 0);
        benchmark::DoNotOptimize(value);
        ObjectRelease(profile);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
void BM_ProfileParse(benchmark::State& state) {
    static const std::string text = MakeConfigText();
    ParseRepeatedly(state, text);
}
BENCHMARK(BM_ProfileParse)->Unit(benchmark::kMillisecond);

void BM_ProfileParseManySections(benchmark::State& state) {
    const std::string text = MakeManySectionsText(static_cast<size_t>(state.range(0)) << 20);
    ParseRepeatedly(state, text);
}
BENCHMARK(BM_ProfileParseManySections)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
