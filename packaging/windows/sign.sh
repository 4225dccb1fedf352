#!/usr/bin/env bash
# Signs Windows executables, DLLs and MSI packages with Authenticode
# (osslsigncode, SHA-256) and verifies every signature it made. Each file is
# signed into a copy that replaces it only once the copy verifies, so a failed
# run leaves the file as it was.
#
# Usage: sign.sh FILE...
#
# The certificate and key come from outside the repository, named by the
# environment:
#   QUORVANE_SIGN_PKCS12         a PKCS#12 (.pfx) file with the certificate and key, or
#   QUORVANE_SIGN_CERT           the certificate and its chain (PEM or DER) and
#   QUORVANE_SIGN_KEY            its private key (PEM or DER)
#   QUORVANE_SIGN_PASSWORD       the key's or the .pfx file's password, if it has one;
#                                it reaches osslsigncode on a pipe, never on a command line
#   QUORVANE_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamping service (optional; a release
#                                should have one, so that signatures outlive the certificate)
#   QUORVANE_SIGN_CAFILE         the CA certificates the signatures are verified against
#                                (optional; the system's by default)
set -euo pipefail

usage() {
    sed -n '7,21s/^# \{0,1\}//p' "$0" >&2
    exit 2
}
fail() {
    echo "sign.sh: $*" >&2
    exit 1
}

[ $# -gt 0 ] || usage
case $1 in -h | --help) usage ;; esac

# The password is taken out of the environment at once: no child inherits it.
password=${QUORVANE_SIGN_PASSWORD-}
unset QUORVANE_SIGN_PASSWORD

identity=()
if [ -n "${QUORVANE_SIGN_PKCS12-}" ]; then
    [ -z "${QUORVANE_SIGN_CERT-}${QUORVANE_SIGN_KEY-}" ] ||
        fail "give QUORVANE_SIGN_PKCS12 or QUORVANE_SIGN_CERT and QUORVANE_SIGN_KEY, not both"
    [ -r "$QUORVANE_SIGN_PKCS12" ] || fail "cannot read QUORVANE_SIGN_PKCS12 ($QUORVANE_SIGN_PKCS12)"
    identity=(-pkcs12 "$QUORVANE_SIGN_PKCS12")
elif [ -n "${QUORVANE_SIGN_CERT-}" ] && [ -n "${QUORVANE_SIGN_KEY-}" ]; then
    [ -r "$QUORVANE_SIGN_CERT" ] || fail "cannot read QUORVANE_SIGN_CERT ($QUORVANE_SIGN_CERT)"
    [ -r "$QUORVANE_SIGN_KEY" ] || fail "cannot read QUORVANE_SIGN_KEY ($QUORVANE_SIGN_KEY)"
    identity=(-certs "$QUORVANE_SIGN_CERT" -key "$QUORVANE_SIGN_KEY")
else
    fail "no certificate: set QUORVANE_SIGN_PKCS12, or QUORVANE_SIGN_CERT and QUORVANE_SIGN_KEY"
fi

options=(-h sha256 -n "Quorvane ABBYY RS Agent")
if [ -n "${QUORVANE_SIGN_TIMESTAMP_URL-}" ]; then
    options+=(-ts "$QUORVANE_SIGN_TIMESTAMP_URL")
fi
verify_options=()
if [ -n "${QUORVANE_SIGN_CAFILE-}" ]; then
    [ -r "$QUORVANE_SIGN_CAFILE" ] || fail "cannot read QUORVANE_SIGN_CAFILE ($QUORVANE_SIGN_CAFILE)"
    verify_options=(-CAfile "$QUORVANE_SIGN_CAFILE")
fi

for file in "$@"; do
    [ -f "$file" ] || fail "no file $file"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

for file in "$@"; do
    signed=$work/$(basename "$file")
    # An earlier signature is replaced, not nested: signing twice gives the
    # same result as signing once.
    source=$file
    if osslsigncode extract-signature -in "$file" -out "$work/old.sig" >/dev/null 2>&1; then
        osslsigncode remove-signature -in "$file" -out "$work/unsigned" >/dev/null ||
            fail "cannot remove the earlier signature of $file"
        source=$work/unsigned
    fi
    rm -f "$signed"
    # osslsigncode asks for no password when none is given on the pipe.
    if ! printf '%s' "$password" |
        osslsigncode sign "${identity[@]}" ${password:+-readpass /dev/stdin} "${options[@]}" \
            -in "$source" -out "$signed" >"$work/sign.log" 2>&1; then
        cat "$work/sign.log" >&2
        fail "signing $file failed"
    fi
    if ! osslsigncode verify "${verify_options[@]}" -in "$signed" >"$work/verify.log" 2>&1; then
        cat "$work/verify.log" >&2
        fail "the signature of $file does not verify"
    fi
    cp "$signed" "$file.signed"
    mv "$file.signed" "$file"
    rm -f "$work/unsigned" "$work/old.sig"
    echo "signed and verified: $file"
done
