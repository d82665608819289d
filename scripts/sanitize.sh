#!/usr/bin/env bash
# Builds with AddressSanitizer + UndefinedBehaviorSanitizer (or, with
# "thread" as the first argument, ThreadSanitizer) in its own build folder
# (build-address/ or build-thread/, or $VELMORA_BUILD_DIR) and runs the whole
# test suite under it. A second argument is a CTest name regex.
# $VELMORA_JOBS caps the compile jobs and the tests run at once (default 3:
# sanitizer builds are slow and large, and the machine may be shared).
# Prints build and test wall times at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-address}"
filter="${2:-}"
case "$kind" in
  address|thread) ;;
  *) echo "usage: $0 [address|thread] [ctest name regex]" >&2; exit 2 ;;
esac
build_dir="${VELMORA_BUILD_DIR:-$root/build-$kind}"
jobs="${VELMORA_JOBS:-3}"

"$root/scripts/setup.sh"

t0=$(date +%s)
VELMORA_BUILD_DIR="$build_dir" VELMORA_BUILD_TYPE=RelWithDebInfo VELMORA_JOBS="$jobs" \
  "$root/scripts/build.sh" -DVELMORA_SANITIZE="$kind" \
  -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCH=OFF -DVELMORA_BUILD_EXAMPLES=OFF -DVELMORA_BUILD_PYTHON=OFF
t1=$(date +%s)

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan-suppressions.txt}"
args=(--test-dir "$build_dir" --no-tests=error --output-on-failure --parallel "$jobs" --timeout 900)
if [ -n "$filter" ]; then args+=(-R "$filter"); fi
status=0
ctest "${args[@]}" || status=1
t2=$(date +%s)

echo "sanitizer: $kind"
echo "build wall time: $((t1 - t0)) s"
echo "test wall time:  $((t2 - t1)) s"
exit $status
