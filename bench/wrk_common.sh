# Shared by the wrk scripts (sourced, not run).

# A free loopback port.
freeport() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# wrk_run CONNECTIONS URL: one wrk run of DURATION seconds with the internal key; prints
# "requests/s p99-ms".
wrk_run() {
  wrk -t1 -c"$1" -d"${duration}s" --latency -H 'X-Internal-Key: k' "$2" | awk '
    /Requests\/sec/ {rps = $2}
    $1 == "99%" {v = $2; if (v ~ /us$/) {sub(/us/, "", v); v /= 1000} else if (v ~ /ms$/) {sub(/ms/, "", v)} else if (v ~ /s$/) {sub(/s/, "", v); v *= 1000}; p99 = v}
    END {printf "%s %.2f\n", rps, p99}'
}

# The median of the numbers given as arguments.
median() { printf '%s\n' "$@" | python3 -c 'import sys,statistics; print(statistics.median(float(x) for x in sys.stdin))'; }

# wait_answering URL...: up to WAIT_TRIES (100) tries 0.1 s apart until every URL answers.
wait_answering() {
  local url ok
  for _ in $(seq "${WAIT_TRIES:-100}"); do
    ok=1
    for url in "$@"; do
      curl -sf -H 'X-Internal-Key: k' "$url" >/dev/null || { ok=0; break; }
    done
    ((ok)) && return 0
    sleep 0.1
  done
  return 1
}

# alternate PREFIX LABEL_A URL_A LABEL_B URL_B: $rounds rounds of wrk on A, then on B, with 8
# and with 64 connections; prints each round and the median throughput ratio B / A.
alternate() {
  local prefix=$1 conns r ar ap br bp ratio ratios
  for conns in 8 64; do
    ratios=()
    for r in $(seq "$rounds"); do
      read -r ar ap < <(wrk_run "$conns" "$3")
      read -r br bp < <(wrk_run "$conns" "$5")
      ratio=$(python3 -c "print(f'{$br/$ar:.2f}')")
      ratios+=("$ratio")
      echo "${prefix}c=$conns round $r: $2 ${ar} req/s p99 ${ap} ms | $4 ${br} req/s p99 ${bp} ms | ratio $ratio"
    done
    echo "${prefix}c=$conns median ratio: $(median "${ratios[@]}")"
  done
}
