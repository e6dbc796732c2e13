#!/usr/bin/env bash
# Installs the benchmark peers too, builds the benchmarks and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --bench
bash scripts/build.sh bench
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $b"
  "$b" --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
done
