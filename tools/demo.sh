#!/usr/bin/env bash
# Sets up the machine, builds the agent for Linux and runs it on its defaults
# in a demo folder of its own (build/demo): the configuration it creates, the
# usage text, and the log it writes.
set -euo pipefail
cd "$(dirname "$0")/.."

bash tools/setup.sh
cmake --preset linux >/dev/null
cmake --build --preset linux --target ABBYYRSQuorvaneAgentService

demo=$PWD/build/demo
rm -rf "$demo"
mkdir -p "$demo"
export QUORVANE_CONFIG_FILE=$demo/agent.conf
export QUORVANE_COMMON_APPDATA=$demo/appdata
agent=$PWD/build/linux/bin/ABBYYRSQuorvaneAgentService

echo "== usage text"
"$agent" -help
echo
echo "== first run in console mode"
"$agent" -debug
echo "LogLevel = dword:2" >>"$QUORVANE_CONFIG_FILE"
echo "== second run, with LogLevel 2: every line is written"
"$agent" -debug
"$agent" -install
echo
echo "== configuration ($QUORVANE_CONFIG_FILE)"
cat "$QUORVANE_CONFIG_FILE"
echo
echo "== log"
cat "$demo/appdata/Quorvane ABBYY Recognition Server/ABBYYRSQuorvaneAgentService.log"
