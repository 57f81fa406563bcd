// The interface between the alert service and its graphical plug-in, a shared
// module loaded at run time so that programs run where its toolkit is
// missing. Plain C on both sides: the two share no C++ library state.
#pragma once

#define MACPLATFORM_ALERT_PLUGIN_VERSION 1

extern "C" {

struct MacPlatformAlert {
    int kind;               // AlertType: 0 stop, 1 note, 2 caution, 3 plain
    const char* title;      // valid UTF-8; the main message
    const char* message;    // valid UTF-8; the explanation, may be empty
    const char* buttons[3]; // titles by button number - 1; null: no such button
    int defaultButton;      // 1 to 3, a button that exists
    int cancelButton;       // 0 (none) or a button that exists
};

// Opens the display. Non-zero when alerts can be shown; called once.
typedef int (*MacPlatformAlertPluginStartFn)(int version);
// Shows the alert modally: the number of the button taken, 0 when it could not be shown.
typedef int (*MacPlatformAlertPluginRunFn)(const MacPlatformAlert* alert);

}

#define MACPLATFORM_ALERT_PLUGIN_START "MacPlatformAlertPluginStart"
#define MACPLATFORM_ALERT_PLUGIN_RUN "MacPlatformAlertPluginRun"
