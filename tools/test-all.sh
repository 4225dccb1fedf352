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
exit $status
