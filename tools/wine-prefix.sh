#!/usr/bin/env bash
# Creates (start) or shuts down (stop) the private Wine prefix of one test run.
# The prefix's server is kept up for the whole run: Wine does not count service
# processes as keeping it alive, and a cold server slows every process start.
set -euo pipefail
action=$1
prefix=$2
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
server=/usr/lib/wine/wineserver

shutdown() {
    if [ -d "$prefix" ]; then
        "$server" -k >/dev/null 2>&1 || true
        "$server" -w >/dev/null 2>&1 || true
    fi
}

case $action in
start)
    shutdown
    rm -rf "$prefix"
    mkdir -p "$prefix"
    "$wine" wineboot --init >/dev/null 2>&1
    shutdown
    "$server" -p </dev/null >/dev/null 2>&1
    "$wine" cmd /c exit </dev/null >/dev/null 2>&1
    # Test executables keep no log file open unless a test asks for one.
    "$wine" reg add 'HKLM\Software\Velmora\Quorvane\Quorvane ABBYY RS\Params' \
        /v LogFilePathSvc /t REG_SZ /d '' /f </dev/null >/dev/null 2>&1
    ;;
stop)
    shutdown
    ;;
*)
    echo "usage: $0 start|stop PREFIX" >&2
    exit 2
    ;;
esac
