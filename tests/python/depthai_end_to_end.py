"""The depth-camera plugin end to end, as a user runs it: a simulated device
(tests/python/simulated_depthai) plays the rendered 20 s device capture in
lockstep into a session with SLAM that records itself; the session's
outputs are compared with the capture's ground truth, and the recording it
wrote is replayed by velmora-replay.

Checks, each an AssertionError when it fails:
  - every getRgbCameraPose is the primary camera's pose times the colour
    camera's place relative to it (from the device's stored calibration);
  - mapping outputs come with growing key frames, and a final one at close;
  - velmora-replay plays the session's recording (with the capture's ground
    truth added) completely, with exit status 0.
Then accuracy: the outputs' ATE after position-and-yaw alignment, and the
replay's, under 5 cm; the script ends with status 2 when either is not.

Run from the source tree after building (the capture is rendered first when
it is not cached under the build tree, which takes a while):
    /usr/bin/python3 tests/python/depthai_end_to_end.py [--build build] [--work FOLDER]
It prints one "name: value" line per figure. tests/python/test_depthai_end_to_end.py
runs it (a long test)."""

import argparse
import pathlib
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
for folder in (HERE / 'simulated_depthai', HERE):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

import numpy as np  # noqa: E402

import depthai as dai  # noqa: E402
from depthai import simulation  # noqa: E402

import device_captures  # noqa: E402
from replay_program import ground_truth, metres, rms_after_alignment, summary_of  # noqa: E402

SECONDS = device_captures.WHOLE_SAMPLE_SECONDS
ATE_LIMIT = 0.05
# Once the device has played every capture, the run ends when no output has
# come for this long.
QUIET_SECONDS = 2.0
# The exit status of a run whose checks all pass but whose ATE is above
# ATE_LIMIT (an AssertionError ends the script with 1).
ACCURACY_MISSED = 2
# A run that has not ended by then is broken.
TIMEOUT_SECONDS = 1800


def colour_to_primary(handler):
    """The colour camera in the rectified left (primary) camera's frame:
    the stored extrinsics (translation in centimetres) and the left
    rectification rotation."""
    colorToLeft = np.array(handler.getCameraExtrinsics(dai.CameraBoardSocket.CAM_A, dai.CameraBoardSocket.CAM_B),
                           dtype=float)
    colorToLeft[:3, 3] *= 0.01
    rectification = np.eye(4)
    rectification[:3, :3] = handler.getStereoLeftRectificationRotation()
    return rectification @ colorToLeft


def aligned_ate(times, positions, truth_rows):
    truth = np.stack([np.interp(times, truth_rows[:, 0], truth_rows[:, 1 + k]) for k in range(3)], axis=1)
    return rms_after_alignment(positions, truth)


def run_session(capture, recording):
    """Plays the capture into a session; returns the outputs' times and
    positions (TRACKING ones), the number of outputs, the largest
    difference of a colour camera pose from the numpy composition, and the
    mapping outputs as (key frames, final) pairs."""
    import velmora
    from velmora import depthai as vd

    mapped = []

    def onMapperOutput(output):
        mapped.append((len(output.map.keyFrames), output.finalMap))

    daiPipeline = dai.Pipeline()
    configuration = vd.Configuration(useSlam=True, recordingFolder=str(recording))
    # The device in lockstep runs faster than real time, and faster than the
    # engine on a busy machine: the engine's frame input waits instead of
    # dropping frames, as it never needs to at the pace of a real device.
    configuration.internalParameters = {'blockingReplay': True}
    pipeline = vd.Pipeline(daiPipeline, configuration, onMapperOutput)
    times, positions = [], []
    count = 0
    worst = 0.0
    with dai.Device(daiPipeline, simulation.RecordingSource(capture), pace=None) as device:
        colorToPrimary = colour_to_primary(device.readCalibration())
        with pipeline.startSession(device) as session:
            # The engine answers a frame once the IMU reading after it has
            # come, so the capture's last frame gives no output: the run
            # ends once the device has played every capture and no output
            # has come for a while.
            quiet = None
            started = time.monotonic()
            while True:
                if session.hasOutput():
                    output = session.getOutput()
                    quiet = None
                elif simulation.waitForEnd(device, 0.01):
                    quiet = quiet or time.monotonic()
                    if time.monotonic() - quiet > QUIET_SECONDS:
                        break
                    time.sleep(0.01)
                    continue
                else:
                    assert time.monotonic() - started < TIMEOUT_SECONDS, 'the run has not ended'
                    continue
                count += 1
                rgb = session.getRgbCameraPose(output)
                expected = np.array(output.getCameraPose(0).getCameraToWorldMatrix()) @ colorToPrimary
                worst = max(worst, float(np.abs(np.array(rgb.getCameraToWorldMatrix()) - expected).max()))
                if output.status == velmora.TrackingStatus.TRACKING:
                    p = output.pose.position
                    times.append(output.pose.time)
                    positions.append([p.x, p.y, p.z])
        # The session's close (the end of the with block) delivered the final
        # map; the device is closed after it.
    return np.array(times), np.array(positions), count, worst, mapped


def replay_recording(build_dir, capture, recording, outputs):
    """Adds the capture's ground truth to the session's recording (before
    its end line, which must stay last) and plays it with velmora-replay;
    the finished process."""
    with open(capture / 'data.jsonl') as lines:
        truth = [line for line in lines if '"groundTruth"' in line]
    with open(recording / 'data.jsonl') as data:
        lines = data.readlines()
    end = [lines.pop()] if lines and lines[-1].startswith('{"recordingEnd":') else []
    with open(recording / 'data.jsonl', 'w') as data:
        data.writelines(lines + truth + end)
    return subprocess.run([str(build_dir / 'bin' / 'velmora-replay'), str(recording), '-o=%s' % outputs],
                          capture_output=True, text=True, timeout=1200)


def main(arguments=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--build', default=str(HERE.parent.parent / 'build'), help='the build tree')
    parser.add_argument('--work', help='folder for the recording and the replay outputs (default: a temporary one)')
    options = parser.parse_args(arguments)
    build_dir = pathlib.Path(options.build).resolve()
    sys.path.insert(0, str(build_dir / 'python'))

    capture, why = device_captures.cached_capture(build_dir, SECONDS)
    if capture is None:
        print('skipped: %s' % why)
        return 0

    with tempfile.TemporaryDirectory(prefix='velmora-depthai-') as scratch:
        work = pathlib.Path(options.work) if options.work else pathlib.Path(scratch)
        work.mkdir(parents=True, exist_ok=True)
        recording = work / 'recording'
        times, positions, count, worst, mapped = run_session(capture, recording)

        truth_rows = ground_truth(capture)
        assert len(times) > 0.5 * count, 'only %d of %d outputs are TRACKING' % (len(times), count)
        inside = (times >= truth_rows[0, 0]) & (times <= truth_rows[-1, 0])
        ate = aligned_ate(times[inside], positions[inside], truth_rows)
        print('outputs: %d' % count)
        print('session ATE, position and yaw aligned: %.4f m' % ate)
        print('colour camera pose, largest difference: %.3g' % worst)
        print('mapping outputs: %d, key frames at the last: %d' % (len(mapped), mapped[-1][0] if mapped else 0))
        assert worst < 1e-6, 'colour camera pose off by %g' % worst
        assert len(mapped) >= 3, mapped
        keyFrames = [k for k, _ in mapped]
        assert keyFrames[-1] > keyFrames[0], keyFrames
        assert [final for _, final in mapped] == [False] * (len(mapped) - 1) + [True], mapped

        replayed = replay_recording(build_dir, capture, recording, work / 'replayed.jsonl')
        assert replayed.returncode == 0, replayed.stdout + replayed.stderr
        summary = summary_of(replayed.stdout)
        assert summary['recording replayed completely'] == 'yes', replayed.stdout
        replay_ate = metres(summary['ATE, position and yaw aligned'])
        print('replay ATE, position and yaw aligned: %.4f m' % replay_ate)

    # Accuracy last, after every other check: its own exit status, so that a
    # run that works but misses the bound is told apart from a broken one.
    missed = ['%s ATE %.4f m' % (name, value) for name, value in (('session', ate), ('replay', replay_ate))
              if not value < ATE_LIMIT]
    if missed:
        print('ATE above %.2f m: %s' % (ATE_LIMIT, ', '.join(missed)))
        return ACCURACY_MISSED
    return 0


if __name__ == '__main__':
    sys.exit(main())
