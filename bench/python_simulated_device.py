"""Cost of the simulated depth camera's production, per capture.

Runs the plugin's default graph (stereo depth aligned to the rectified left
picture, the feature tracker on the rectified left picture, the IMU) on the
rendered device capture at 400p, the captures held in memory, in lockstep
with a host that only takes the messages, and reports per capture:
  - the wall time and the process's CPU time of the whole production,
  - the time of each picture stage run on its own (rectifying the pair,
    stereo matching, the sub-pixel step, feature tracking),
with OpenCV on one thread and on its default thread count.

Run by hand from the source tree after building (it makes the capture with
velmora-make-sample when no folder is given):
    /usr/bin/python3 bench/python_simulated_device.py [--capture FOLDER] [--repeats 3]
"""

import argparse
import itertools
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / 'tests' / 'python' / 'simulated_depthai'))
sys.path.insert(0, str(ROOT / 'tests' / 'python'))

import cv2  # noqa: E402

import depthai as dai  # noqa: E402
from depthai import _processing  # noqa: E402
from depthai import simulation as sim  # noqa: E402
from device_pipeline import build  # noqa: E402


def make_capture(folder, build_dir):
    tool = build_dir / 'bin' / 'velmora-make-sample'
    subprocess.run([str(tool), str(folder), '--device', '--png', '--duration=5'], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return folder


def production(source, captures):
    """Wall and CPU seconds per capture of the default graph in lockstep."""
    memory = sim.CaptureSource(source.calibration, source.monoSize, source.colorSize, captures=captures)
    pipeline = dai.Pipeline()
    built = build(pipeline)
    wall, cpu = time.perf_counter(), time.process_time()
    with dai.Device(pipeline, memory, pace=None) as device:
        queues = [device.getOutputQueue(name, 50, False) for name in built.streams]
        frames = [q for q, name in zip(queues, built.streams) if name != 'velmora_imu']
        imu = queues[built.streams.index('velmora_imu')]
        for _ in captures:
            for queue in frames:
                queue.get()
            while imu.has():
                imu.get()
    return (time.perf_counter() - wall) / len(captures), (time.process_time() - cpu) / len(captures)


def stages(source, captures):
    """Seconds per capture of each picture stage on its own."""
    pair = _processing.StereoPair(source.calibration, source.monoSize, leftRightCheck=True, subpixel=True,
                                  extendedDisparity=False, edgeFillColor=0)
    tracker = _processing.FeatureTracker()
    totals = dict.fromkeys(('rectify pair', 'stereo matching', 'sub-pixel step', 'feature tracking'), 0.0)
    for capture in captures:
        start = time.perf_counter()
        left, right = pair.rectify(capture.left, 0), pair.rectify(capture.right, 1)
        matched = time.perf_counter()
        disparity = pair._matcher.compute(left, right).astype('float32') / 16.0
        refined = time.perf_counter()
        pair._refine(left, right, disparity, disparity > 0)
        tracked = time.perf_counter()
        tracker.track(left)
        end = time.perf_counter()
        totals['rectify pair'] += matched - start
        totals['stereo matching'] += refined - matched
        totals['sub-pixel step'] += tracked - refined
        totals['feature tracking'] += end - tracked
    return {name: total / len(captures) for name, total in totals.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument('--capture', type=pathlib.Path, help='a device capture folder (default: make one)')
    parser.add_argument('--build', type=pathlib.Path, default=ROOT / 'build')
    parser.add_argument('--repeats', type=int, default=3)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        folder = args.capture or make_capture(pathlib.Path(scratch) / 'capture', args.build)
        source = sim.RecordingSource(folder)
        # The moving part of the capture, after the first 2 s at rest.
        captures = list(itertools.islice(source.captures(), 40, 100))
    print('captures: %d at %dx%d (default graph: depth, features, IMU)' % ((len(captures),) + source.monoSize))
    for threads in (1, cv2.getNumThreads()):
        cv2.setNumThreads(threads)
        runs = [production(source, captures) for _ in range(args.repeats)]
        wall = statistics.median(r[0] for r in runs)
        cpu = statistics.median(r[1] for r in runs)
        print('OpenCV threads %d: production per capture %.1f ms wall, %.1f ms CPU' % (threads, wall * 1e3, cpu * 1e3))
        parts = [stages(source, captures) for _ in range(args.repeats)]
        for name in parts[0]:
            print('  %-18s %.1f ms' % (name, statistics.median(p[name] for p in parts) * 1e3))


if __name__ == '__main__':
    main()
