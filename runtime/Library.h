// Start-up and shutdown of the runtime library and its compatibility layer.
#pragma once

// Runs once, from a static initializer, before the application's main
// function; it also registers LibraryShutdown as an exit handler. A program
// gets this wiring by linking the CMake target korvex_autostart.
void LibraryStartup();

// Runs once, as an exit handler, after main has returned: fatal alerts are
// suppressed, the decompressors, the archive module and the layer are stopped.
// A second call (a program that shut down itself) does nothing.
void LibraryShutdown();
