#!/usr/bin/env bash
# Configures and builds Velmora in build/ (or $VELMORA_BUILD_DIR).
# Extra arguments go to the CMake configure step. $VELMORA_JOBS caps the
# parallel compile jobs (default: one per core).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${VELMORA_BUILD_DIR:-$root/build}"
build_type="${VELMORA_BUILD_TYPE:-Release}"
# The compiler cache hashes compile lines with paths below the checkout made
# relative, so that another clone of the same commit on this machine reuses
# what this one compiled.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$root}"

cmake --no-warn-unused-cli -S "$root" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE="$build_type" \
  -DPython3_EXECUTABLE=/usr/bin/python3 \
  "$@"
cmake --build "$build_dir" --parallel "${VELMORA_JOBS:-$(nproc)}"
