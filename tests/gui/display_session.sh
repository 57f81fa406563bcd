# Sourced by the desktop tests: a throw-away home in $work (which the caller
# made), a cleanup that always ends the program's session and the X server,
# and a virtual X display of its own in DISPLAY.
# Bounded: the program's whole session goes, and an X server that does not end
# on SIGTERM within two seconds is killed, so a failed run never hangs here.
xvfb_pid="" app_pid=""
cleanup() {
  if [[ -n $app_pid ]]; then
    kill -KILL -- "-$app_pid" 2>/dev/null || true
    kill -KILL "$app_pid" 2>/dev/null || true
  fi
  if [[ -n $xvfb_pid ]]; then
    kill "$xvfb_pid" 2>/dev/null || true
    for _ in $(seq 20); do kill -0 "$xvfb_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
  return 0
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [[ -f $work/app.err ]] && tail -c 2000 "$work/app.err" >&2; exit 1; }

# A home of its own, however the script is started.
export HOME=$work/home TMPDIR=$work/tmp
export XDG_CONFIG_HOME=$HOME/.config XDG_DATA_HOME=$HOME/.local/share XDG_CACHE_HOME=$HOME/.cache
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$TMPDIR"
unset WAYLAND_DISPLAY MACPLATFORM_ALERT_ANSWERS MACPLATFORM_ALERT_PRESENTER MACPLATFORM_ALERT_PLUGIN
export LC_ALL=C.UTF-8

# Xvfb picks a free display number and writes it to fd 3.
# -noreset: without it the server resets when its last client leaves, and the
# next program, started at that moment, cannot open the display.
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.err" &
xvfb_pid=$!
for _ in $(seq 50); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
export DISPLAY=:$(head -n1 "$work/display")
