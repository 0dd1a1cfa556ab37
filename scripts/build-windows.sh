#!/usr/bin/env bash
# Cross-builds the Windows x64 programs with mingw-w64 into build-win/ and copies them, stripped,
# to dist/windows/ (mxbridge.exe, and mxsandbox.exe and mxeventsink.exe for host developers).
#   scripts/build-windows.sh           build only
#   scripts/build-windows.sh --test    build, then run every test under wine64 with a fresh prefix
#   scripts/build-windows.sh --bench   build the in-process benchmarks too (build-win/bench/*.exe)
# The libraries are built once from Debian's source packages (scripts/windows/deps.sh) into a
# cache outside the work tree (MX_WIN_CACHE, default ~/.cache/mxbridge-win).
set -euo pipefail
cd "$(dirname "$0")/.."
run_tests=0
bench=OFF
case "${1:-}" in
  --test) run_tests=1 ;;
  --bench) bench=ON ;;
  "") ;;
  *) echo "unknown option $1" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh --windows

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
prefix=$(bash scripts/windows/deps.sh | tail -n 1)
# A new prefix (new library versions) voids what CMake found in an old one.
if [[ -f build-win/CMakeCache.txt ]] &&
  grep -o "$(dirname "$prefix")/prefix-[0-9a-f]*" build-win/CMakeCache.txt | grep -qvxF "$prefix"; then
  rm -rf build-win/CMakeCache.txt build-win/CMakeFiles
fi
# The toolchain file points pkg-config, OpenSSL and Boost at the prefix.
cmake -S . -B build-win -G Ninja -DCMAKE_BUILD_TYPE=Release -DMX_BENCH=$bench \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DMX_WIN_PREFIX="$prefix" >/dev/null
cmake --build build-win -j "$(nproc)"

mkdir -p dist/windows
for p in mxbridge mxsandbox mxeventsink; do
  x86_64-w64-mingw32-strip -o "dist/windows/$p.exe" "build-win/$p.exe"
done
echo "built: $(ls dist/windows/*.exe | tr '\n' ' ')" >&2

if ((run_tests)); then
  # Headless Wine with a prefix of its own, made fresh for every run; one persistent wine
  # server for the whole run, or every test process would pay for starting one.
  export WINEPREFIX="$PWD/build-win/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  # Wine's own background services start with the first program and would inherit ctest's
  # output pipe, which then never closes: start them here, away from it.
  /usr/lib/wine/wineserver64 -p </dev/null >/dev/null 2>&1
  trap '/usr/lib/wine/wineserver64 -k 2>/dev/null || true' EXIT
  /usr/lib/wine/wine64 wineboot --init </dev/null >/dev/null 2>&1
  /usr/lib/wine/wine64 cmd /c exit </dev/null >/dev/null 2>&1
  # A failed test runs once more: now and then Wine fails to start a test program at all (it
  # ends at once, without a line of output), which says nothing about the code under test.
  ctest --test-dir build-win --output-on-failure -j 2 --timeout 600 --repeat until-pass:2
fi
