#!/usr/bin/env bash
# Builds with AddressSanitizer + UndefinedBehaviorSanitizer (or, with
# "thread" as the first argument, ThreadSanitizer) in its own build folder and
# runs the test suite under it. A second argument is a CTest name regex.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-address}"
filter="${2:-}"
build_dir="$root/build-$kind"

"$root/scripts/setup.sh"
VELMORA_BUILD_DIR="$build_dir" VELMORA_BUILD_TYPE=RelWithDebInfo \
  "$root/scripts/build.sh" -DVELMORA_SANITIZE="$kind" -DVELMORA_BUILD_BENCH=OFF -DVELMORA_BUILD_EXAMPLES=OFF

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan-suppressions.txt}"
args=(--test-dir "$build_dir" --output-on-failure --parallel "$(nproc)" --timeout 900)
if [ -n "$filter" ]; then args+=(-R "$filter"); fi
ctest "${args[@]}"
