#!/usr/bin/env bash
# Only the alert plug-in may link GTK: the programs must start on a machine
# without it.   no_gtk_linked.sh PROGRAM...
set -euo pipefail
for program in "$@"; do
  if readelf -d "$program" | grep -E 'NEEDED.*lib(gtk|gdk)-'; then
    echo "FAIL: $program links GTK" >&2
    exit 1
  fi
done
echo "ok: none of $# programs links GTK"
