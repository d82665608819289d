#!/usr/bin/env bash
# The filter's consistency over many seeded runs of the rendered clip, stereo
# and mono: velmora-consistency prints the average NEES and NIS figures and
# writes them per frame; tools/consistency/plot_consistency.py draws them.
#
#   scripts/consistency.sh [OUTPUT_FOLDER] [velmora-consistency arguments...]
#
# Defaults: 20 runs of 20 s each, results in build/consistency/.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${VELMORA_BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DVELMORA_BUILD_TESTS=ON

output="$build_dir/consistency"
if [ $# -gt 0 ] && [[ "$1" != -* ]]; then
  output="$1"
  shift
fi
mkdir -p "$output"

for mode in stereo mono; do
  flags=()
  if [ "$mode" = mono ]; then flags+=(--mono); fi
  echo "== $mode"
  "$build_dir/bin/velmora-consistency" --runs=20 --duration=20 "${flags[@]}" \
    --csv="$output/$mode-nees.csv" --innovations="$output/$mode-nis.csv" "$@" | tee "$output/$mode.txt"
  /usr/bin/python3 "$root/tools/consistency/plot_consistency.py" "$output/$mode-nees.csv" \
    "$output/$mode-nis.csv" "$output/$mode.png" "filter consistency, $mode, 20 runs"
  echo "plot: $output/$mode.png"
done
