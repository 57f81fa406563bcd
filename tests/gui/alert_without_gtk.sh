#!/usr/bin/env bash
# An alert on a desktop that lacks the graphical plug-in's toolkit: the
# bundle without its Contents/PlugIns, on a virtual X display, with only
# xmessage on the PATH. VantrellPrepatch started with no terminal must show
# its alert as a dialog (read back by OCR from a screenshot), and Enter, the
# default button, must let the flow go on to its end (-1).
#   alert_without_gtk.sh BUNDLE OUTPUT-FOLDER
# The screenshot stays in OUTPUT-FOLDER: alert-without-gtk.png.
set -euo pipefail
bundle=$1 out=$2
mkdir -p "$out"
rm -f "$out/alert-without-gtk.png"
xmessage=$(command -v xmessage) || { echo "FAIL: no xmessage (x11-utils)" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/alert-nogtk-XXXXXX")
source "$(dirname "$0")/display_session.sh"
mkdir -p "$work/bin"
ln -s "$xmessage" "$work/bin/xmessage"

# An installed title beside the bundle and no launcher anywhere: the flow
# ends with the "could not start" alert.
apps=$work/Applications
mkdir -p "$apps/Grimward III.app/Contents/MacOS"
printf '#!/bin/sh\n' >"$apps/Grimward III.app/Contents/MacOS/Grim3"
chmod +x "$apps/Grimward III.app/Contents/MacOS/Grim3"
cp -R "$bundle" "$apps/"
rm -rf "$apps/VantrellPrepatch.app/Contents/PlugIns"
setsid timeout -k 5 60 env PATH="$work/bin" "$apps/VantrellPrepatch.app/Contents/MacOS/VantrellPrepatch" \
  </dev/null >"$work/app.out" 2>"$work/app.err" &
app_pid=$!

window=""
for _ in $(seq 150); do
  window=$(xdotool search --onlyvisible --name '^VantrellPrepatch$' 2>/dev/null | head -n1 || true)
  [[ -n $window ]] && break
  kill -0 "$app_pid" 2>/dev/null || fail "VantrellPrepatch ended without showing a dialog"
  sleep 0.1
done
[[ -n $window ]] || fail "no dialog of VantrellPrepatch appeared"
sleep 0.5  # drawn after it is mapped
xwd -root -silent | convert xwd:- "$out/alert-without-gtk.png"
eval "$(xdotool getwindowgeometry --shell "$window")"
convert "$out/alert-without-gtk.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" -colorspace Gray -resize 300% "$work/ocr.png"
OMP_THREAD_LIMIT=1 tesseract "$work/ocr.png" "$work/ocr" >/dev/null 2>&1 || fail "tesseract failed"
text=$(tr -s ' \n' '  ' <"$work/ocr.txt")
# (xmessage's small circled button does not read back; Enter below presses it.)
for expected in "Fatal Error" "Could not start the application launcher" "Please run the launcher manually"; do
  grep -qF "$expected" <<<"$text" || fail "the screenshot does not show \"$expected\"; it reads: $text"
done
kill -0 "$app_pid" 2>/dev/null || fail "VantrellPrepatch ended before the key press"
xdotool windowfocus --sync "$window" key Return
for _ in $(seq 100); do kill -0 "$app_pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$app_pid" 2>/dev/null && fail "VantrellPrepatch still runs after Enter"
status=0
wait "$app_pid" || status=$?
app_pid=""
[[ $status -eq 255 ]] || fail "VantrellPrepatch ended with status $status after Enter, expected 255"
grep -q "no dialog program" "$work/app.err" && fail "xmessage on the PATH was not found"
echo "ok: without GTK the alert was a dialog of xmessage ($out/alert-without-gtk.png), answered by Enter"
