#!/usr/bin/env bash
# VantrellPrepatch started from a desktop, with no terminal: its alert must be
# a dialog that shows the alert's text, and the default button, pressed with
# the Enter key, must let the flow go on (here: to its end, status -1).
#   alert_on_display.sh BUNDLE OUTPUT-FOLDER LSAN-SUPPRESSIONS
# The screenshot stays in OUTPUT-FOLDER/prepatch-alert.png.
set -euo pipefail
bundle=$1 out=$2 suppressions=$3
mkdir -p "$out"
rm -f "$out/prepatch-alert.png"
work=$(mktemp -d "${TMPDIR:-/tmp}/alert-display-XXXXXX")
xvfb_pid="" app_pid=""
cleanup() {
  [[ -n $app_pid ]] && kill "$app_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [[ -f $out/prepatch.err ]] && cat "$out/prepatch.err" >&2; exit 1; }

# A home of its own, however the script is started.
export HOME=$work/home TMPDIR=$work/tmp
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$TMPDIR"
unset WAYLAND_DISPLAY MACPLATFORM_ALERT_ANSWERS MACPLATFORM_ALERT_PRESENTER MACPLATFORM_ALERT_PLUGIN
export NO_AT_BRIDGE=1 GDK_BACKEND=x11
export LSAN_OPTIONS="suppressions=$suppressions:print_suppressions=0"

# A display of its own: Xvfb picks a free number and writes it to fd 3.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
for _ in $(seq 50); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
export DISPLAY=:$(head -n1 "$work/display")

# An installed title beside the bundle and no launcher anywhere: after its
# close check the flow ends with the "could not start" alert.
apps=$work/Applications
mkdir -p "$apps/Grimward III.app/Contents/MacOS"
printf '#!/bin/sh\n' >"$apps/Grimward III.app/Contents/MacOS/Grim3"
chmod +x "$apps/Grimward III.app/Contents/MacOS/Grim3"
cp -R "$bundle" "$apps/"
setsid "$apps/VantrellPrepatch.app/Contents/MacOS/VantrellPrepatch" </dev/null >"$out/prepatch.out" 2>"$out/prepatch.err" &
app_pid=$!

window=""
for _ in $(seq 150); do
  window=$(xdotool search --onlyvisible --name '^VantrellPrepatch$' 2>/dev/null | head -n1 || true)
  [[ -n $window ]] && break
  kill -0 "$app_pid" 2>/dev/null || fail "VantrellPrepatch ended without showing a dialog"
  sleep 0.1
done
[[ -n $window ]] || fail "no dialog appeared"
sleep 0.5  # drawn after it is mapped

xwd -root -silent | convert xwd:- "$out/prepatch-alert.png"
# The dialog's part of the screen, enlarged, reads best.
eval "$(xdotool getwindowgeometry --shell "$window")"
convert "$out/prepatch-alert.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" -colorspace Gray -resize 300% "$work/ocr.png"
tesseract "$work/ocr.png" "$work/ocr" >/dev/null 2>&1 || fail "tesseract failed"
text=$(tr -s ' \n' '  ' <"$work/ocr.txt")
for expected in "Fatal Error" "Could not start the application launcher" "Please run the launcher manually"; do
  grep -qF "$expected" <<<"$text" || fail "the screenshot does not show \"$expected\"; it reads: $text"
done
kill -0 "$app_pid" 2>/dev/null || fail "the flow did not wait for the alert"

xdotool windowfocus --sync "$window" key Return
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "the Enter key did not dismiss the alert"
status=0
wait "$app_pid" || status=$?
app_pid=""
[[ $status -eq 255 ]] || fail "exit status $status, expected 255 (-1) after the alert"
grep -q "Could not start the application launcher" "$out/prepatch.err" || fail "the alert is missing on standard error"
echo "ok: dialog seen in $out/prepatch-alert.png, dismissed with Enter, flow ended with -1"
