#!/usr/bin/env bash
# The cost of paging back over a long absence: the demo account is paused, N messages (default
# 300) are delivered to one chat, and the account is resumed. Each round prints the older pages
# the service asked for and the time from the resume to the last of the N "message" events.
#   bench/catchup_gap.sh [build-dir]        N=300 ROUNDS=3
set -euo pipefail
build="${1:-build}"
n="${N:-300}"
rounds="${ROUNDS:-3}"
here="$(dirname "$0")"
source "$here/wrk_common.sh"
data=$(mktemp -d)
sport=$(freeport)
kport=$(freeport)
mport=$(freeport)
"$build/mxsandbox" --port "$sport" --seed demo 2>/dev/null &
spid=$!
python3 "$here/count_sink.py" "$kport" 2>/dev/null &
kpid=$!
INTERNAL_KEY=k DATA_DIR="$data" MESSENGER_PORT="$mport" LOG_LEVEL=warn \
  MX_SERVICE_URL="http://127.0.0.1:$sport" EVENT_URL="http://127.0.0.1:$kport/events" \
  "$build/mxbridge" 2>/dev/null &
mpid=$!
trap 'kill $mpid $spid $kpid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$data"' EXIT
wait_answering "http://127.0.0.1:$mport/all" "http://127.0.0.1:$sport/control/health" \
  "http://127.0.0.1:$kport/count"

api() { curl -sf -H 'X-Internal-Key: k' "$@"; }
messages() { curl -sf "http://127.0.0.1:$kport/count" | python3 -c 'import json,sys; print(json.load(sys.stdin).get("message",0))'; }
# Older pages asked for so far: fetches with a reference message.
older_pages() {
  curl -sf "http://127.0.0.1:$sport/control/tasks?user=100001" | python3 -c '
import json, sys
print(sum(1 for t in json.load(sys.stdin)
          if t.get("type") == "fetch_messages" and t.get("reference_message_id")))'
}
state() { api "http://127.0.0.1:$mport/status?acc=demo" | python3 -c 'import json,sys; print(json.load(sys.stdin)["state"])'; }
wait_connected() {
  for _ in $(seq 300); do [[ "$(state)" == connected ]] && return 0; sleep 0.1; done
  echo "not connected" >&2
  return 1
}

api -d '{"cookies":"c_user=100001; xs=demo-xs-100001; datr=demo-datr-sandbox"}' \
  "http://127.0.0.1:$mport/login?acc=demo" >/dev/null
wait_connected
for r in $(seq "$rounds"); do
  api -X POST "http://127.0.0.1:$mport/pause?acc=demo" >/dev/null
  for i in $(seq "$n"); do
    curl -sf -d "{\"thread\":100002,\"from\":100002,\"text\":\"vắng $r-$i\"}" \
      "http://127.0.0.1:$sport/control/messages" >/dev/null
  done
  base=$(messages)
  pages=$(older_pages)
  t0=$(date +%s.%N)
  api -X POST "http://127.0.0.1:$mport/resume?acc=demo" >/dev/null
  while (($(messages) < base + n)); do sleep 0.02; done
  t1=$(date +%s.%N)
  sleep 0.5
  echo "round $r: $n missed, $(($(messages) - base)) announced, $(($(older_pages) - pages)) older pages," \
    "$(python3 -c "print(f'{$t1 - $t0:.2f}')") s from resume to the last event"
  wait_connected
done
