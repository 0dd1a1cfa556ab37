#!/usr/bin/env bash
# GET /status of mxbridge while accounts are connected to mxsandbox and live messages flow,
# against a bare reference server answering a fixed JSON body, under wrk with 8 and 64
# keep-alive connections (A B A B ...). Then the same /status while logins hang in a slow
# platform call (a `slow` inbox fault), against the same without them.
#   bench/status_live_vs_anchor.sh REFERENCE_BINARY [build-dir]
#   REFERENCE_BINARY is started as: REFERENCE_BINARY PORT KEY 2
# Bounded: ROUNDS (2) rounds of DURATION (5) seconds per server and setting, LIVE_ACCOUNTS (5)
# accounts receiving messages, HANGING (8) hanging logins, each hang HANG_MS long (at least
# long enough for its wrk runs). Everything started here is stopped on exit.
set -euo pipefail
ref="${1:?usage: $0 REFERENCE_BINARY [build-dir]}"
build="${2:-build}"
rounds="${ROUNDS:-2}"
duration="${DURATION:-5}"
live="${LIVE_ACCOUNTS:-5}"
hanging="${HANGING:-8}"
hang_ms="${HANG_MS:-$(((4 * duration + 15) * 1000))}"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }
source "$(dirname "$0")/wrk_common.sh"

tmp=$(mktemp -d)
pids=()
stop() {  # SIGTERM, a few seconds' grace, then SIGKILL
  kill "$@" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$@" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$@" 2>/dev/null || true
}
cleanup() {
  [ ${#pids[@]} -gt 0 ] && stop "${pids[@]}"
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

sport=$(freeport) mport=$(freeport) rport=$(freeport) eport=$(freeport)
"$build/mxsandbox" --port "$sport" --seed none 2>"$tmp/sandbox.log" &
pids+=($!)
python3 "$(dirname "$0")/count_sink.py" "$eport" &
pids+=($!)
"$ref" "$rport" k 2 &
pids+=($!)
mkdir -p "$tmp/data"
INTERNAL_KEY=k DATA_DIR="$tmp/data" MESSENGER_PORT="$mport" LOG_LEVEL="${LOG_LEVEL:-warn}" \
  EVENT_URL="http://127.0.0.1:$eport/events" MX_SERVICE_URL="http://127.0.0.1:$sport" \
  "$build/mxbridge" 2>"$tmp/bridge.log" &
mpid=$!
pids+=($mpid)

# waitfor SECONDS COMMAND...: polls every 0.1 s.
waitfor() {
  local n=$(($1 * 10)); shift
  for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
waitfor 10 curl -sf "http://127.0.0.1:$sport/control/health"
waitfor 10 curl -sf "http://127.0.0.1:$eport/count"
waitfor 10 curl -sf -H 'X-Internal-Key: k' "http://127.0.0.1:$mport/status"
waitfor 10 curl -sf -H 'X-Internal-Key: k' "http://127.0.0.1:$rport/x"

ctl() { curl -sf -X POST -H 'Content-Type: application/json' -d "$2" "http://127.0.0.1:$sport/control/$1"; }
# field NAME: a number or string field of the one-line JSON object on standard input.
field() { sed -E -n "s/.*\"$1\":(\"([^\"]*)\"|([0-9]+)).*/\2\3/p"; }
sinkcount() { curl -sf "http://127.0.0.1:$eport/count" | python3 -c 'import sys, json; print(json.load(sys.stdin).get(sys.argv[1], 0))' "$1"; }
threads() { awk '/^Threads:/ {print $2}' "/proc/$mpid/status"; }

# new_user NAME: a sandbox user who can log in; sets uid and cookies.
new_user() {
  local u
  u=$(ctl users "{\"name\":\"$1\"}")
  uid=$(field id <<<"$u")
  cookies=$(field cookies <<<"$u")
}
login() {  # login ACC COOKIES [curl options...]
  local acc=$1 c=$2; shift 2
  curl -s "$@" -H 'X-Internal-Key: k' -d "{\"cookies\":\"$c\"}" \
    "http://127.0.0.1:$mport/login?acc=$acc"
}
connected() { curl -sf -H 'X-Internal-Key: k' "http://127.0.0.1:$mport/status?acc=$1" | grep -q '"state":"connected"'; }

# Accounts with a one-to-one thread each, logged in and connected.
threads_of=() peers_of=()
for i in $(seq 0 $((live - 1))); do
  new_user "Người Thử $i"
  peer=$(ctl users "{\"name\":\"Bạn $i\",\"login\":false}" | field id)
  ctl contacts "{\"user\":$uid,\"contact\":$peer}" >/dev/null
  threads_of+=("$(ctl threads "{\"type\":1,\"participants\":[$uid,$peer]}" | field key)")
  peers_of+=("$peer")
  login "live$i" "$cookies" -o /dev/null
done
for i in $(seq 0 $((live - 1))); do
  waitfor 20 connected "live$i" || { echo "account live$i did not connect" >&2; exit 1; }
done
echo "$live accounts connected; mxbridge: $(threads) threads"

# Live traffic for the rest of the run: BURST (5) messages to each account in turn, as fast as
# curl goes.
(
  n=0
  while :; do
    for i in "${!threads_of[@]}"; do
      ctl messages/burst \
        "{\"thread\":${threads_of[$i]},\"from\":${peers_of[$i]},\"count\":${BURST:-5},\"text\":\"tin $n\"}" \
        >/dev/null || true
      n=$((n + 1))
    done
  done
) &
pids+=($!)

# cpu_ticks: "TID NAME TICKS" for each mxbridge thread (user + system clock ticks).
cpu_ticks() {
  local f
  for f in /proc/"$mpid"/task/*/stat; do
    awk '{sub(/^[^(]*\(/, ""); name = $0; sub(/\).*/, "", name); gsub(/ /, "_", name); sub(/^.*\) /, "");
          print FILENAME, name, $12 + $13}' "$f" 2>/dev/null | sed -E 's|/proc/[0-9]+/task/([0-9]+)/stat|\1|'
  done
}
# What the traffic alone costs mxbridge, before any wrk run: CPU share per thread over DURATION.
cpu_ticks >"$tmp/cpu0"
m0=$(sinkcount message)
sleep "$duration"
cpu_ticks >"$tmp/cpu1"
echo "traffic alone for ${duration}s: $(($(sinkcount message) - m0)) message events; mxbridge CPU by thread:"
LC_ALL=C join <(LC_ALL=C sort "$tmp/cpu0") <(LC_ALL=C sort "$tmp/cpu1") | awk -v hz="$(getconf CLK_TCK)" -v d="$duration" '
  {pct = ($5 - $3) * 100 / hz / d; total += pct; if (pct >= 0.5) printf "  thread %s (%s): %.1f%%\n", $1, $2, pct}
  END {printf "  all threads: %.1f%% of one core\n", total}'

status="http://127.0.0.1:$mport/status?acc=live0"
m0=$(sinkcount message) t0=$(date +%s.%N)
alternate "live " reference "http://127.0.0.1:$rport/x" mxbridge "$status"
m1=$(sinkcount message) t1=$(date +%s.%N)
echo "message events delivered meanwhile: $((m1 - m0)) ($(python3 -c "print(f'{($m1-$m0)/($t1-$t0):.0f}')")/s)"

# compare LABEL: one reference run and one mxbridge run at 8 and at 64 connections.
compare() {
  local conns rr rp mr mp
  for conns in 8 64; do
    read -r rr rp < <(wrk_run "$conns" "http://127.0.0.1:$rport/x")
    read -r mr mp < <(wrk_run "$conns" "$status")
    echo "$1 c=$conns: reference ${rr} req/s p99 ${rp} ms | mxbridge ${mr} req/s p99 ${mp} ms | ratio $(python3 -c "print(f'{$mr/$rr:.2f}')")"
  done
}

# /status without and with logins stuck in a slow inbox call (the traffic goes on).
compare "no hanging login"
hang_users=()
for i in $(seq 0 $((hanging - 1))); do
  new_user "Người Chờ $i"
  hang_users+=("$cookies")
  ctl faults "{\"op\":\"inbox\",\"kind\":\"slow\",\"delay_ms\":$hang_ms,\"user\":$uid}" >/dev/null
done
logins=()
for i in "${!hang_users[@]}"; do
  login "hang$i" "${hang_users[$i]}" --max-time $((hang_ms / 1000 + 10)) -o "$tmp/hang$i.answer" \
    -w '%{http_code}' >"$tmp/hang$i.status" &
  logins+=($!)
  pids+=($!)
done
sleep 1
alive() { local n=0 p; for p in "${logins[@]}"; do kill -0 "$p" 2>/dev/null && n=$((n + 1)); done; echo $n; }
echo "$(alive) of $hanging logins hanging; mxbridge: $(threads) threads"
compare "$hanging hanging logins"
echo "$(alive) of $hanging logins still hanging after the runs"
for i in $(seq 0 $((hanging - 1))); do
  if ! kill -0 "${logins[$i]}" 2>/dev/null; then
    echo "  login hang$i ended early: $(cat "$tmp/hang$i.status") $(cat "$tmp/hang$i.answer")"
    grep "acc=hang$i " "$tmp/bridge.log" | head -5 | sed 's/^/    /' || true
  fi
done
curl -sf -X DELETE "http://127.0.0.1:$sport/control/faults" >/dev/null || true
