#!/usr/bin/env bash
# Runs the libFuzzer targets of fuzz/ for a bounded time each.
#
#   scripts/fuzz.sh [--build-dir DIR] [--jobs N] [SECONDS] [TARGET...]
#
# Builds fuzz/ with clang-14 (AddressSanitizer, UndefinedBehaviorSanitizer and
# libFuzzer; needs the Debian packages clang-14 and libclang-rt-14-dev) in the
# build folder DIR (default: build-fuzz/ of the checkout; any folder will do,
# also one outside the checkout, which stays untouched then), then runs each
# target (all by default; a target is the name of a fuzz/<name>.cpp) for
# SECONDS seconds (default 60), up to N targets at once (default 1), starting
# from the committed seeds in fuzz/seeds/<name>/ (with the dictionary
# fuzz/seeds/<name>.dict when there is one). The corpus a run grows is kept in
# DIR/corpus/<name>/ for the next run; inputs that crash are written to
# DIR/findings/<name>/, and each run's output to DIR/logs/<name>.log (its last
# lines, with the executions done, are printed). The targets' own standard
# error is closed (bad inputs make them warn on every run); libFuzzer's
# reports stay. Exits non-zero when any target found a crash. Not part of CI.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$root/build-fuzz"
jobs=1

while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build_dir="$2"; shift 2 ;;
    --build-dir=*) build_dir="${1#--build-dir=}"; shift ;;
    --jobs) jobs="$2"; shift 2 ;;
    --jobs=*) jobs="${1#--jobs=}"; shift ;;
    -h|--help) sed -n '2,20p' "${BASH_SOURCE[0]}"; exit 0 ;;
    *) break ;;
  esac
done
seconds="${1:-60}"
shift || true
mkdir -p "$build_dir"
build_dir="$(cd "$build_dir" && pwd)"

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

run_target() {
  local target="$1"
  local corpus="$build_dir/corpus/$target"
  local findings="$build_dir/findings/$target"
  local log="$build_dir/logs/$target.log"
  local dictionary=()
  mkdir -p "$corpus" "$findings" "$build_dir/logs"
  if [ -f "$root/fuzz/seeds/$target.dict" ]; then dictionary=(-dict="$root/fuzz/seeds/$target.dict"); fi
  echo "fuzz: $target for $seconds s"
  if ! "$build_dir/fuzz_$target" -max_total_time="$seconds" -close_fd_mask=2 -print_final_stats=1 \
      "${dictionary[@]}" -artifact_prefix="$findings/" "$corpus" "$root/fuzz/seeds/$target" > "$log" 2>&1; then
    tail -n 30 "$log" >&2
    echo "fuzz: $target found a crash; inputs are in $findings" >&2
    return 1
  fi
  echo "fuzz: $target done: $(grep -E '^stat::number_of_executed_units' "$log" | tail -n 1)," \
    "coverage $(grep -oE 'cov: [0-9]+' "$log" | head -n 1) -> $(grep -oE 'cov: [0-9]+' "$log" | tail -n 1)"
}

status=0
pids=()
for target in "${targets[@]}"; do
  run_target "$target" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit $status
