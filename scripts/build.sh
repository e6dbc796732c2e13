#!/usr/bin/env bash
# Configures and builds one flavour of the project.
#   scripts/build.sh release   normal build (RelWithDebInfo) in build-release/
#   scripts/build.sh asan      AddressSanitizer + UndefinedBehaviorSanitizer in build-asan/
#   scripts/build.sh bench     benchmarks in build-bench/
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-release}
jobs=$(nproc)
launcher=()
if command -v ccache > /dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
case "$flavour" in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DBB_SANITIZE=ON) ;;
  bench)   args=(-DCMAKE_BUILD_TYPE=Release -DBB_BUILD_BENCH=ON -DBB_BUILD_TESTS=OFF) ;;
  *) echo "usage: $0 release|asan|bench" >&2; exit 2 ;;
esac
cmake -S . -B "build-$flavour" "${args[@]}" "${launcher[@]}" > /dev/null
cmake --build "build-$flavour" -j"$jobs"
