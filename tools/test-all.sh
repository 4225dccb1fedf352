#!/usr/bin/env bash
# Sets up the machine, builds both targets and runs every test: the Linux
# unit tests under AddressSanitizer/UndefinedBehaviorSanitizer, the threaded
# ones again under ThreadSanitizer, and the Windows build's tests under Wine.
set -euo pipefail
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
