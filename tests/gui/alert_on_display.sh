#!/usr/bin/env bash
# Alerts as a person on a desktop sees them, on a virtual X display of its own.
# 1. VantrellPrepatch started with no terminal: its alert must be a dialog that
#    shows the alert's text (read back by OCR from a screenshot), and Enter,
#    the default button, must let the flow go on (here: to its end, -1).
# 2. Message boxes of the probe: Escape and closing the window take the cancel
#    button, Escape does nothing where there is none, Enter takes the default
#    button, and a 100 KB text without spaces still gives a dialog that fits
#    the screen; a box asked on another thread comes up too.
# 3. A recorded answer (MACPLATFORM_ALERT_ANSWERS) opens no dialog; the alert
#    log still gets the alert.
#   alert_on_display.sh BUNDLE OUTPUT-FOLDER LSAN-SUPPRESSIONS PROBE
# The screenshots stay in OUTPUT-FOLDER: prepatch-alert.png, long-alert.png.
set -euo pipefail
bundle=$1 out=$2 suppressions=$3 probe=$4
mkdir -p "$out"
rm -f "$out/prepatch-alert.png" "$out/long-alert.png"
work=$(mktemp -d "${TMPDIR:-/tmp}/alert-display-XXXXXX")
source "$(dirname "$0")/display_session.sh"
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
export LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0"

start() {  # start PROGRAM ARGS...: in a session of its own, no terminal, ended after a minute at most
  setsid timeout -k 5 60 "$@" </dev/null >"$work/app.out" 2>"$work/app.err" &
  app_pid=$!
}

wait_window() {  # wait_window NAME: the id of the program's visible window
  local window=""
  for _ in $(seq 150); do
    window=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n1 || true)
    [[ -n $window ]] && { sleep 0.5; echo "$window"; return; }  # drawn after it is mapped
    kill -0 "$app_pid" 2>/dev/null || fail "$1 ended without showing a dialog"
    sleep 0.1
  done
  fail "no dialog of $1 appeared"
}

finish() {  # finish STATUS WHY: the program must end with STATUS soon
  for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$app_pid" 2>/dev/null && fail "$2: the program still runs"
  local status=0
  wait "$app_pid" || status=$?
  app_pid=""
  [[ $status -eq $1 ]] || fail "$2: exit status $status, expected $1"
}

still_up() {  # still_up WHY
  sleep 0.5
  kill -0 "$app_pid" 2>/dev/null || fail "$1: the dialog went away"
}

# 1. An installed title beside the bundle and no launcher anywhere: after its
#    close check the flow ends with the "could not start" alert.
apps=$work/Applications
mkdir -p "$apps/Grimward III.app/Contents/MacOS"
printf '#!/bin/sh\n' >"$apps/Grimward III.app/Contents/MacOS/Grim3"
chmod +x "$apps/Grimward III.app/Contents/MacOS/Grim3"
cp -R "$bundle" "$apps/"
start "$apps/VantrellPrepatch.app/Contents/MacOS/VantrellPrepatch"
window=$(wait_window VantrellPrepatch)
xwd -root -silent | convert xwd:- "$out/prepatch-alert.png"
# The dialog's part of the screen, enlarged, reads best.
eval "$(xdotool getwindowgeometry --shell "$window")"
convert "$out/prepatch-alert.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" -colorspace Gray -resize 300% "$work/ocr.png"
# One thread: its parallel mode crawls on a machine whose cores are all busy.
OMP_THREAD_LIMIT=1 tesseract "$work/ocr.png" "$work/ocr" >/dev/null 2>&1 || fail "tesseract failed"
text=$(tr -s ' \n' '  ' <"$work/ocr.txt")
for expected in "Fatal Error" "Could not start the application launcher" "Please run the launcher manually" "OK"; do
  grep -qF "$expected" <<<"$text" || fail "the screenshot does not show \"$expected\"; it reads: $text"
done
still_up "VantrellPrepatch before the key press"
xdotool windowfocus --sync "$window" key Return
finish 255 "VantrellPrepatch after Enter"
grep -q "Could not start the application launcher" "$work/app.err" || fail "the alert is missing on standard error"

# 2. The probe's message boxes: codes 1 OK, 2 cancel, 7 no.
export MACPLATFORM_ALERT_PLUGIN=$apps/VantrellPrepatch.app/Contents/PlugIns/MacPlatformAlertsGtk.so
start "$probe" 1 "Save changes?" "Escape cancels."
window=$(wait_window alert_probe)
xdotool windowfocus --sync "$window" key Escape
finish 2 "OK/Cancel box after Escape"

start "$probe" 1 "Save changes?" "Closing the window cancels."
window=$(wait_window alert_probe)
xdotool windowclose "$window"
finish 2 "OK/Cancel box after its window was closed"

start "$probe" 104 "Replace the file?" "No is the default; there is no cancel button."
window=$(wait_window alert_probe)
xdotool windowfocus --sync "$window" key Escape
still_up "Yes/No box after Escape"
xdotool windowfocus --sync "$window" key Return
finish 7 "Yes/No box with the second button as default after Enter"

# GTK used from a second thread after the main one, as a fatal error of the
# archive read thread would: the second box comes up and takes its answer.
start "$probe" 1 "First box" "On the main thread." again-from-a-thread
window=$(wait_window alert_probe)
xdotool windowfocus --sync "$window" key Return
for _ in $(seq 50); do
  second=$(xdotool search --onlyvisible --name '^alert_probe$' 2>/dev/null | head -n1 || true)
  [[ -n $second && $second != "$window" ]] && break
  kill -0 "$app_pid" 2>/dev/null || fail "the box asked on another thread never came up"
  sleep 0.1
done
sleep 0.5
xdotool windowfocus --sync "$second" key Escape
finish 2 "box asked on another thread after Escape"

start "$probe" 30 "A long report" "@long"
window=$(wait_window alert_probe)
xwd -root -silent | convert xwd:- "$out/long-alert.png"
eval "$(xdotool getwindowgeometry --shell "$window")"
(( X >= 0 && Y >= 0 && X + WIDTH <= 1024 && Y + HEIGHT <= 768 )) ||
  fail "the dialog with 100 KB of text does not fit the screen: ${WIDTH}x${HEIGHT}+${X}+${Y}"
(( WIDTH > 200 && HEIGHT > 100 )) || fail "the dialog with 100 KB of text is too small: ${WIDTH}x${HEIGHT}"
xdotool windowfocus --sync "$window" key Return
finish 1 "long text box after Enter"
# 3. With a display, the test settings still work: a recorded answer is taken
#    without a dialog, and the alert goes to the log.
MACPLATFORM_ALERT_ANSWERS=2 MACPLATFORM_ALERT_LOG=$work/alerts.log start "$probe" 4 "Recorded" "Answered by the setting."
finish 7 "Yes/No box answered by MACPLATFORM_ALERT_ANSWERS"
[[ -z $(xdotool search --onlyvisible --name '^alert_probe$' 2>/dev/null || true) ]] || fail "a recorded answer opened a dialog"
grep -qF '{"title":"Recorded","message":"Answered by the setting.","buttons":["Yes","No"]}' "$work/alerts.log" ||
  fail "the alert log lacks the recorded alert"

echo "ok: dialogs seen ($out/prepatch-alert.png), answered by keys; flow ended with -1"
