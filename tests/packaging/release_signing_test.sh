#!/usr/bin/env bash
# The release signing path, with a throwaway self-signed certificate made for
# this run: the executables and the DLL are signed, the MSI is built from the
# signed executables and signed too, and all of them verify on their own. Also:
# the key's password never reaches a command line or the output, a wrong
# password leaves the file untouched, and signing again replaces the signature.
#
# Usage: release_signing_test.sh SOURCE_DIR AGENT_EXE CLIENT_EXE STANDIN_DLL VERSION PRODUCT
#                                MANUFACTURER
set -euo pipefail
source_dir=$1 exe=$2 client=$3 dll=$4 version=$5 product=$6 manufacturer=$7
sign=$source_dir/packaging/windows/sign.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        failures=$((failures + 1))
    fi
}

# A password with spaces and shell characters, as real ones have.
password='thrôwaway $(id) & "quoted" pass'
export THROWAWAY_PASSWORD=$password
openssl req -x509 -newkey rsa:3072 -sha256 -days 2 -subj "/CN=Quorvane throwaway code signing" \
    -addext "extendedKeyUsage=codeSigning" -keyout "$work/key.pem" -out "$work/cert.pem" \
    -passout env:THROWAWAY_PASSWORD 2>/dev/null
unset THROWAWAY_PASSWORD

# Every osslsigncode command line of the run is recorded by a wrapper first on
# the PATH.
mkdir "$work/bin"
real_osslsigncode=$(command -v osslsigncode)
cat >"$work/bin/osslsigncode" <<EOF
#!/usr/bin/env bash
printf '%s\n' "\$*" >>"$work/command-lines"
exec "$real_osslsigncode" "\$@"
EOF
chmod +x "$work/bin/osslsigncode"

mkdir "$work/release"
cp "$exe" "$client" "$dll" "$work/release/"
signed_exe=$work/release/$(basename "$exe")
signed_client=$work/release/$(basename "$client")
signed_dll=$work/release/$(basename "$dll")
msi=$work/release/agent.msi

# sign.sh with the throwaway certificate; the password is the first argument.
signer() {
    local pass=$1
    shift
    PATH="$work/bin:$PATH" QUORVANE_SIGN_CERT=$work/cert.pem QUORVANE_SIGN_KEY=$work/key.pem \
        QUORVANE_SIGN_CAFILE=$work/cert.pem QUORVANE_SIGN_PASSWORD=$pass bash "$sign" "$@"
}
fails() { ! "$@" >/dev/null 2>&1; }
verifies() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify" 2>&1; }
lacks() { ! grep -qF -- "$1" "$2"; }

signer "$password" "$signed_exe" "$signed_client" "$signed_dll" >"$work/output" 2>&1 || { cat "$work/output"; exit 1; }
bash "$source_dir/packaging/windows/build-msi.sh" --version "$version" --exe "$signed_exe" \
    --client "$signed_client" --product-name "$product" --manufacturer "$manufacturer" --output "$msi"
signer "$password" "$msi" >>"$work/output" 2>&1 || { cat "$work/output"; exit 1; }

for file in "$signed_exe" "$signed_client" "$signed_dll" "$msi"; do
    check "$(basename "$file") verifies" verifies "$file"
done
check "an unsigned build output does not verify" fails verifies "$dll"

# The package holds the signed executables, not the build's unsigned ones.
mkdir "$work/extracted"
(cd "$work/extracted" && msiextract "$msi" >/dev/null)
for file in "$signed_exe" "$signed_client"; do
    packaged=$(find "$work/extracted" -name "$(basename "$file")" | head -n 1)
    check "the MSI packages the signed $(basename "$file")" cmp -s "$packaged" "$file"
done

check "the password is on no command line" lacks "$password" "$work/command-lines"
check "the password is not in the output" lacks "$password" "$work/output"

# Signing again replaces the signature instead of nesting a second one.
signer "$password" "$signed_dll" >/dev/null 2>&1
verifies "$signed_dll" || true
check "signing again leaves one signature" grep -q "Number of verified signatures: 1" "$work/verify"

# A wrong password fails and leaves the file as it was.
cp "$dll" "$work/untouched.dll"
check "a wrong password fails" fails signer wrong "$work/untouched.dll"
check "a failed signing leaves the file unchanged" cmp -s "$dll" "$work/untouched.dll"
check "no certificate is an error" fails env -u QUORVANE_SIGN_CERT -u QUORVANE_SIGN_KEY \
    -u QUORVANE_SIGN_PKCS12 bash "$sign" "$work/untouched.dll"

[ "$failures" -eq 0 ]
