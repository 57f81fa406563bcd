#!/usr/bin/env bash
# Seed archives for the archive fuzz target, one per compression method and
# block flag, made with the kvx tool from the files fuzz_seedgen wrote.
#   archive_seeds.sh KVX OUT
set -euo pipefail
kvx=$1 out=$2
input=$out/archive-input
mkdir -p "$out/archive"
make() {  # make NAME OPTION...
  local name=$1; shift
  "$kvx" create "$out/archive/$name.kvx" "$input" --sector-shift=0 "$@" >/dev/null
}
make plain --compress=none
for method in zlib huffman adpcm-mono adpcm-stereo implode; do
  make "$method" --compress=$method
done
make mask-0b --mask=0x0B
make enciphered --compress=zlib --encipher
make key-adjusted --compress=huffman --encipher --key-adjusted
make single-unit --compress=zlib --single-unit --encipher
make offset --compress=zlib --header-offset=512 --sector-shift=1
make no-attributes --compress=implode --attributes=none --names=off
cat > "$out/manifest.txt" <<'MANIFEST'
set hash-size=16
file archive-input/config.txt config.txt locale=0x0409 compress=zlib
file archive-input/data/text.txt "data\text.txt" platform=1 compress=none
delete old.txt
MANIFEST
"$kvx" create "$out/archive/manifest.kvx" --manifest "$out/manifest.txt" --sector-shift=0 >/dev/null
