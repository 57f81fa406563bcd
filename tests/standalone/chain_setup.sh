# Sourced by the tests of this folder: lays out the sample chain as a player
# has it, in a folder of the test's own.
#   make_chain FOLDER BUILD
# FOLDER/Games: the installed "Grimward III" (a sample title that is not
# started here), its new launcher signed under a certificate authority made
# for the run (FOLDER/trusted-ca.pem) and "VantrellPrepatch Installer", the
# shipped extractor of BUILD. The signing keys are gone afterwards.
make_chain() {
  local folder=$1 build=$2
  local games=$folder/Games pki=$folder/pki
  local title="$games/Grimward III.app/Contents/MacOS" launcher="$games/Grimward III Launcher.app"
  mkdir -p "$title" "$launcher/Contents/MacOS" "$pki"
  cp "$build/tools/sampletitle/sampletitle" "$title/Grim3"
  cp "$build/tools/samplelauncher/samplelauncher" "$launcher/Contents/MacOS/Grimward III Launcher"
  cat > "$launcher/Contents/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
  <key>CFBundleExecutable</key><string>Grimward III Launcher</string>
  <key>CFBundleIdentifier</key><string>com.vantrell.GrimwardIIILauncher</string>
</dict>
</plist>
PLIST
  {
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=Chain Root CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" \
      -keyout "$pki/ca.key" -out "$pki/ca.pem"
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
      -subj "/CN=Grimward III Launcher/O=Vantrell Entertainment, Inc." -keyout "$pki/launcher.key" -out "$pki/launcher.csr"
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
      >"$pki/code-signing.ext"
    openssl x509 -req -in "$pki/launcher.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 1 \
      -extfile "$pki/code-signing.ext" -out "$pki/launcher.pem"
    "$build/tools/bundlesign/bundlesign" sign --key "$pki/launcher.key" --cert "$pki/launcher.pem" "$launcher"
  } >"$folder/setup.log" 2>&1 || { cat "$folder/setup.log" >&2; return 1; }
  cp "$pki/ca.pem" "$folder/trusted-ca.pem"
  rm -rf "$pki"
  cp "$build/VantrellPrepatch-extractor" "$games/VantrellPrepatch Installer"
}
