#!/usr/bin/env bash
# Cross-builds the Windows x64 programs with mingw-w64 into build-win/ and copies them, stripped,
# to dist/windows/ (mxbridge.exe, and mxsandbox.exe and mxeventsink.exe for host developers).
#   scripts/build-windows.sh           build only
#   scripts/build-windows.sh --test    build, then run every test under wine64 with a fresh prefix
# The libraries are built once from Debian's source packages (scripts/windows/deps.sh) into a
# cache outside the work tree (MX_WIN_CACHE, default ~/.cache/mxbridge-win).
set -euo pipefail
cd "$(dirname "$0")/.."
run_tests=0
case "${1:-}" in
  --test) run_tests=1 ;;
  "") ;;
  *) echo "unknown option $1" >&2; exit 2 ;;
esac
bash scripts/install-deps.sh --windows

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
prefix=$(bash scripts/windows/deps.sh | tail -n 1)
# pkg-config must see only the Windows libraries, never the machine's own.
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig:$prefix/share/pkgconfig:/usr/x86_64-w64-mingw32/lib/pkgconfig"
mingw_lib=/usr/x86_64-w64-mingw32
cmake -S . -B build-win -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DMX_WIN_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMX_BENCH=OFF \
  -DOPENSSL_USE_STATIC_LIBS=TRUE -DOPENSSL_ROOT_DIR="$prefix" \
  -DBoost_INCLUDE_DIR="$prefix/boost-include" \
  -DZLIB_LIBRARY="$mingw_lib/lib/libz.a" -DZLIB_INCLUDE_DIR="$mingw_lib/include" >/dev/null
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
  rm -rf "$WINEPREFIX"
  /usr/lib/wine/wine64 wineboot --init >/dev/null 2>&1
  /usr/lib/wine/wineserver64 -p
  trap '/usr/lib/wine/wineserver64 -k 2>/dev/null || true' EXIT
  ctest --test-dir build-win --output-on-failure -j 2 --timeout 600
fi
