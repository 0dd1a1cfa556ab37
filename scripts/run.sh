#!/usr/bin/env bash
# Installs what the build needs, builds the service and runs it beside the sandbox platform
# (mxsandbox with its demo world). Ctrl-C stops both.
#   INTERNAL_KEY     API key (default: devkey)
#   MESSENGER_PORT   API port (default: 8013)
#   SANDBOX_PORT     sandbox port (default: 8015)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target mxbridge mxsandbox

export INTERNAL_KEY="${INTERNAL_KEY:-devkey}"
export MESSENGER_PORT="${MESSENGER_PORT:-8013}"
sandbox_port="${SANDBOX_PORT:-8015}"
export MX_SERVICE_URL="http://127.0.0.1:${sandbox_port}"

./build/mxsandbox --port "$sandbox_port" --seed demo &
sandbox=$!
trap 'kill "$sandbox" 2>/dev/null; wait "$sandbox" 2>/dev/null || true' EXIT
./build/mxbridge
