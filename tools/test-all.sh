#!/usr/bin/env bash
# Sets up the machine, builds both targets and runs every test: the Linux
# unit tests under AddressSanitizer/UndefinedBehaviorSanitizer, the threaded
# ones again under ThreadSanitizer, and the Windows build's tests under Wine.
set -euo pipefail
# Wine maps file names through the Unix locale: with none set (a fresh
# minimal machine), names outside ASCII cannot be made. C.UTF-8 is on every
# Debian machine; a UTF-8 locale already chosen is kept.
if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then
    export LC_ALL=C.UTF-8
fi
cd "$(dirname "$0")/.."

bash tools/setup.sh

for preset in linux-asan linux-tsan windows; do
    echo "== build: $preset"
    cmake --preset "$preset" -DBUILD_TESTING=ON >/dev/null
    cmake --build --preset "$preset"
done

status=0
for preset in linux-asan linux-tsan windows; do
    echo "== test: $preset"
    ctest --preset "$preset" || status=1
done

# End to end: the agent, the simulator and a protocol client as processes.
echo "== test: end to end"
AGENT_BIN="$PWD/build/linux-asan/bin" AGENT_WINDOWS_BIN="$PWD/build/windows/bin" \
    /usr/bin/python3 -m pytest tests/e2e -p no:cacheprovider -q || status=1
exit $status
