#!/usr/bin/env bash
# Generates sqlite3.c / sqlite3.h of the SQLite release that Debian's
# libsqlite3-dev installs, from Debian's source package, into the folder given.
set -euo pipefail
out=$1
version=$(dpkg-query -W -f='${source:Version}' libsqlite3-dev)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
apt-get source -qq "sqlite3=$version" >/dev/null 2>&1 || apt-get source -qq sqlite3 >/dev/null
src=$(find . -maxdepth 1 -type d -name 'sqlite3-*' | head -1)
cd "$src"
./configure --disable-tcl >/dev/null
make sqlite3.c >/dev/null
mkdir -p "$out"
cp sqlite3.c sqlite3.h "$out/"
