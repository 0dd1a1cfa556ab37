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
