#!/usr/bin/env bash
# Seed programs for the signature fuzz target: small programs (an ELF header
# is all bundlesign asks of a bare program) signed by bundlesign with a
# throw-away key and certificate made here by OpenSSL.
#   signature_seeds.sh BUNDLESIGN OUT
set -euo pipefail
bundlesign=$1 out=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-signing-XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$out/signature"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/O=Vantrell Games/CN=fuzz signer" \
  -keyout "$work/rsa.key" -out "$work/rsa.pem" 2>/dev/null
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/O=Vantrell Games/CN=fuzz" \
  -keyout "$work/ec.key" -out "$work/ec.pem" 2>/dev/null
for kind in rsa ec; do
  printf '\177ELF\002\001\001\000seed\n' > "$out/signature/$kind-signed"
  "$bundlesign" sign --key "$work/$kind.key" --cert "$work/$kind.pem" "$out/signature/$kind-signed" >/dev/null
done
printf '#!/bin/sh\nexit 0\n' > "$out/signature/unsigned"
# A timestamped one, so the token reader is reached: a reply made by
# `openssl ts` for the signature's query.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=fuzz timestamps" \
  -addext "extendedKeyUsage=critical,timeStamping" -keyout "$work/tsa.key" -out "$work/tsa.pem" 2>/dev/null
printf '[tsa]\ndefault_tsa = t\n[t]\nserial = %s/serial\nsigner_cert = %s/tsa.pem\nsigner_key = %s/tsa.key\nsigner_digest = sha256\ndefault_policy = 1.3.6.1.4.1.99999.1\ndigests = sha256\ness_cert_id_alg = sha256\n' \
  "$work" "$work" "$work" > "$work/tsa.cnf"
echo 01 > "$work/serial"
cp "$out/signature/ec-signed" "$out/signature/ec-timestamped"
"$bundlesign" extract --timestamp-query "$work/query.tsq" "$out/signature/ec-timestamped"
openssl ts -reply -config "$work/tsa.cnf" -queryfile "$work/query.tsq" -out "$work/reply.tsr" 2>/dev/null
"$bundlesign" sign --timestamp-token "$work/reply.tsr" "$out/signature/ec-timestamped"
