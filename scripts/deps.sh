#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and bbimg need, only
# when they are missing. Runs as root on a fresh Debian 12 machine, or with
# sudo as another user; does nothing when everything is already there.
#   scripts/deps.sh          build, tests, bbimg
#   scripts/deps.sh --bench  also the benchmark-only peers (OpenCV, ImageMagick, libvips)
set -euo pipefail

PACKAGES=(
  build-essential cmake pkg-config ccache git
  liblz4-dev libjpeg62-turbo-dev libpng-dev libtiff-dev libwebp-dev libboost-dev liblog4cplus-dev liblua5.2-dev libcli11-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev libomp-14-dev
  imagemagick   # the TIFF end-to-end tests compare with its reading and writing
)
BENCH_PACKAGES=(libopencv-dev libmagick++-dev libvips-tools python3-skimage time)

if [[ "${1:-}" == "--bench" ]]; then
  PACKAGES+=("${BENCH_PACKAGES[@]}")
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "deps: everything is installed"
  exit 0
fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  SUDO="sudo"
fi
echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
