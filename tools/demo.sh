#!/usr/bin/env bash
# The agent end to end on its defaults: sets up the machine, builds the Linux
# agent, the recognition-server simulator and the client, starts the
# simulator (port 7461) and the agent in console mode (search-core port 5985),
# completes a few jobs with sample files it creates, shows the documents, a
# file and a register check through the client, and stops everything in order.
# Everything it creates stays in build/demo.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target ABBYYRSQuorvaneAgentService rs_simulator quorvane-client

bin=$PWD/build/linux/bin
demo=$PWD/build/demo
rm -rf "$demo"
mkdir -p "$demo/in" "$demo/out"
export QUORVANE_CONFIG_FILE=$demo/agent.conf
export QUORVANE_COMMON_APPDATA=$demo/appdata
echo "LogLevel = dword:1" >"$QUORVANE_CONFIG_FILE"

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

wait_for() {  # wait_for SECONDS COMMAND...: until the command succeeds
    local deadline=$((SECONDS + $1)); shift
    until "$@" >/dev/null 2>&1; do
        if [ $SECONDS -ge $deadline ]; then echo "demo: timed out: $*" >&2; exit 1; fi
        sleep 0.2
    done
}
word() { python3 -c 'import sys, urllib.parse; print("=" + urllib.parse.quote(sys.argv[1], safe="-_.~"))' "$1"; }
client() { "$bin/quorvane-client" --no-progress "$@"; }

echo "== the recognition-server simulator, with two workflows"
"$bin/rs_simulator" --workflow Invoices --workflow "$(word 'Сканы бухгалтерии')" >"$demo/simulator.log" 2>&1 &
pids+=($!)
wait_for 30 "$bin/rs_simulator" --send WORKFLOWS

echo "== the agent in console mode, on its defaults"
"$bin/ABBYYRSQuorvaneAgentService" -debug &
agent=$!
pids+=($agent)
wait_for 60 client stats

echo "== three documents finish recognition"
for n in 1 2 3; do
    printf 'scanned page %s\n' "$n" >"$demo/in/invoice-$n.tif"
    printf '%%PDF-1.4 invoice %s\n' "$n" >"$demo/out/invoice-$n.pdf"
    printf 'Invoice %s: total 100.00\n' "$n" >"$demo/out/invoice-$n.txt"
done
"$bin/rs_simulator" --send "COMPLETE =Invoices 0 \
$(word "$demo/in/invoice-1.tif"),$(word secret-1),$(word "$demo/out/invoice-1.pdf"),$(word "$demo/out/invoice-1.txt") \
$(word "$demo/in/invoice-2.tif"),-,$(word "$demo/out/invoice-2.pdf"),$(word "$demo/out/invoice-2.txt")"
"$bin/rs_simulator" --send "COMPLETE $(word 'Сканы бухгалтерии') 0 \
$(word "$demo/in/invoice-3.tif"),$(word 'пароль'),$(word "$demo/out/invoice-3.pdf"),$(word "$demo/out/invoice-3.txt")"
wait_for 60 bash -c "'$bin/quorvane-client' stats | grep -q 'documents: *3'"

echo; echo "== quorvane-client stats"
client stats
echo; echo "== quorvane-client documents"
client documents
echo; echo "== quorvane-client fetch $demo/out/invoice-2.txt"
(cd "$demo" && client fetch "$demo/out/invoice-2.txt" fetched-invoice-2.txt && cat fetched-invoice-2.txt)

echo; echo "== a result file disappears; the register check notices"
rm "$demo/out/invoice-3.pdf"
client check run
client removals
client stats

echo; echo "== stop (as Ctrl+C would): queued documents are written first"
kill -INT "$agent"
wait "$agent"
"$bin/rs_simulator" --send SHUTDOWN >/dev/null || true
wait
trap - EXIT
echo "== the agent's log: $demo/appdata/Quorvane ABBYY Recognition Server/ABBYYRSQuorvaneAgentService.log"
tail -n 8 "$demo/appdata/Quorvane ABBYY Recognition Server/ABBYYRSQuorvaneAgentService.log"
