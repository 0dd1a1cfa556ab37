#!/usr/bin/env bash
# Installs what the build needs, builds the service and runs it beside the sandbox platform
# (mxsandbox with its demo world) and an event sink that prints every event the service posts
# (lines starting with "event:"). Ctrl-C stops all three.
#   INTERNAL_KEY     API key (default: devkey)
#   MESSENGER_PORT   API port (default: 8013)
#   SANDBOX_PORT     sandbox port (default: 8015)
#   SINK_PORT        event sink port (default: 8016); EVENT_URL, when set, replaces the sink
#   MX_PLATFORM      "instagram" runs the service in Instagram mode, its accounts under
#                    data-instagram unless DATA_DIR says otherwise
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target mxbridge mxsandbox mxeventsink

export INTERNAL_KEY="${INTERNAL_KEY:-devkey}"
export MESSENGER_PORT="${MESSENGER_PORT:-8013}"
sandbox_port="${SANDBOX_PORT:-8015}"
export MX_SERVICE_URL="http://127.0.0.1:${sandbox_port}"
# One mode's accounts are not the other's: Instagram mode keeps its own data directory.
if [[ "${MX_PLATFORM:-}" == "instagram" ]]; then
  export DATA_DIR="${DATA_DIR:-data-instagram}"
fi

pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait "${pids[@]}" 2>/dev/null || true' EXIT
./build/mxsandbox --port "$sandbox_port" --seed demo &
pids+=($!)
if [[ -z "${EVENT_URL:-}" ]]; then
  sink_port="${SINK_PORT:-8016}"
  export EVENT_URL="http://127.0.0.1:${sink_port}/events"
  ./build/mxeventsink --port "$sink_port" | sed -u 's/^/event: /' &
  pids+=($!)
fi
./build/mxbridge
