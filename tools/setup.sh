#!/usr/bin/env bash
# Installs the Debian packages that are missing.
#   tools/setup.sh          everything the build of both targets, the tests and
#                           the demo need, and the SQLite source that the
#                           Windows build compiles in (apt needs deb-src lines)
#   tools/setup.sh --demo   only what the Linux demo needs: no Wine, MinGW-w64
#                           or Clang
# Idempotent: when everything is present it only checks and returns. apt's
# output goes to a log, shown only when it fails. Installing needs root: the
# script uses sudo when it is not run as root, and says what to run instead
# where there is no sudo.
set -euo pipefail

DEMO_PACKAGES=(cmake ninja-build g++ pkg-config libsqlite3-dev libsodium-dev libasio-dev libcli11-dev nlohmann-json3-dev python3)
PACKAGES=(
  "${DEMO_PACKAGES[@]}" clang-format clang libclang-rt-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3-pytest
  wine64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  tcl dpkg-dev xz-utils sqlite3
  wixl msitools osslsigncode openssl
)

mode=all
case "${1:-}" in
  "") ;;
  --demo) mode=demo; PACKAGES=("${DEMO_PACKAGES[@]}") ;;
  *) echo "usage: tools/setup.sh [--demo]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# The Windows build compiles the same SQLite release as the native one, from
# Debian's source package; apt needs deb-src lines for the machine's suites.
src_list=/etc/apt/sources.list.d/agent-deb-src.sources
need_src=0
if [ $mode = all ] && [ ! -f "$src_list" ]; then need_src=1; fi

if [ ${#missing[@]} -eq 0 ] && [ $need_src -eq 0 ]; then
  exit 0
fi

SUDO=
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    script="$(cd "$(dirname "$0")" && pwd)/setup.sh${1:+ $1}"
    {
      if [ ${#missing[@]} -gt 0 ]; then echo "setup: missing packages: ${missing[*]}"; fi
      if [ $need_src -eq 1 ]; then echo "setup: apt has no deb-src lines for the SQLite source"; fi
      echo "setup: installing needs root, and there is no sudo here. Run this script as root:"
      echo "  su -c 'bash $script'"
      if [ ${#missing[@]} -gt 0 ]; then
        echo "or, as root, install the packages yourself:"
        echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}"
      fi
      echo "then run the command that called setup again."
    } >&2
    exit 1
  fi
  SUDO=sudo
fi

log=$(mktemp "${TMPDIR:-/tmp}/agent-setup.XXXXXX.log")
failed() {
  echo "setup: $1 failed; the last lines of $log:" >&2
  tail -n 20 "$log" >&2
  exit 1
}

if [ $need_src -eq 1 ]; then
  tmp=$(mktemp)
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    case "$f" in *agent-deb-src*) continue ;; esac
    # Copy every stanza that has deb lines and rewrite its type to deb-src.
    sed -e 's/^Types:.*/Types: deb-src/' "$f" >>"$tmp"
    echo >>"$tmp"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' >/tmp/agent-deb-src.list || true
    if [ -s /tmp/agent-deb-src.list ]; then
      $SUDO cp /tmp/agent-deb-src.list /etc/apt/sources.list.d/agent-deb-src.list
    fi
  fi
  $SUDO cp "$tmp" "$src_list"
  rm -f "$tmp"
fi

export DEBIAN_FRONTEND=noninteractive
echo "setup: installing ${missing[*]:-the deb-src lines} (log: $log)"
$SUDO apt-get update -qq >>"$log" 2>&1 || failed "apt-get update"
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >>"$log" 2>&1 ||
    failed "apt-get install"
fi
rm -f "$log"
