// Standard alerts. Every alert is written to standard error, then presented
// by the presenter chosen at the first alert: with a display (DISPLAY or
// WAYLAND_DISPLAY) a modal dialog from the graphical plug-in, or where that
// cannot start, from a dialog program of the desktop; else on a terminal
// that the program has in the foreground the button is read back from it;
// else the default button is taken.
// MACPLATFORM_ALERT_PRESENTER=gtk|program|terminal|none forces one. Two settings
// serve tests, with every presenter:
//   MACPLATFORM_ALERT_LOG      file that gets one JSON line per alert:
//                              {"title":...,"message":...,"buttons":[...]}
//   MACPLATFORM_ALERT_ANSWERS  comma-separated button numbers, answered in
//                              order, one per alert, across the whole process,
//                              without asking anyone.
// Alerts of several threads are presented one after the other.
//
// Texts are plain UTF-8 C strings (not CFStringRef), so this service needs no
// other part of the platform layer; callers holding platform strings convert.
#pragma once

#include <cstdint>

#include "platform/common/MacTypes.h"

typedef int16_t AlertType;
typedef int16_t DialogItemIndex;
typedef struct OpaqueAlertDialog* DialogRef;

enum : AlertType {
    kAlertStopAlert = 0,
    kAlertNoteAlert = 1,
    kAlertCautionAlert = 2,
    kAlertPlainAlert = 3,
};

// Button numbers: the default-button slot is 1, the cancel slot 2, the other 3.
enum : DialogItemIndex {
    kAlertStdAlertOKButton = 1,
    kAlertStdAlertCancelButton = 2,
    kAlertStdAlertOtherButton = 3,
    kAlertStdAlertHelpButton = 4,
};

inline constexpr uint32_t kStdCFStringAlertVersionOne = 1;
inline constexpr uint16_t kWindowDefaultPosition = 0;

struct AlertStdCFStringAlertParamRec {
    uint32_t version = kStdCFStringAlertVersionOne;
    bool movable = true;
    bool helpButton = false;
    const char* defaultText = nullptr;  // button 1; null means "OK"
    const char* cancelText = nullptr;   // button 2; null means none
    const char* otherText = nullptr;    // button 3; null means none
    DialogItemIndex defaultButton = kAlertStdAlertOKButton;  // 0: none, take button 1
    DialogItemIndex cancelButton = 0;                        // 0: none
    uint16_t position = kWindowDefaultPosition;
    uint32_t flags = 0;
};

// Makes an alert with the main message `error` and the explanation (either may
// be null, meaning empty). A null param gives one "OK" button. The texts are
// copied. noErr; paramErr without outAlert, memFullErr when there is no room.
OSStatus CreateStandardAlert(AlertType alertType, const char* error, const char* explanation,
                             const AlertStdCFStringAlertParamRec* param, DialogRef* outAlert);

// Presents the alert, stores the number of the button taken in outItemHit and
// disposes of the alert. The filter is ignored. noErr, or paramErr without an alert.
OSStatus RunStandardAlert(DialogRef alert, void* filterProc, DialogItemIndex* outItemHit);

// Disposes of an alert that was never run.
void DisposeStandardAlert(DialogRef alert);
