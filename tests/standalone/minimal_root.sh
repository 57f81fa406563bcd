#!/usr/bin/env bash
# The whole chain on a machine that has nothing but the C library: a root
# folder holds only the host's dynamic loader, libc, libm, libpthread, libdl
# and librt (and an empty /proc and /tmp), plus the sample chain of
# chain_setup.sh and the titles' game archives. Inside it (chroot in new
# mount and process namespaces, as root or in a user namespace) the title
# runs, and the installer unpacks the bundle beside itself and deletes
# itself; the prepatch warns that the title must be closed (then it is),
# carries the language settings into the preferences, checks the launcher's
# signature and starts it. (No old user data: its copy needs the system's
# cp.) Skips (status 77) when no namespace can be had here.
#   minimal_root.sh SOURCE-DIR BUILD
set -euo pipefail
source_dir=$1 build=$2
source "$source_dir/tests/standalone/chain_setup.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/minimal-root-XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; for f in "$root/installer.err" "$root/alerts.log"; do [[ -f $f ]] && tail -c 2000 "$f" >&2; done; exit 1; }

root=$work/root
libs=$root/lib/x86_64-linux-gnu
mkdir -p "$libs" "$root/lib64" "$root/proc" "$root/tmp" "$root/home/.config" "$root/home/.local/share" "$root/home/.cache"
cp -L /lib64/ld-linux-x86-64.so.2 "$root/lib64/"
for name in libc.so.6 libm.so.6 libpthread.so.0 libdl.so.2 librt.so.1; do
  cp -L "/lib/x86_64-linux-gnu/$name" "$libs/"
done
make_chain "$root" "$build"
mkdir -p "$work/grim3" "$work/a2data/data/local"
printf '[QuellorNet]\r\nLANGID='"'"'deDE'"'"'\r\n' >"$work/grim3/config.txt"
"$build/tools/kvx/kvx" create --quiet "$root/Games/Grim3.kvx" "$work/grim3" --compress=zlib >/dev/null
printf '\x03' >"$work/a2data/data/local/use"
"$build/tools/kvx/kvx" create --quiet "$root/Games/a2data.kvx" "$work/a2data" --compress=huffman >/dev/null

# Every program inside is started with this environment only.
environment=(HOME=/home XDG_CONFIG_HOME=/home/.config XDG_DATA_HOME=/home/.local/share XDG_CACHE_HOME=/home/.cache
             TMPDIR=/tmp MACPLATFORM_ALERT_LOG=/alerts.log MACPLATFORM_ALERT_PRESENTER=none
             MACPLATFORM_TRUST_ANCHORS=/trusted-ca.pem SAMPLELAUNCHER_MARKER=/launcher-started.txt)
for name in ASAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS LSAN_OPTIONS; do
  [[ -n ${!name:-} ]] && environment+=("$name=${!name}")
done

# The first process of the new process namespace stays outside the root and
# waits there for the launcher, so that the prepatch (started on its own by
# the installer) is not ended with the namespace.
inside='root=$1; shift
chroot "$root" "/Games/Grimward III.app/Contents/MacOS/Grim3" --until /quit-title </dev/null &
title=$!
chroot "$root" "/Games/VantrellPrepatch Installer" "first argument" </dev/null >"$root/installer.out" 2>"$root/installer.err"
echo $? >"$root/installer.status"
for _ in $(seq 400); do grep -q "Unable to close" "$root/alerts.log" 2>/dev/null && break; sleep 0.1; done
touch "$root/quit-title"
wait $title
for _ in $(seq 600); do [[ -e $root/launcher-started.txt ]] && break; sleep 0.1; done
sleep 0.5'
run_inside() {  # run_inside UNSHARE-OPTIONS...
  env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin "${environment[@]}" \
    timeout -k 5 120 unshare "$@" --mount --pid --fork --mount-proc="$root/proc" bash -c "$inside" inside "$root"
}
if ! unshare --mount --pid --fork true 2>/dev/null && ! unshare --user --map-root-user --mount --pid --fork true 2>/dev/null; then
  echo "SKIP: neither mount and process namespaces as root nor a user namespace can be had here"
  exit 77
fi
if unshare --mount --pid --fork true 2>/dev/null; then
  run_inside || fail "the namespace run failed"
else
  run_inside --user --map-root-user || fail "the namespace run failed"
fi

[[ -f $root/installer.status ]] || fail "the installer did not run"
[[ $(cat "$root/installer.status") == 0 ]] || fail "the installer ended with status $(cat "$root/installer.status")"
[[ -x $root/Games/VantrellPrepatch.app/Contents/MacOS/VantrellPrepatch ]] || fail "the bundle was not unpacked"
[[ ! -e "$root/Games/VantrellPrepatch Installer" ]] || fail "the installer did not delete itself"
[[ -f $root/launcher-started.txt ]] || fail "the launcher was not started"
[[ $(head -n 1 "$root/launcher-started.txt") == started ]] || fail "the launcher reports: $(cat "$root/launcher-started.txt")"
if grep -q '"title":"Fatal Error"' "$root/alerts.log" 2>/dev/null; then fail "the prepatch ended with a fatal alert"; fi
grep -q '"title":"Error","message":"Unable to close the application.' "$root/alerts.log" ||
  fail "no close-wait alert while the title ran"
locales=$(python3 - "$root/home/.config" <<'PY'
import os, plistlib, sys
print(" ".join(str(plistlib.load(open(os.path.join(sys.argv[1], "com.vantrell.%s.plist" % t), "rb")).get("Locale"))
               for t in ("Grimward III", "Ashfell II")))
PY
) || fail "no Locale preferences"
[[ $locales == "deDE frFR" ]] || fail "the Locale preferences are $locales, expected deDE frFR"
echo "ok: title, installer, prepatch (close wait, locales deDE frFR), open and launcher ran in a root of $(find "$root/lib" "$root/lib64" -type f | wc -l) C library files"
