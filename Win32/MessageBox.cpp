#include "Win32/MessageBox.h"

#include "platform/alerts/Alerts.h"

namespace {

AlertType AlertTypeForIcon(UINT type) {
    switch (type & 0xF0) {
    case 0x10: return kAlertStopAlert;
    case 0x30: return kAlertCautionAlert;
    default: return kAlertNoteAlert;
    }
}

}  // namespace

// Only the single-OK box for now: every caller in the system asks for it.
int MessageBox(HWND, LPCSTR text, LPCSTR caption, UINT type) {
    if (!text) text = "";
    if (!caption || caption[0] == '\0') {
        caption = text;
        text = "";
    }
    AlertStdCFStringAlertParamRec param;
    DialogRef alert = nullptr;
    if (CreateStandardAlert(AlertTypeForIcon(type), caption, text, &param, &alert) != 0) return IDOK;
    DialogItemIndex hit = 0;
    RunStandardAlert(alert, nullptr, &hit);
    return IDOK;
}
