// Starting the bundle where it will talk to the player on this terminal.
// Started as usual (in a session of its own) it could not read the terminal,
// and the shell would prompt over its questions; so when the launcher runs in
// the foreground of a terminal and there is no display, it starts the bundle
// in its own foreground and waits for it.
#pragma once

#include <string>
#include <vector>

// Whether the bundle's alerts will be asked on this terminal: standard input
// and error are a terminal whose foreground is this process's group, and
// neither DISPLAY nor WAYLAND_DISPLAY is set.
bool bundle_talks_on_this_terminal();

// Runs the bundle's executable with the arguments in this process group and
// waits for it: its exit status, or 128 + the signal that ended it. Interrupt
// keys reach the bundle, which decides about them; this process outlives
// them. Throws std::runtime_error when it cannot be started.
int run_bundle_in_foreground(const std::string& bundle, const std::vector<std::string>& arguments);
