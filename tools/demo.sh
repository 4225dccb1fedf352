#!/usr/bin/env bash
# The agent end to end: installs what the Linux demo needs, builds the Linux
# agent, the recognition-server simulator and the client, starts the simulator
# and the agent in console mode on ports of their own, completes a few jobs
# with sample files it creates, shows the documents, a file and a register
# check through the client, stops everything in order, and prints how to start
# both again to explore with the client.
#
# Ports: the defaults (7461 for the simulator, 5985 for the agent; or
# DEMO_SIMULATOR_PORT and DEMO_AGENT_PORT) when nothing holds them, otherwise
# free ones the system picks, so the demo never talks to another agent or
# simulator.
# Everything it creates stays in build/demo (DEMO_DIR names another folder).
# AGENT_BIN names a folder of binaries already built: setup and build are
# then skipped.
set -euo pipefail
# Wine maps file names through the Unix locale: with none set (a fresh
# minimal machine), names outside ASCII cannot be made. C.UTF-8 is on every
# Debian machine; a UTF-8 locale already chosen is kept.
if [ "$(locale charmap 2>/dev/null)" != UTF-8 ]; then
    export LC_ALL=C.UTF-8
fi
cd "$(dirname "$0")/.."

if [ -n "${AGENT_BIN:-}" ]; then
    bin=$(cd "$AGENT_BIN" && pwd)
else
    bash tools/setup.sh --demo
    mkdir -p build
    build_log=$PWD/build/demo-build.log
    echo "== building the agent, the simulator and the client (log: $build_log)"
    if ! { cmake --preset linux -DBUILD_TESTING=OFF &&
        cmake --build --preset linux --target ABBYYRSQuorvaneAgentService rs_simulator \
            quorvane-client; } >"$build_log" 2>&1; then
        tail -n 30 "$build_log" >&2
        echo "demo: the build failed; $build_log has its whole output" >&2
        exit 1
    fi
    bin=$PWD/build/linux/bin
fi

demo=${DEMO_DIR:-$PWD/build/demo}
rm -rf "$demo"
mkdir -p "$demo/in" "$demo/out"
demo=$(cd "$demo" && pwd)
export QUORVANE_CONFIG_FILE=$demo/agent.conf
export QUORVANE_COMMON_APPDATA=$demo/appdata
log="$QUORVANE_COMMON_APPDATA/Quorvane ABBYY Recognition Server/ABBYYRSQuorvaneAgentService.log"

pids=()
cleanup() {
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

fail() {
    echo "demo: $*" >&2
    exit 1
}

# The port itself when nothing holds it on any address, else a free one.
pick_port() {
    python3 - "$1" <<'PY'
import socket, sys
port = int(sys.argv[1])
for candidate in (port, 0):
    with socket.socket() as s:
        try:
            s.bind(("", candidate))
        except OSError:
            continue
        print(s.getsockname()[1])
        break
PY
}

# wait_for SECONDS PID WHAT COMMAND...: until the command succeeds, while the
# process PID (the one that should answer) runs.
wait_for() {
    local deadline=$((SECONDS + $1)) pid=$2 what=$3
    shift 3
    until "$@" >/dev/null 2>&1; do
        if ! kill -0 "$pid" 2>/dev/null; then
            [ -f "$log" ] && tail -n 5 "$log" >&2
            fail "the $what stopped before it answered"
        fi
        if [ $SECONDS -ge $deadline ]; then fail "timed out waiting for the $what"; fi
        sleep 0.2
    done
}
word() { python3 -c 'import sys, urllib.parse; print("=" + urllib.parse.quote(sys.argv[1], safe="-_.~"))' "$1"; }

preferred_sim_port=${DEMO_SIMULATOR_PORT:-7461}
preferred_agent_port=${DEMO_AGENT_PORT:-5985}
sim_port=$(pick_port "$preferred_sim_port")
agent_port=$(pick_port "$preferred_agent_port")
if [ "$sim_port" != "$preferred_sim_port" ]; then
    echo "(port $preferred_sim_port is taken: the simulator uses $sim_port)"
fi
if [ "$agent_port" != "$preferred_agent_port" ]; then
    echo "(port $preferred_agent_port is taken: the agent uses $agent_port)"
fi
simulator() { "$bin/rs_simulator" --port "$sim_port" "$@"; }
client() { "$bin/quorvane-client" --port "$agent_port" --no-progress "$@"; }
cat >"$QUORVANE_CONFIG_FILE" <<EOF
LogLevel = dword:1
NetworkPort = dword:$agent_port
ABBYYRSServer = sz:"127.0.0.1:$sim_port"
EOF

echo "== the recognition-server simulator, with two workflows, on port $sim_port"
simulator --port-file "$demo/simulator.port" --workflow Invoices \
    --workflow "$(word 'Сканы бухгалтерии')" >"$demo/simulator.log" 2>&1 &
sim=$!
pids+=("$sim")
wait_for 30 "$sim" simulator test -s "$demo/simulator.port"
[ "$(cat "$demo/simulator.port")" = "$sim_port" ] || fail "the simulator is not on port $sim_port"

echo "== the agent in console mode, its access port $agent_port"
"$bin/ABBYYRSQuorvaneAgentService" -debug &
agent=$!
pids+=("$agent")
wait_for 60 "$agent" agent client stats

echo "== three documents finish recognition"
for n in 1 2 3; do
    printf 'scanned page %s\n' "$n" >"$demo/in/invoice-$n.tif"
    printf '%%PDF-1.4 invoice %s\n' "$n" >"$demo/out/invoice-$n.pdf"
    printf 'Invoice %s: total 100.00\n' "$n" >"$demo/out/invoice-$n.txt"
done
simulator --send "COMPLETE =Invoices 0 \
$(word "$demo/in/invoice-1.tif"),$(word secret-1),$(word "$demo/out/invoice-1.pdf"),$(word "$demo/out/invoice-1.txt") \
$(word "$demo/in/invoice-2.tif"),-,$(word "$demo/out/invoice-2.pdf"),$(word "$demo/out/invoice-2.txt")"
simulator --send "COMPLETE $(word 'Сканы бухгалтерии') 0 \
$(word "$demo/in/invoice-3.tif"),$(word 'пароль'),$(word "$demo/out/invoice-3.pdf"),$(word "$demo/out/invoice-3.txt")"
wait_for 60 "$agent" agent bash -c "$(printf '%q' "$bin/quorvane-client") --port $agent_port stats | grep -q 'documents: *3'"

echo; echo "== quorvane-client stats"
client stats
echo; echo "== quorvane-client documents"
client documents
echo; echo "== quorvane-client fetch $demo/out/invoice-2.txt"
(cd "$demo" && client fetch "$demo/out/invoice-2.txt" fetched-invoice-2.txt && cat fetched-invoice-2.txt)

echo; echo "== invoice-3.pdf, a result file of document 3, is deleted; a register check runs"
rm "$demo/out/invoice-3.pdf"
client check run
echo; echo "== quorvane-client removals"
client removals
echo; echo "== quorvane-client documents, after the check"
client documents
echo
echo "Document 3 has left the list: one of its result files, invoice-3.pdf, was"
echo "removed from the disk, so the check marked that result removed (with the"
echo "time) and deleted the document's source row. The search core learns of"
echo "it through the removals since its last visit, as listed above."

echo; echo "== stop (as Ctrl+C would): queued documents are written first"
kill -INT "$agent"
wait "$agent"
simulator --send SHUTDOWN >/dev/null || true
wait
trap - EXIT
echo "== the agent's log: $log"
tail -n 8 "$log"

q() { printf '%q' "$1"; }
cat <<EOF

== explore on your own
The register, the log and the settings stay in $demo. To start the simulator
and the agent again, and read the register with the client:

  $(q "$bin/rs_simulator") --port $sim_port --workflow Invoices &
  QUORVANE_CONFIG_FILE=$(q "$QUORVANE_CONFIG_FILE") QUORVANE_COMMON_APPDATA=$(q "$QUORVANE_COMMON_APPDATA") \\
      $(q "$bin/ABBYYRSQuorvaneAgentService") -debug &
  $(q "$bin/quorvane-client") --port $agent_port documents
  $(q "$bin/quorvane-client") --port $agent_port help

Complete another job (a source file and one result, names percent-encoded):
  $(q "$bin/rs_simulator") --port $sim_port --send 'COMPLETE =Invoices 0 =%2Ftmp%2Fa.tif,-,=%2Ftmp%2Fa.txt'

Stop the agent with Ctrl+C or kill -INT, the simulator with
  $(q "$bin/rs_simulator") --port $sim_port --send SHUTDOWN
EOF
