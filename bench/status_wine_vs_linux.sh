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
WAIT_TRIES=300 wait_answering "http://127.0.0.1:$lport/status?acc=bench" \
  "http://127.0.0.1:$wport/status?acc=bench"
alternate "" Linux "http://127.0.0.1:$lport/status?acc=bench" \
  Wine "http://127.0.0.1:$wport/status?acc=bench"
