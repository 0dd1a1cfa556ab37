#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer with ASan and UBSan) in build-fuzz/ and runs each
# over its seed corpus, then mutating it for MX_FUZZ_SECONDS (default 15) seconds, through
# CTest. A failing input is kept in build-fuzz/findings/.
#   scripts/fuzz.sh                   the short run CI makes
#   MX_FUZZ_SECONDS=120 scripts/fuzz.sh
# tests/fuzz/long_run.sh runs every target for at least a million executions.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
seconds="${MX_FUZZ_SECONDS:-15}"
CXX=clang++ CC=clang cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DMX_FUZZ=ON -DMX_BENCH=OFF -DMX_FUZZ_SECONDS="$seconds" >/dev/null
cmake --build build-fuzz -j "$(nproc)"
# Each target mutates on one core; half the cores leaves room for the sanitizers' own threads.
jobs=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
ctest --test-dir build-fuzz --output-on-failure -j "$jobs" --timeout 600
