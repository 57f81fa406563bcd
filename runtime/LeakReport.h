// The report of library handles that were never released.
#pragma once

// One line "Korvex Error : handle never released -- TYPE (DETAIL)" on standard
// error, only when the preference "Debug Memory" under key name "Internal" is
// non-zero (read once, at the first report). A null or empty detail prints
// the type alone.
void LeakReport(const char* typeName, const char* detail);
