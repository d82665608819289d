#!/usr/bin/env bash
# The filter's consistency over many seeded runs of the synthetic clip, stereo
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

# Each mode twice: with the rendered pictures through the tracker, and with
# the scene points' true projections plus the white pixel noise the filter
# assumes (--projected-tracks): the second shows the filter's own
# consistency, the first adds the tracker's errors.
for mode in stereo mono; do
  for input in pictures projected; do
    flags=()
    if [ "$mode" = mono ]; then flags+=(--mono); fi
    if [ "$input" = projected ]; then flags+=(--projected-tracks); fi
    name="$mode-$input"
    echo "== $mode, $input"
    "$build_dir/bin/velmora-consistency" --runs=20 --duration=20 "${flags[@]}" \
      --csv="$output/$name-nees.csv" --innovations="$output/$name-nis.csv" "$@" | tee "$output/$name.txt"
    /usr/bin/python3 "$root/tools/consistency/plot_consistency.py" "$output/$name-nees.csv" \
      "$output/$name-nis.csv" "$output/$name.png" "filter consistency, $mode, $input, 20 runs"
    echo "plot: $output/$name.png"
  done
done
