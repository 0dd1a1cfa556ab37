#!/usr/bin/env bash
# GET /status of the Linux mxbridge against the Windows mxbridge.exe under wine64 on the same
# machine, under wrk with 8 and 64 keep-alive connections, alternating the two (L W L W ...).
# Prints each run and the median throughput ratio Wine / Linux.
#   bench/status_wine_vs_linux.sh [build-dir] [windows-build-dir]
# Build both first: scripts/test.sh (or cmake) and scripts/build-windows.sh. Bounded: ROUNDS
# rounds (default 4) of DURATION seconds (default 5) per program and setting.
set -euo pipefail
build="${1:-build}"
winbuild="${2:-build-win}"
rounds="${ROUNDS:-4}"
duration="${DURATION:-5}"
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }
[[ -x /usr/lib/wine/wine64 ]] || { echo "wine64 is not installed" >&2; exit 2; }
source "$(dirname "$0")/wrk_common.sh"
export WINEPREFIX="${WINEPREFIX:-$PWD/$winbuild/wineprefix}" WINEDEBUG=-all
unset DISPLAY
mkdir -p "$WINEPREFIX"
/usr/lib/wine/wineserver64 -p </dev/null >/dev/null 2>&1 || true
/usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1  # makes the prefix on first use

data=$(mktemp -d)
mkdir -p "$data/linux/acc/bench" "$data/wine/acc/bench"
lport=$(freeport)
wport=$(freeport)
INTERNAL_KEY=k DATA_DIR="$data/linux" MESSENGER_PORT="$lport" LOG_LEVEL=warn "$build/mxbridge" &
lpid=$!
INTERNAL_KEY=k DATA_DIR="Z:$data/wine" MESSENGER_PORT="$wport" LOG_LEVEL=warn \
  /usr/lib/wine/wine64 "$winbuild/mxbridge.exe" </dev/null &
wpid=$!
trap 'kill $lpid $wpid 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$data"' EXIT
for _ in $(seq 300); do
  curl -sf -H 'X-Internal-Key: k' "http://127.0.0.1:$lport/status?acc=bench" >/dev/null &&
    curl -sf -H 'X-Internal-Key: k' "http://127.0.0.1:$wport/status?acc=bench" >/dev/null && break
  sleep 0.1
done

for conns in 8 64; do
  ratios=()
  for r in $(seq "$rounds"); do
    read -r lr lp < <(wrk_run "$conns" "http://127.0.0.1:$lport/status?acc=bench")
    read -r wr wp < <(wrk_run "$conns" "http://127.0.0.1:$wport/status?acc=bench")
    ratio=$(python3 -c "print(f'{$wr/$lr:.2f}')")
    ratios+=("$ratio")
    echo "c=$conns round $r: Linux ${lr} req/s p99 ${lp} ms | Wine ${wr} req/s p99 ${wp} ms | ratio $ratio"
  done
  echo "c=$conns median ratio: $(median "${ratios[@]}")"
done
