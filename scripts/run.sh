#!/usr/bin/env bash
# Sets everything up, builds, and runs the main job.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF
build_dir="${VELMORA_BUILD_DIR:-$root/build}"
exec "$build_dir/examples/velmora_example_output" "$@"
