#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/ for a bounded time each.
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# Builds fuzz/ with clang-14 (AddressSanitizer, UndefinedBehaviorSanitizer and
# libFuzzer; needs the Debian packages clang-14 and libclang-rt-14-dev) in its
# own folder, build-fuzz/, then runs each target (all by default; a target is
# the name of a fuzz/<name>.cpp) for SECONDS seconds (default 60), starting
# from the committed seeds in fuzz/seeds/<name>/. The corpus a run grows is
# kept in build-fuzz/corpus/<name>/ for the next run; inputs that crash are
# written to build-fuzz/findings/<name>/. The targets' own standard error is
# closed (bad inputs make them warn on every run); libFuzzer's reports stay.
# Exits non-zero when any target found a crash. Not part of CI.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
shift || true
build_dir="$root/build-fuzz"

for tool in clang-14 clang++-14; do
  if ! command -v "$tool" > /dev/null; then
    echo "fuzz: $tool not found; install clang-14 and libclang-rt-14-dev" >&2
    exit 2
  fi
done

cmake --no-warn-unused-cli -S "$root/fuzz" -B "$build_dir" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 > /dev/null
cmake --build "$build_dir" --parallel 3

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for source in "$root"/fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
fi

status=0
for target in "${targets[@]}"; do
  corpus="$build_dir/corpus/$target"
  findings="$build_dir/findings/$target"
  mkdir -p "$corpus" "$findings"
  echo "fuzz: $target for $seconds s"
  if ! "$build_dir/fuzz_$target" -max_total_time="$seconds" -close_fd_mask=2 -print_final_stats=1 \
      -artifact_prefix="$findings/" "$corpus" "$root/fuzz/seeds/$target"; then
    echo "fuzz: $target found a crash; inputs are in $findings" >&2
    status=1
  fi
done
exit $status
