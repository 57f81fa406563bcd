#!/usr/bin/env bash
# The shipped programs need nothing on a player's machine but the C library:
# ldd of the extractor and of every program and carried library of the bundle
# lists only the C library's own files, or libraries found inside the
# bundle's Contents/Frameworks; and the C library they need is no newer than
# Debian 12's (scripts/glibc-baseline).
#   only_c_library.sh SOURCE-DIR EXTRACTOR BUNDLE INSTALLER
# (INSTALLER: the extractor as seapack made it for the bundle.)
set -euo pipefail
source_dir=$1 extractor=$2 bundle=$3 installer=$4
c_library='^(linux-vdso\.so\.1|/lib64/ld-linux-x86-64\.so\.2|ld-linux-x86-64\.so\.2|libc\.so\.6|libm\.so\.6|libpthread\.so\.0|libdl\.so\.2|librt\.so\.1)$'
frameworks=$(cd "$bundle/Contents" && pwd)/Frameworks
failed=0
checked=0
# A carried library is found through the program's run path, which ldd of
# the library alone does not know: its needs are read from it instead.
for library in "$bundle"/Contents/Frameworks/*; do
  [[ -f $library ]] || continue
  checked=$((checked + 1))
  for name in $(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    [[ $name =~ $c_library || -f $frameworks/$name ]] && continue
    echo "FAIL: $library needs $name, which the bundle does not carry" >&2
    failed=1
  done
done
for program in "$extractor" "$installer" "$bundle"/Contents/MacOS/* "$bundle"/Contents/Helpers/*; do
  [[ -f $program ]] || continue
  checked=$((checked + 1))
  listing=$(ldd "$program" 2>&1) || { echo "FAIL: ldd $program: $listing" >&2; failed=1; continue; }
  while read -r name arrow path _; do
    [[ -z $name || $name == statically ]] && continue
    [[ $name =~ $c_library ]] && continue
    resolved=$(realpath -m "${path:-}" 2>/dev/null || true)
    if [[ $arrow == "=>" && ${resolved%/*} == "$frameworks" ]]; then continue; fi
    echo "FAIL: $program needs $name${path:+ ($path)}, which a player's machine may not have" >&2
    failed=1
  done <<<"$listing"
done
[[ $checked -ge 4 ]] || { echo "FAIL: only $checked programs found to check" >&2; exit 1; }
[[ $failed -eq 0 ]] || exit 1
bash "$source_dir/scripts/glibc-baseline" --at-most 2.36 "$extractor" "$installer" "$bundle"
echo "ok: $checked files need only the C library and the bundle's own libraries"
