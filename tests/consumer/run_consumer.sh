#!/usr/bin/env bash
# Installs the built project into a fresh prefix, then builds and runs a
# small host against it twice: through find_package and through pkg-config.
set -euo pipefail
build_dir=$1
src_dir=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" > "$work/install.log"
cmake -S "$src_dir/project" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$work/prefix" > "$work/configure.log"
cmake --build "$work/cmake-build" > "$work/build.log"
LD_LIBRARY_PATH="$work/prefix/lib" TMPDIR="$work" "$work/cmake-build/consumer"

export PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig"
# shellcheck disable=SC2046
c++ -std=c++17 "$src_dir/project/consumer.cpp" -o "$work/pc-consumer" $(pkg-config --cflags --libs bitmapbuffer)
LD_LIBRARY_PATH="$work/prefix/lib" TMPDIR="$work" "$work/pc-consumer"
# The installed library exports the public interface and nothing internal.
if nm -DC --defined-only "$work/prefix/lib/libbitmapbuffer.so" | grep -E ' T (TmpFile|ImageBlock|bbDiag|bbStore)::' ; then
  echo "internal symbols are exported" >&2
  exit 1
fi
test "$(readlink "$work/prefix/lib/libbitmapbuffer.so")" = "libbitmapbuffer.so.0"
