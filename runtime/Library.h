// Start-up and shutdown of the runtime library and its compatibility layer,
// and the report of library handles that were never released.
#pragma once

// Runs once, from a static initializer, before the application's main
// function; it also registers LibraryShutdown as an exit handler. A program
// gets this wiring by linking the CMake target korvex_autostart.
void LibraryStartup();

// Runs once, as an exit handler, after main has returned: fatal alerts are
// suppressed, the decompressors, the archive module and the layer are stopped.
// A second call (a program that shut down itself) does nothing.
void LibraryShutdown();

// One line "Korvex Error : handle never released -- TYPE (DETAIL)" on standard
// error, only when the preference "Debug Memory" under key name "Internal" is
// non-zero (read once, at the first report). A null or empty detail prints
// the type alone.
void LeakReport(const char* typeName, const char* detail);
