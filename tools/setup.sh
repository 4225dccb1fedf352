#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the demo need, and
# unpacks the SQLite source that the Windows build compiles in. Idempotent:
# when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config clang-format clang libclang-rt-dev
  libsqlite3-dev libsodium-dev libasio-dev libcli11-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest
  wine64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
  tcl dpkg-dev xz-utils sqlite3
  wixl msitools osslsigncode openssl
)

SUDO=
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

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
if [ ! -f "$src_list" ]; then need_src=1; fi

if [ ${#missing[@]} -gt 0 ] || [ $need_src -eq 1 ]; then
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
  $SUDO apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
fi
