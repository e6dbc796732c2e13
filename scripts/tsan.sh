#!/usr/bin/env bash
# ThreadSanitizer run of the tests that drive the parallel kernels (resize,
# rotations, flips, crop, up-scaling, conversions) and of the host-thread
# stress test.
#
#   scripts/tsan.sh            # build-tsan, all of the tests below
#   BUILD=dir scripts/tsan.sh  # another build directory
#
# libgomp is not instrumented for ThreadSanitizer, so this build uses clang
# with LLVM's own OpenMP runtime (libomp) and its Archer tool
# (libarcher.so, loaded through OMP_TOOL_LIBRARIES), which tells the
# sanitizer about OpenMP's barriers, critical sections and task joins. No
# suppression file is needed for the runtime; races inside libomp itself
# (not instrumented) are left out by ignore_noninstrumented_modules.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$here/build-tsan}
archer=${ARCHER:-/usr/lib/llvm-14/lib/libarcher.so}
[ -f "$archer" ] || { echo "libarcher.so not found (apt-get install libomp-14-dev)" >&2; exit 2; }

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBB_TSAN=ON
fi
tests=(test_geometry test_upscale test_convert test_stress test_image test_handover)
cmake --build "$build" -j8 --target "${tests[@]}"

export OMP_TOOL_LIBRARIES="$archer"
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1 history_size=4"
# A report makes the case fail; ctest names it.
ctest --test-dir "$build" -j"${JOBS:-6}" --timeout 900 \
  -R '^(Resize|Rotate|Flip|Crop|UpScale|Upscale|Convert|Modes/Stress|Lock|Store|Image|Handover)'
