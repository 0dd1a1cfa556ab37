#!/usr/bin/env bash
# Runs every fuzz target for at least RUNS executions (default 1,000,000), several at a time,
# starting from its seeds and whatever earlier runs found (build-fuzz/corpus/<name>), and prints
# per target its executions, coverage, corpus size, time and findings. A finding is written to
# build-fuzz/findings/ and makes the script exit non-zero: fix it and add the input to the seeds.
#   tests/fuzz/long_run.sh              every target
#   RUNS=5000000 tests/fuzz/long_run.sh store_json api_request
set -euo pipefail
cd "$(dirname "$0")/../.."
runs="${RUNS:-1000000}"
MX_FUZZ_SECONDS=1 bash scripts/fuzz.sh >/dev/null  # builds, and checks every seed
out=build-fuzz/long-run
mkdir -p "$out" build-fuzz/findings
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in build-fuzz/fuzz/fuzz_*; do targets+=("${t##*/fuzz_}"); done
fi
export ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_one() {
  local t=$1 runs=$2 out=$3
  local start=$SECONDS
  mkdir -p "build-fuzz/corpus/$t"
  build-fuzz/fuzz/"fuzz_$t" -runs="$runs" -timeout=10 -rss_limit_mb=2560 -print_final_stats=1 \
    -artifact_prefix="build-fuzz/findings/$t-" "build-fuzz/corpus/$t" "tests/fuzz/corpus/$t" \
    >"$out/$t.log" 2>&1 || true
  echo "$((SECONDS - start))" >"$out/$t.seconds"
}
export -f run_one
jobs=$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))
printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c "run_one {} $runs $out"
status=0
printf '%-16s %12s %8s %8s %8s %8s\n' target executions cov corpus seconds findings
for t in "${targets[@]}"; do
  log="$out/$t.log"
  execs=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)
  done_line=$(grep 'DONE\|INITED' "$log" | tail -1)
  cov=$(sed -n 's/.*cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.*corp: \([0-9]*\).*/\1/p' <<<"$done_line")
  found=$(ls build-fuzz/findings/ | grep -c "^$t-" || true)
  printf '%-16s %12s %8s %8s %8s %8s\n' "$t" "${execs:-0}" "${cov:-?}" "${corp:-?}" \
    "$(cat "$out/$t.seconds")" "$found"
  if [ "$found" != 0 ] || grep -q 'ERROR: libFuzzer\|SUMMARY: ' "$log"; then status=1; fi
done
exit $status
