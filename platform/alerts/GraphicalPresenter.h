// The graphical alert presenter: a modal dialog from the plug-in
// MacPlatformAlertsGtk.so, which a bundle carries in Contents/PlugIns
// (MACPLATFORM_ALERT_PLUGIN names another file).
#pragma once

#include "platform/alerts/AlertPlugin.h"

// Loads the plug-in and opens the display, once per process; false (after one
// line on standard error saying why) when either fails.
bool GraphicalPresenterStart();

// The button taken, or 0 when the dialog could not be shown. Only after a
// successful start; callers serialize presentations.
int GraphicalPresenterRun(const MacPlatformAlert& alert);
