#!/usr/bin/env bash
# Latency and throughput of the chat read routes of a running mxbridge holding one full store
# (400 chats x 300/150 messages, 2,000 contacts, written by store_bench --generate), against
# GET /status of the same process as the reference. Each route is first checked to answer 200
# with a non-empty body, then loaded by wrk with one connection (per-request latency: median,
# p99) and with 8 connections (throughput). Prints mxbridge's resident memory after the load
# of the store and after the search runs.
#   bench/read_routes.sh [build-dir]      (needs wrk: apt-get install wrk)
# Bounded: each wrk run lasts DURATION seconds (default 5); 10 runs in all.
set -euo pipefail
build="${1:-build}"
duration="${DURATION:-5}"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }
source "$(dirname "$0")/wrk_common.sh"

data=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$data"
}
trap cleanup EXIT

mkdir -p "$data/acc/bench"
"$build/bench/store_bench" --generate "$data/acc/bench" >/dev/null
port=$(freeport)
base="http://127.0.0.1:$port"
INTERNAL_KEY=k DATA_DIR="$data" MESSENGER_PORT="$port" LOG_LEVEL=warn "$build/mxbridge" &
pid=$!

get() { curl -s --max-time 30 -H 'X-Internal-Key: k' "$base$1"; }
rss() { awk '/VmRSS/ {print $2, $3}' "/proc/$pid/status"; }
# mxbridge's CPU time so far (user + system), in clock ticks.
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)

# Ready once the account's chats are listed.
for _ in $(seq 150); do
  [ "$(get '/dialogs?acc=bench' | head -c 2 || true)" = '[{' ] && break
  sleep 0.2
done
echo "store.json: $(stat -c %s "$data/acc/bench/store.json") bytes; mxbridge RSS after load: $(rss)"

# A one-to-one chat of the store, by its key in the chat list.
key=$(get '/dialogs?acc=bench' | python3 -c '
import json, sys
print(next(d["id"] for d in json.load(sys.stdin) if d["cat"] == "personal"))')
enc_key=$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$key")

# "đi" is sent percent-encoded, as a browser would.
paths=(
  "/status?acc=bench"
  "/dialogs?acc=bench"
  "/messages?acc=bench&key=$enc_key&limit=40"
  "/contacts?acc=bench&q=ngu"
  "/contacts?acc=bench&q=an"
  "/search?acc=bench&q=an"
  "/search?acc=bench&q=%C4%91i"
  "/search?acc=bench&q=kh"
)

# A route is worth timing only when it answers 200 with a non-empty JSON array or object.
for path in "${paths[@]}"; do
  out=$(curl -s --max-time 30 -o "$data/body" -w '%{http_code}' -H 'X-Internal-Key: k' "$base$path")
  items=$(python3 -c '
import json, sys
v = json.load(open(sys.argv[1]))
print(len(v) if isinstance(v, (list, dict)) else 0)' "$data/body" 2>/dev/null || echo 0)
  if [ "$out" != 200 ] || [ "$items" = 0 ]; then
    echo "GET $path answered $out with $(head -c 200 "$data/body"); not timing it" >&2
    exit 1
  fi
  echo "checked GET $path: 200, $items items, $(stat -c %s "$data/body") bytes"
done

# wrk_stats THREADS CONNECTIONS URL: one wrk run; prints "requests/s median-ms p99-ms
# cpu-us-per-request", the last being mxbridge's own CPU time (all threads) over the requests
# answered: unlike the latencies, it does not grow when other work on the machine takes the cores.
wrk_stats() {
  local t0
  t0=$(ticks)
  wrk -t"$1" -c"$2" -d"${duration}s" --latency -H 'X-Internal-Key: k' "$3" | awk '
    function ms(v) {
      if (v ~ /us$/) { sub(/us$/, "", v); return v / 1000 }
      if (v ~ /ms$/) { sub(/ms$/, "", v); return v + 0 }
      if (v ~ /s$/) { sub(/s$/, "", v); return v * 1000 }
      return v + 0
    }
    /Requests\/sec/ {rps = $2}
    $1 == "50%" {p50 = ms($2)}
    $1 == "99%" {p99 = ms($2)}
    / requests in / {n = $1}
    END {printf "%s %.3f %.3f %s\n", rps, p50, p99, n}' | {
    read -r rps p50 p99 n
    echo "$rps $p50 $p99 $(python3 -c "print(f'{($(ticks) - $t0) * 1e6 / $hz / max($n, 1):.0f}')")"
  }
}

echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
fmt='%-42s %10s %9s %9s %9s %10s %9s %9s %9s\n'
printf "\n$fmt" "route (${duration}s per run; c1 = 1 connection)" \
  "c1 req/s" "c1 p50ms" "c1 p99ms" "c1 cpuus" "c8 req/s" "c8 p50ms" "c8 p99ms" "c8 cpuus"
for path in "${paths[@]}"; do
  read -r r1 m1 p1 c1 < <(wrk_stats 1 1 "$base$path")
  read -r r8 m8 p8 c8 < <(wrk_stats 2 8 "$base$path")
  printf "$fmt" "GET ${path/$enc_key/KEY}" "$r1" "$m1" "$p1" "$c1" "$r8" "$m8" "$p8" "$c8"
done
echo "(KEY = $key; cpuus = mxbridge CPU microseconds per request, all threads)"
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "mxbridge RSS after the search runs: $(rss)"
