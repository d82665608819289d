"""Python cost of the depth-camera plugin's session (velmora.depthai).

Reports
  - per output taken with waitForOutput while outputs wait: the call from
    Python (the interpreter lock released and taken back, the output
    wrapped as a velmora.VioOutput). Outputs of a session on the rendered
    device capture, left to queue until the capture has played. Target:
    under 50 us.
  - per hook call: the session's reader calling a Python hook with each
    device message (IMU, both stereo pictures) of a scripted device
    (tests/wrappers/dai_plugin/session_devices.py) holding a batch of
    groups; the reader's time with the three hooks set against without,
    per call. The engine only records (no folder), so the odometry is not
    measured. Target: under 20 us.
  - the end-to-end run of tests/python/depthai_end_to_end.py's session
    (stereo depth and features with SLAM) on the rendered 20 s capture with
    the simulated device at pace 1.0 (real time): the real-time factor
    (the capture seconds its outputs span over the wall seconds between
    their arrivals, polled every millisecond), the messages the device dropped because the host fell
    behind, and the ATE after position-and-yaw alignment.

Run by hand from the source tree after building (the captures are rendered
first when they are not cached under the build tree):
    PYTHONPATH=build/python /usr/bin/python3 bench/python_depthai_session.py [--repeats 5] [--skip-end-to-end]
"""

import argparse
import pathlib
import statistics
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
for folder in (ROOT / 'tests' / 'python' / 'simulated_depthai', ROOT / 'tests' / 'python',
               ROOT / 'tests' / 'wrappers' / 'dai_plugin'):
    sys.path.insert(0, str(folder))

import numpy as np  # noqa: E402

import depthai as dai  # noqa: E402
from depthai import simulation as sim  # noqa: E402
import velmora  # noqa: E402
from velmora import depthai as vd  # noqa: E402

import depthai_end_to_end  # noqa: E402
import device_captures  # noqa: E402
import session_devices  # noqa: E402

BUILD = ROOT / 'build'


def wait_output_cost(capture):
    """Microseconds per waitForOutput over the outputs that queued while the
    capture played; the number of outputs."""
    daiPipeline = dai.Pipeline()
    pipeline = vd.Pipeline(daiPipeline)
    device = session_devices.simulated_device(daiPipeline, str(capture))
    with pipeline.startSession(device) as session:
        assert session_devices.wait_for_end(device)
        # The engine's last outputs follow the last capture.
        time.sleep(2.0)
        outputs = []
        start = time.perf_counter()
        while session.hasOutput():
            outputs.append(session.waitForOutput())
        elapsed = time.perf_counter() - start
    return 1e6 * elapsed / max(len(outputs), 1), len(outputs)


def reader_seconds(hooks, groups):
    """Seconds the session's reader takes for a batch of stereo groups with
    their IMU messages, with or without hooks; the hook calls made."""
    configuration = vd.Configuration(useFeatureTracker=False, recordingOnly=True)
    pipeline = vd.Pipeline(dai.Pipeline(), configuration)
    calls = [0]

    def hook(message):
        calls[0] += 1
    if hooks:
        pipeline.hooks.imu = hook
        pipeline.hooks.monoPrimary = hook
        pipeline.hooks.monoSecondary = hook
    device = session_devices.ScriptedDevice()
    # One picture for all: the device hands out its own buffer.
    picture = np.full(640 * 400, 100, np.uint8)
    with pipeline.startSession(device):
        messages = []
        for k in range(groups):
            messages += session_devices.group_messages(k, ['primary', 'secondary'], data=picture)
        device.put_all(messages)
        start = time.perf_counter()
        assert device.wait_taken()
        seconds = time.perf_counter() - start
    return seconds, calls[0]


def hook_cost(repeats, groups=3000):
    """Interleaved runs without and with hooks: the difference of the
    medians per hook call."""
    without, withHooks = [], []
    for _ in range(repeats):
        without.append(reader_seconds(False, groups)[0])
        seconds, calls = reader_seconds(True, groups)
        withHooks.append(seconds)
    a, b = statistics.median(without), statistics.median(withHooks)
    return 1e6 * (b - a) / calls, calls, a, b


def end_to_end_at_pace(capture):
    daiPipeline = dai.Pipeline()
    mapped = []
    pipeline = vd.Pipeline(daiPipeline, vd.Configuration(useSlam=True), lambda output: mapped.append(output.finalMap))
    times, positions, walls = [], [], []
    with dai.Device(daiPipeline, sim.RecordingSource(capture), pace=1.0) as device:
        started = time.perf_counter()
        deviceEnd = None
        with pipeline.startSession(device) as session:
            quiet = None
            while True:
                output = session.getOutput()
                if output is None:
                    # The run ends when no output has come for a second
                    # after the device's last capture.
                    if sim.waitForEnd(device, 0):
                        deviceEnd = deviceEnd or time.perf_counter()
                        quiet = quiet or time.perf_counter()
                        if time.perf_counter() - quiet > 1.0:
                            break
                    time.sleep(0.001)
                    continue
                quiet = None
                walls.append(time.perf_counter())
                if output.status == velmora.TrackingStatus.TRACKING:
                    p = output.pose.position
                    times.append(output.pose.time)
                    positions.append([p.x, p.y, p.z])
        dropped = sum(sim.droppedMessages(device, name) for name in device._outputs)
    truth = depthai_end_to_end.ground_truth(capture)
    times, positions = np.array(times), np.array(positions)
    inside = (times >= truth[0, 0]) & (times <= truth[-1, 0])
    ate = depthai_end_to_end.aligned_ate(times[inside], positions[inside], truth)
    span = times[-1] - times[0] if len(times) > 1 else 0.0
    # The simulated device renders its messages (stereo matching, feature
    # tracking) in Python: at pace 1.0 it may itself be slower than real
    # time, which limits the session's factor.
    return span / (walls[-1] - walls[0]), dropped, ate, len(walls), depthai_end_to_end.SECONDS / (deviceEnd - started)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--repeats', type=int, default=5)
    parser.add_argument('--skip-end-to-end', action='store_true', help='leave out the 20 s run at pace 1.0')
    arguments = parser.parse_args()

    short, why = device_captures.cached_capture(BUILD, 3)
    if short is None:
        sys.exit(why)
    costs = [wait_output_cost(short) for _ in range(arguments.repeats)]
    print('waitForOutput with outputs waiting: %.1f us per output (median of %d runs of %d outputs; target < 50)'
          % (statistics.median(c for c, _ in costs), len(costs), costs[0][1]))
    perCall, calls, without, withHooks = hook_cost(arguments.repeats)
    print('hook call from the reader: %.1f us per call (%d calls; reader %.1f ms without hooks, %.1f ms with; '
          'target < 20)' % (perCall, calls, 1e3 * without, 1e3 * withHooks))
    if arguments.skip_end_to_end:
        return
    whole, why = device_captures.cached_capture(BUILD, depthai_end_to_end.SECONDS)
    if whole is None:
        sys.exit(why)
    factor, dropped, ate, outputs, deviceFactor = end_to_end_at_pace(whole)
    print('end to end at pace 1.0 (SLAM on): real-time factor %.2f (the simulated device produced at %.2f), '
          '%d outputs, %d messages dropped, ATE %.4f m' % (factor, deviceFactor, outputs, dropped, ate))


if __name__ == '__main__':
    main()
