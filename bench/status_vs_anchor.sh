#!/usr/bin/env bash
# GET /status of a running mxbridge against a bare reference server answering a fixed JSON body
# after the same key check, under wrk with 8 and 64 keep-alive connections, alternating the two
# (A B A B ...). Prints each run and the median throughput ratio mxbridge / reference.
#   bench/status_vs_anchor.sh REFERENCE_BINARY [build-dir]
#   REFERENCE_BINARY is started as: REFERENCE_BINARY PORT KEY 2
# Bounded: ROUNDS rounds (default 4) of DURATION seconds (default 5) per server and setting.
set -euo pipefail
ref="${1:?usage: $0 REFERENCE_BINARY [build-dir]}"
build="${2:-build}"
rounds="${ROUNDS:-4}"
duration="${DURATION:-5}"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }
source "$(dirname "$0")/wrk_common.sh"
data=$(mktemp -d)
mkdir -p "$data/acc/bench"
mport=$(freeport)
rport=$(freeport)
INTERNAL_KEY=k DATA_DIR="$data" MESSENGER_PORT="$mport" LOG_LEVEL=warn "$build/mxbridge" &
mpid=$!
"$ref" "$rport" k 2 &
rpid=$!
trap 'kill $mpid $rpid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$data"' EXIT
wait_answering "http://127.0.0.1:$mport/status?acc=bench" "http://127.0.0.1:$rport/x"
alternate "" reference "http://127.0.0.1:$rport/x" mxbridge "http://127.0.0.1:$mport/status?acc=bench"
