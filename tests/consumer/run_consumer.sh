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
if nm -DC --defined-only "$work/prefix/lib/libbitmapbuffer.so" |
    grep -E ' [TW] (TmpFile|ImageBlock|bbDiag|bbStore|bbImage|bbHandover|BitmapBuffer::Impl)::' ; then
  echo "internal symbols are exported" >&2
  exit 1
fi
test "$(readlink "$work/prefix/lib/libbitmapbuffer.so")" = "libbitmapbuffer.so.1"
# Every function a host may call stays exported (host_symbols.txt: the
# exported functions, demangled, one a line; a new export is added there).
nm -DC --defined-only "$work/prefix/lib/libbitmapbuffer.so" | sed -n 's/^[0-9a-f]* T //p' | sort -u > "$work/exported.txt"
missing=$(sort -u "$src_dir/host_symbols.txt" | comm -23 - "$work/exported.txt")
if [ -n "$missing" ]; then
  printf 'no longer exported:\n%s\n' "$missing" >&2
  exit 1
fi

# Each installed header compiles on its own, with nothing included before it.
while IFS= read -r header; do
  name=${header#"$work/prefix/include/"}
  if ! printf '#include <%s>\n' "$name" |
      c++ -std=c++17 -Wall -Wextra -Werror -fsyntax-only -x c++ -I"$work/prefix/include" - ; then
    echo "installed header $name does not compile on its own" >&2
    exit 1
  fi
done < <(find "$work/prefix/include" -name '*.h' | sort)
# The installed headers declare only what a host calls: no type or function
# of the library's inside (the band store, the image's row operations, the
# preview workers) is named in them, and no internal header is installed.
internal='TmpFile|ImageBlock|BitmapBufferInternals|BitmapPart|BAND_ROWS|LockRows|LockRowsForOverwrite'
internal+='|LockRowsConst|LockGrayRows|LockRGBRows|UnlockRows|UpdatePreview|WritePreviewFile|ReadRowsLocked'
if grep -rnwE "$internal" "$work/prefix/include" ; then
  echo "installed headers name internal types or functions" >&2
  exit 1
fi
if [ -e "$work/prefix/include/bitmapbuffer/detail" ]; then
  echo "an internal header folder is installed" >&2
  exit 1
fi
