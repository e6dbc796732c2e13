#!/usr/bin/env bash
# ThreadSanitizer run of the tests that drive the parallel kernels (resize,
# rotations, flips, crop, the antialiased resize, up-scaling, conversions) and
# of the host-thread stress test.
#
#   scripts/tsan.sh            # build-tsan, all of the tests below
#   BUILD=dir scripts/tsan.sh  # another build directory
#
# libgomp is not instrumented for ThreadSanitizer, so this build uses clang
# with LLVM's own OpenMP runtime (libomp) and its Archer tool
# (libarcher.so, loaded through OMP_TOOL_LIBRARIES), which tells the
# sanitizer about OpenMP's barriers, critical sections and task joins. No
# suppression file is needed for the runtime; races inside libomp itself
# (not instrumented, reached through the pthread interceptors, such as its
# lazy set-up of the lock of a named critical section) are suppressed by
# scripts/tsan.supp, which names libomp and nothing else.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build-tsan}
archer=${ARCHER:-/usr/lib/llvm-14/lib/libarcher.so}
[ -f "$archer" ] || { echo "libarcher.so not found (apt-get install libomp-14-dev)" >&2; exit 2; }

# Configured every time (cheap with a cache), so an old build folder also
# gets the targets added since it was made.
cmake -S "$here" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBB_TSAN=ON >/dev/null
tests=(test_geometry test_reduce test_upscale test_convert test_stress test_image test_handover)
cmake --build "$build" -j8 --target "${tests[@]}"

export OMP_TOOL_LIBRARIES="$archer"
# The suppression file names libomp only; the reports go to files so that
# tests which capture standard error cannot swallow them.
logs=${LOGS:-/tmp/bbtsan-logs}
rm -rf "$logs" && mkdir -p "$logs"
# die_after_fork=0: a few cases fork a child that starts threads of its own
# (the child of a multi-threaded parent is not checked as closely).
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 die_after_fork=0 suppressions=$here/scripts/tsan.supp log_path=$logs/report"
# Every case of those binaries, each in its own process as ctest runs them.
suites=$(for t in "${tests[@]}"; do "$build/tests/$t" --gtest_list_tests | grep -v '^ ' | grep -v '^Running'; done |
  sed 's/\..*//' | sort -u | paste -sd'|')
# The .nosimd runs repeat the same threading with the plain loops; one case
# compares a 6,000-row resize with one and many threads: under the
# sanitizer it takes longer than ctest's limit, and the stress test drives
# the same kernel from many threads at once.
status=0
ctest --test-dir "$build" -j"${JOBS:-6}" --timeout 900 -R "^($suites)\." \
  -E 'BilinearOnAnImageOfManyRowsIsTheSameWithOneOrManyThreads|\.nosimd$' || status=1
if ls "$logs"/report* >/dev/null 2>&1; then
  echo "ThreadSanitizer reports:" >&2
  grep -h -A3 'WARNING: ThreadSanitizer' "$logs"/report* >&2
  status=1
fi
exit $status
