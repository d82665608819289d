"""Cost of delivering replay outputs to Python callbacks.

Replays a generated stereo recording (the Python tests' synthetic one) at
unlimited speed with
  - an output callback,
  - an extended output callback (the output with both camera pictures,
    copied by the replay, as a list of Frames),
  - the extended callback also turning both pictures into numpy arrays,
and reports, per output delivered, the CPU time of the engine's output
thread, which does nothing but take each output from its queue and deliver it:
take the interpreter lock (with a fresh thread state), make the Python
objects, call the callable, give the lock back. The callables only read the
thread's CPU clock. Also the replay's wall time against a replay without
callbacks: delivery runs beside the processing.

Run by hand from the source tree after building:
    PYTHONPATH=build/python /usr/bin/python3 bench/python_replay_callbacks.py [--seconds 30] [--repeats 5]
"""

import argparse
import pathlib
import statistics
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / 'tests' / 'python'))

import velmora  # noqa: E402
import synthetic_recording  # noqa: E402


def replay_once(folder, setter=None, callback_of=None):
    """Wall seconds of the whole replay and the output thread's CPU clock at
    each delivery."""
    clock = []
    replay = velmora.Replay(str(folder))
    replay.setPlaybackSpeed(-1)
    if setter:
        getattr(replay, setter)(callback_of(clock))
    start = time.perf_counter()
    replay.runReplay()
    wall = time.perf_counter() - start
    return wall, clock


def per_output_cpu(clock):
    # Between the first and the last call: every delivery in between whole.
    return (clock[-1] - clock[0]) / (len(clock) - 1)


CASES = [
    ('no callback', None, None),
    ('output callback', 'setOutputCallback', lambda clock: lambda output: clock.append(time.thread_time())),
    ('extended callback', 'setExtendedOutputCallback',
     lambda clock: lambda output, frames: clock.append(time.thread_time())),
    ('extended + toArray', 'setExtendedOutputCallback',
     lambda clock: lambda output, frames: ([f.image.toArray() for f in frames], clock.append(time.thread_time()))),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--seconds', type=float, default=30.0, help='length of the generated recording')
    parser.add_argument('--repeats', type=int, default=5)
    arguments = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix='velmora_bench_python_') as scratch:
        recording = synthetic_recording.write_recording(pathlib.Path(scratch) / 'stereo', seconds=arguments.seconds)
        frames = len(recording.frame_times)
        print('recording: %d stereo frames of %dx%d, %.0f s' % (frames, synthetic_recording.WIDTH,
                                                                 synthetic_recording.HEIGHT, arguments.seconds))
        replay_once(recording.folder)  # warm-up: file cache, first-use allocations
        results = {name: [] for name, _, _ in CASES}
        for _ in range(arguments.repeats):
            # Interleaved, so that drifts of the machine touch every case.
            for name, setter, callback_of in CASES:
                results[name].append(replay_once(recording.folder, setter, callback_of))

    baseline = statistics.median(wall for wall, _ in results['no callback'])
    print('%-20s %10s %12s %14s' % ('case', 'outputs', 'wall s', 'us per output'))
    for name, _, _ in CASES:
        runs = results[name]
        wall = statistics.median(w for w, _ in runs)
        outputs = statistics.median(len(c) for _, c in runs)
        cost = '%.1f' % (1e6 * statistics.median(per_output_cpu(c) for _, c in runs)) if outputs > 1 else '-'
        print('%-20s %10s %12.3f %14s' % (name, outputs if outputs else '-', wall, cost))
    print('wall time of the replay without callbacks: %.3f s (%.2f ms per frame)' % (baseline, 1e3 * baseline / frames))


if __name__ == '__main__':
    main()
