/*
 * Prints a line for a leaked handle when a preference turns this on; the first call looks the
 * switch up and two globals keep the answer for later calls.
 */
#include "runtime/LeakReport.h"

#include <cstdint>
#include <cstdio>

#include "runtime/Preferences.h"
#include "runtime/String.h"

namespace {

// Read once, at the first report; leak reports come only from shutdown, so
// neither needs a lock.
int32_t gLeakReportSwitch = 0;
bool gLeakReportSwitchRead = false;

bool LeakReportEnabled() {
    if (!gLeakReportSwitchRead) {
        // Set before the lookup, so a missing or unreadable preference is not looked up again and
        // the switch stays 0, which means off.
        gLeakReportSwitchRead = true;
        int32_t value = 0;
        if (PrefReadNumber("Internal", "Debug Memory", 0, &value)) gLeakReportSwitch = value;
    }
    return gLeakReportSwitch != 0;
}

}  // namespace

void LeakReport(const char* typeName, const char* detail) {
    if (!LeakReportEnabled()) return;
    if (!typeName) typeName = "";
    char description[256];
    if (detail && detail[0] != '\0') {
        StringFormat(description, sizeof description, "%s (%s)", typeName, detail);
    } else {
        StringFormat(description, sizeof description, "%s", typeName);
    }
    std::fprintf(stderr, "Korvex Error : handle never released -- %s\n", description);
    std::fflush(stderr);
}
