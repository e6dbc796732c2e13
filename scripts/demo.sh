#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job: `bbimg demo`.
#   scripts/demo.sh [DIR]    results go to DIR (default ./bbimg-demo)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh release
exec build-release/tools/bbimg/bbimg demo "$@"
