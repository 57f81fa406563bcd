/*
 * Parses the environment's answer list once, on the first request, then hands out entries by
 * advancing a shared position. An unset list and a used-up one both return false and leave the
 * output untouched.
 */
#include "platform/alerts/AlertAnswers.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct RecordedAnswers {
    bool read = false;
    std::vector<int> answers;
    size_t next = 0;  // position kept across alerts
};

RecordedAnswers gRecorded;

int ParseAnswer(const std::string& token) {
    size_t first = token.find_first_not_of(" \t");
    size_t last = token.find_last_not_of(" \t");
    if (first == std::string::npos) return 0;
    std::string digits = token.substr(first, last - first + 1);
    char* end = nullptr;
    long value = std::strtol(digits.c_str(), &end, 10);
    // The range is checked before narrowing to int, and trailing text rejects the token: "2x" and
    // "40000" both give 0.
    if (*end != '\0' || value < 0 || value > 0x7FFF) return 0;
    return int(value);
}

void ReadAnswers(RecordedAnswers& recorded) {
    recorded.read = true;
    const char* setting = std::getenv("MACPLATFORM_ALERT_ANSWERS");
    if (!setting || !*setting) return;
    std::string text = setting;
    size_t start = 0;
    for (;;) {
        size_t comma = text.find(',', start);
        // With no comma left the count is huge, and substr stops at the end of the text. Empty
        // entries keep their place: "2,,1" gives 2, 0, 1.
        recorded.answers.push_back(ParseAnswer(text.substr(start, comma - start)));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
}

}  // namespace

bool NextAlertAnswer(int& answer) {
    if (!gRecorded.read) ReadAnswers(gRecorded);
    if (gRecorded.next >= gRecorded.answers.size()) return false;
    answer = gRecorded.answers[gRecorded.next++];
    return true;
}
