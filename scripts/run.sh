#!/usr/bin/env bash
# Sets everything up, builds, and runs the main job: velmora-replay on a
# recording folder, which prints a summary of the replayed trajectory (and its
# error against the recording's ground truth, when it has one).
#
#   scripts/run.sh [FOLDER] [velmora-replay arguments...]
#
# Without FOLDER it replays a synthetic sample recording, made once into
# build/sample/. Outputs go to build/replay-output.jsonl unless -o PATH is
# given. Nothing is written into FOLDER.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF
build_dir="${VELMORA_BUILD_DIR:-$root/build}"

folder=""
if [ $# -gt 0 ] && [[ "$1" != -* ]]; then
  folder="$1"
  shift
fi

if [ -z "$folder" ]; then
  folder="$build_dir/sample"
  if [ ! -e "$folder" ]; then
    # A generation that was killed leaves at most its temporary folder.
    rm -rf "$build_dir"/.sample.partial-*
    echo "run.sh: making the synthetic sample recording in $folder (once; about a minute)"
    if ! "$build_dir/bin/velmora-make-sample" "$folder" 2> "$build_dir/sample.log"; then
      tail -n 20 "$build_dir/sample.log" >&2
      exit 1
    fi
  fi
fi

output=("-o=$build_dir/replay-output.jsonl")
for argument in "$@"; do
  if [[ "$argument" =~ ^-+(o|outputPath)(=|$) ]]; then output=(); fi
done

exec "$build_dir/bin/velmora-replay" "$folder" "${output[@]}" "$@"
