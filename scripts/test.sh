#!/usr/bin/env bash
# Sets everything up, builds, and runs every test (C++ through CTest, Python
# through pytest, the two side by side). Prints build and test wall times at
# the end, and pytest's slowest tests (where the suite's time goes on a small
# machine).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="${VELMORA_BUILD_DIR:-$root/build}"

"$root/scripts/setup.sh"

# The tests' generated data (rendered clips, sample recordings) lives in a
# folder shared by every clone on this machine, so that a clean clone of a
# commit already tested elsewhere makes none of it again:
# $VELMORA_TEST_CACHE_DIR when set (empty: the build tree's tests/), the build
# tree when CCACHE_DISABLE is set (a cold run stays cold), else
# ${XDG_CACHE_HOME:-$HOME/.cache}/velmora-tests. The rule is coded in
# tests/support/data_paths.cpp and tests/python/sample_cache.py. A relative
# folder is made absolute here: ctest runs each program in a folder of its own.
if [ -n "${VELMORA_TEST_CACHE_DIR:-}" ]; then
  VELMORA_TEST_CACHE_DIR="$(realpath -m "$VELMORA_TEST_CACHE_DIR")"
  export VELMORA_TEST_CACHE_DIR
fi

t0=$(date +%s)
# Explicit: run.sh shares the build folder and switches tests and benchmarks
# off in its cache. VELMORA_WARNINGS_AS_ERRORS=1 (set by CI) fails the build on
# any compiler warning.
werror=OFF
if [ "${VELMORA_WARNINGS_AS_ERRORS:-0}" = 1 ]; then werror=ON; fi
# The benchmarks are left out: no test runs them, and they would add a tenth to
# the build (scripts/build.sh -DVELMORA_BUILD_BENCH=ON builds them).
"$root/scripts/build.sh" -DVELMORA_BUILD_TESTS=ON -DVELMORA_BUILD_BENCH=OFF -DVELMORA_BUILD_EXAMPLES=ON \
  -DVELMORA_WARNINGS_AS_ERRORS="$werror"
t1=$(date +%s)

status=0
# pytest runs beside ctest, not after it: its long tests spend much of their
# time in one busy thread (a replay, a sample being made), and on a small
# machine the C++ tests fill the rest. Its output is kept in a file and shown
# after ctest's, so that neither is interleaved with the other.
# pytest's closing line gives its own wall time.
pytest_output="$build_dir/pytest-output.txt"
pytest_pid=""
if compgen -G "$root/tests/python/test_*.py" > /dev/null; then
  PYTHONPATH="$build_dir/python${PYTHONPATH:+:$PYTHONPATH}" \
    /usr/bin/python3 -m pytest -q --durations=15 "$root/tests/python" > "$pytest_output" 2>&1 < /dev/null &
  pytest_pid=$!
  # An interrupted run leaves no pytest behind.
  trap 'kill "$pytest_pid" 2> /dev/null || true' EXIT
fi

ctest --test-dir "$build_dir" --no-tests=error --output-on-failure --parallel "$(nproc)" --timeout 600 || status=1
t_ctest=$(date +%s)

if [ -n "$pytest_pid" ]; then
  wait "$pytest_pid" || status=1
  trap - EXIT
  cat "$pytest_output"
fi
t2=$(date +%s)

echo "build wall time: $((t1 - t0)) s"
echo "test wall time:  $((t2 - t1)) s (ctest $((t_ctest - t1)) s, pytest beside it)"
exit $status
