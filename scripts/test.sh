#!/usr/bin/env bash
# Installs what the build needs, builds everything and runs every test with CTest.
#   scripts/test.sh                 g++ build in build/
#   scripts/test.sh --clang-asan    clang build in build-asan/ with AddressSanitizer+UBSan and
#                                   thread-safety warnings as errors
#   scripts/test.sh --clang-tsan    clang build in build-tsan/ with ThreadSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

# Paths relative to the checkout in ccache's keys, so another clone of the same tree reuses the
# cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

dir=build
args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DMX_BENCH=ON)
env_cxx=()
case "${1:-}" in
  --clang-asan)
    dir=build-asan
    args=(-DCMAKE_BUILD_TYPE=Debug -DMX_ASAN=ON -DMX_WERROR=ON -DMX_BENCH=OFF)
    env_cxx=(CXX=clang++ CC=clang) ;;
  --clang-tsan)
    dir=build-tsan
    args=(-DCMAKE_BUILD_TYPE=Debug -DMX_TSAN=ON -DMX_WERROR=ON -DMX_BENCH=OFF)
    env_cxx=(CXX=clang++ CC=clang) ;;
  "") ;;
  *) echo "unknown option $1" >&2; exit 2 ;;
esac

env "${env_cxx[@]}" cmake -S . -B "$dir" -G Ninja "${args[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
ctest --test-dir "$dir" --output-on-failure -j 2 --timeout 600
