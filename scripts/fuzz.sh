#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan), writes their seed
# corpus and runs every target side by side.
#
#   scripts/fuzz.sh [seconds per target, default 600] [targets...]
#
# Environment: BUILD (build directory, default build-fuzz), WORK (corpus,
# crashes and logs, default /tmp/bbfuzz-work), KEEP_GOING=1 to go on after
# a finding (libFuzzer's fork mode, one worker per target) so that one run
# collects every finding of the whole time. A crash, leak, time-out or
# sanitizer report stops that target and leaves the input in
# $WORK/artifacts/<target>-*; copy it to fuzz/regressions/<target>/ once the
# fault is fixed, and the regression test replays it from then on.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(band_load attach ini resample geometry imageio)
build=${BUILD:-$here/build-fuzz}
work=${WORK:-/tmp/bbfuzz-work}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DBB_BUILD_FUZZ=ON -DBB_BUILD_TOOLS=OFF -DBB_BUILD_TESTS=OFF -DBB_BUILD_BENCH=ON
fi
cmake --build "$build" -j8 --target fuzz_seeds $(printf 'fuzz_%s ' "${targets[@]}")

mkdir -p "$work/artifacts" "$work/logs" "$work/tmp"
rm -rf "$work/seeds"
# Reports may ask for huge blocks on purpose (a description claiming
# gigabyte rows): the library must get null back and report, as it would
# without the sanitizer.
export ASAN_OPTIONS=allocator_may_return_null=1:detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TMP="$work/tmp"
unset TMPDIR
"$build/fuzz/fuzz_seeds" "$work/seeds" 2>/dev/null

pids=()
for t in "${targets[@]}"; do
  mkdir -p "$work/corpus/$t"
  # Regressions join the corpus so every run starts from the known faults.
  extra=()
  [ -d "$here/fuzz/regressions/$t" ] && extra=("$here/fuzz/regressions/$t")
  mode=()
  [ "${KEEP_GOING:-0}" = 1 ] && mode=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1)
  "$build/fuzz/fuzz_$t" "${mode[@]}" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
    -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$work/artifacts/$t-" \
    "$work/corpus/$t" "$work/seeds/$t" "${extra[@]}" >"$work/logs/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz_${targets[$i]}: FAILED, see $work/logs/${targets[$i]}.log and $work/artifacts" >&2
    status=1
  fi
done
for t in "${targets[@]}"; do
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$work/logs/$t.log" | grep -o '[0-9]*$' || true)
  # Fork mode prints "#<executions>: cov: ..." lines instead of final stats.
  [ -n "$runs" ] || runs=$(grep -o '^#[0-9]*:' "$work/logs/$t.log" | tail -1 | tr -d '#:' || true)
  secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$work/logs/$t.log" | grep -o 'in [0-9]*' | grep -o '[0-9]*' || true)
  [ -n "$secs" ] || secs=$(grep -o 'time: [0-9]*s' "$work/logs/$t.log" | tail -1 | grep -o '[0-9]*' || true)
  cov=$(grep -o 'cov: [0-9]*' "$work/logs/$t.log" | tail -1 || true)
  found=$(ls "$work/artifacts" | grep -c "^$t-" || true)
  echo "fuzz_$t: ${runs:-?} executions in ${secs:-?} s, $cov, corpus $(ls "$work/corpus/$t" | wc -l) inputs, $found findings"
done
rm -rf "$work/tmp"/bbfuzz_*
exit $status
