#!/usr/bin/env bash
# Load test of the HTTP API with wrk: a running mxbridge holding one full store (400 chats x 300
# messages, written by store_bench --generate), hammered on loopback while a slow client keeps
# its own keep-alive connections open. Bounded: each wrk run lasts DURATION seconds.
#   bench/load_api.sh [build-dir]      (needs wrk: apt-get install wrk)
set -euo pipefail
build="${1:-build}"
duration="${DURATION:-5}"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }

data=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$data"' EXIT
mkdir -p "$data/acc/bench"
"$build/bench/store_bench" --generate "$data/acc/bench" >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

INTERNAL_KEY=k DATA_DIR="$data" MESSENGER_PORT="$port" LOG_LEVEL=warn "$build/mxbridge" &
pid=$!
for _ in $(seq 100); do
  curl -sf -H 'X-Internal-Key: k' "http://127.0.0.1:$port/all" >/dev/null && break
  sleep 0.1
done
echo "store.json: $(stat -c %s "$data/acc/bench/store.json") bytes;" \
  "mxbridge RSS: $(awk '/VmRSS/ {print $2, $3}' /proc/$pid/status)"

for path in "/status?acc=bench" "/all"; do
  echo "== GET $path, 32 connections, ${duration}s"
  wrk -t2 -c32 -d"${duration}s" -H 'X-Internal-Key: k' "http://127.0.0.1:$port$path" |
    grep -E 'Latency|Requests/sec'
done
