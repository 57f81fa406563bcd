#include "Win32/MessageBox.h"

#include <iconv.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <string>

#include "platform/alerts/AlertJson.h"
#include "platform/alerts/Alerts.h"
#include "platform/alerts/EventLoop.h"
#include "platform/alerts/Events.h"
#include "platform/alerts/Windows.h"
#include "platform/system/System.h"
#include "runtime/Error.h"

namespace {

enum Role { kOK, kCancel, kAbort, kRetry, kIgnore, kYes, kNo, kRoleCount };

// By MessageBoxLanguage, then Role.
const char* const kButtonTitles[4][kRoleCount] = {
    {"OK", "Cancel", "Abort", "Retry", "Ignore", "Yes", "No"},
    {"OK", "Annuler", "Arr\xC3\xAAt", "Nouvelle Tentative", "Ignorer", "Oui", "Non"},
    {"OK", "Abbrechen", "Abbruch", "Wiederholung", "Ignorieren", "Ja", "Nein"},
    {"OK", "\xE3\x82\xAD\xE3\x83\xA3\xE3\x83\xB3\xE3\x82\xBB\xE3\x83\xAB",  // キャンセル
     "\xE4\xB8\xAD\xE6\xAD\xA2",                                          // 中止
     "\xE3\x83\xAA\xE3\x83\x88\xE3\x83\xA9\xE3\x82\xA4",                  // リトライ
     "\xE7\x84\xA1\xE8\xA6\x96",                                          // 無視
     "\xE3\x81\xAF\xE3\x81\x84",                                          // はい
     "\xE3\x81\x84\xE3\x81\x84\xE3\x81\x88"},                             // いいえ
};

// Buttons by number (1 the alert's default slot, 2 its cancel slot, 3 the other).
struct BoxType {
    int count;
    Role roles[3];
    int defaultChoices;  // how many buttons the default flags can pick from
    DialogItemIndex cancelButton;
    int results[3];      // by button pressed; a third entry also stands for "otherwise"
};

const BoxType kBoxTypes[] = {
    {1, {kOK}, 1, 0, {IDOK, IDOK, IDOK}},
    {2, {kOK, kCancel}, 1, 2, {IDOK, IDCANCEL, IDCANCEL}},
    {3, {kAbort, kRetry, kIgnore}, 3, 0, {IDABORT, IDRETRY, IDIGNORE}},
    {3, {kYes, kNo, kCancel}, 3, 0, {IDYES, IDNO, IDCANCEL}},
    {2, {kYes, kNo}, 2, 0, {IDYES, IDNO, IDNO}},
    {2, {kRetry, kCancel}, 2, 0, {IDRETRY, IDCANCEL, IDCANCEL}},
};
constexpr UINT kLastBoxType = 5;

// How long a box handed to the main thread waits for its event loop to run.
constexpr std::chrono::milliseconds kMainLoopGrace{250};

AlertType AlertTypeForIcon(UINT type) {
    switch (type & 0xF0) {
    case MB_ICONSTOP: return kAlertStopAlert;
    case MB_ICONEXCLAMATION: return kAlertCautionAlert;
    default: return kAlertNoteAlert;
    }
}

DialogItemIndex DefaultButton(const BoxType& box, UINT type) {
    if (box.defaultChoices >= 2 && (type & MB_DEFBUTTON2)) return 2;
    if (box.defaultChoices >= 3 && (type & MB_DEFBUTTON3)) return 3;
    return 1;
}

// Converts with iconv; a byte the character set cannot map, or a sequence
// cut at the end, becomes U+FFFD and the conversion goes on after it.
std::string ConvertedFrom(const char* charset, const char* text) {
    iconv_t cd = iconv_open("UTF-8", charset);
    if (cd == iconv_t(-1)) return Utf8Repaired(text);
    std::string out;
    char* in = const_cast<char*>(text);
    size_t left = std::strlen(text);
    char buffer[1024];
    while (left > 0) {
        char* next = buffer;
        size_t room = sizeof buffer;
        size_t done = iconv(cd, &in, &left, &next, &room);
        out.append(buffer, size_t(next - buffer));
        if (done != size_t(-1) || errno == E2BIG) continue;
        out += "\xEF\xBF\xBD";
        ++in;
        --left;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial state
    }
    iconv_close(cd);
    return out;
}

// The platform's strings are UTF-8. Line feeds are this platform's line
// breaks, so they pass unchanged.
// Out of memory (the box may be the report of that), the caller's bytes are
// shown as they are.
std::string PlatformText(const char* text, UINT type, MessageBoxLanguage language) {
    try {
        if (type & MB_UTF8) return Utf8Repaired(text);
        return ConvertedFrom(language == MessageBoxLanguage::Japanese ? "CP932" : "CP1252", text);
    } catch (const std::bad_alloc&) {
        return text;
    }
}

void DehighlightFrontWindow() {
    if (WindowRef front = FrontWindow()) HiliteWindow(front, false);
}

// A box handed over to the main thread. Whoever claims it first (the timer
// handler on the main thread, or the caller giving up on a loop that does not
// run) presents it.
struct Handover {
    DialogRef alert;
    std::atomic<bool> claimed{false};
    std::atomic<bool> done{false};
    std::atomic<DialogItemIndex> hit{0};
};

DialogItemIndex Present(DialogRef alert) {
    DialogItemIndex hit = 0;
    RunStandardAlert(alert, nullptr, &hit);
    return hit;
}

void PresentHandedOver(EventLoopTimerRef, void* data) {
    Handover* handover = static_cast<Handover*>(data);
    if (handover->claimed.exchange(true)) return;
    handover->hit = Present(handover->alert);
    handover->done = true;
}

DialogItemIndex PresentOnMainThread(DialogRef alert) {
    if (pthread_main_np()) return Present(alert);
    EventLoopRef mainLoop = GetMainEventLoop();
    Handover handover{alert};
    EventLoopTimerRef timer = nullptr;
    if (InstallEventLoopTimer(mainLoop, 0, 0, PresentHandedOver, &handover, &timer) != noErr) return Present(alert);
    auto idleSince = std::chrono::steady_clock::now();
    while (!handover.done) {
        usleep(1000);
        auto now = std::chrono::steady_clock::now();
        if (EventLoopIsRunning(mainLoop)) {
            idleSince = now;
        } else if (now - idleSince >= kMainLoopGrace && !handover.claimed.exchange(true)) {
            RemoveEventLoopTimer(timer);  // waits for a handler that lost the claim
            return Present(alert);
        }
    }
    RemoveEventLoopTimer(timer);
    return handover.hit;
}

int ResultFor(const BoxType& box, DialogItemIndex hit) {
    if (hit == 1) return box.results[0];
    if (hit == 2) return box.results[1];
    return box.results[2];
}

}  // namespace

MessageBoxLanguage MessageBoxLanguageForRegion(int32_t region) {
    switch (region) {
    case 1: case 11: case 91: return MessageBoxLanguage::French;
    case 3: return MessageBoxLanguage::German;
    case 14: return MessageBoxLanguage::Japanese;
    default: return MessageBoxLanguage::English;
    }
}

int MessageBox(HWND, LPCSTR text, LPCSTR caption, UINT type) {
    const MessageBoxLanguage language = MessageBoxLanguageForRegion(GetScriptManagerVariable(smRegionCode));
    const char* const* titles = kButtonTitles[int(language)];
    DehighlightFrontWindow();
    if (!text) text = "";
    if (!caption || caption[0] == '\0') {
        caption = text;
        text = "";
    }
    const std::string message = PlatformText(caption, type, language);
    const std::string explanation = PlatformText(text, type, language);
    FlushEvents(keyDownMask, 0);
    const UINT boxType = type & 0x0F;
    if (boxType > kLastBoxType) FatalError("Unknown MessageBox type = %08x", boxType);

    const BoxType& box = kBoxTypes[boxType];
    AlertStdCFStringAlertParamRec param;
    param.defaultText = titles[box.roles[0]];
    param.cancelText = box.count >= 2 ? titles[box.roles[1]] : nullptr;
    param.otherText = box.count >= 3 ? titles[box.roles[2]] : nullptr;
    param.defaultButton = DefaultButton(box, type);
    param.cancelButton = box.cancelButton;
    DialogRef alert = nullptr;
    if (CreateStandardAlert(AlertTypeForIcon(type), message.c_str(), explanation.c_str(), &param, &alert) != noErr)
        return 0;  // no room even for the alert: nothing was shown
    return ResultFor(box, PresentOnMainThread(alert));
}
