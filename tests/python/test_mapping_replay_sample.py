"""Mapping output as a user meets it: the sample tool's room (stereo, 20 s,
PNG pictures) replayed from Python with SLAM and a mapper callback that
keeps every output it gets.

The replay runs in a child interpreter, so that an engine that aborted over
the outputs held would fail this test and not end the test run; the child
prints what it saw as JSON. The figures are computed here with numpy from
that and the recording's ground truth: the final map's key-frame positions
of the primary camera, aligned (position and yaw) on the true positions of
that camera.
"""

import json
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import velmora
from conftest import BUILD_DIR
from replay_program import align_position_and_yaw

MAKE_SAMPLE = BUILD_DIR / 'bin' / 'velmora-make-sample'
CONFIGURATION = {'useSlam': True, 'blockingSlamResults': True}

pytestmark = pytest.mark.long


@pytest.fixture(scope='module')
def sample(sample_clip):
    if not MAKE_SAMPLE.exists():
        pytest.skip('velmora-make-sample is not built')
    if shutil.which('ffmpeg') is None:
        pytest.skip('ffmpeg is not installed (the sample tool records through an engine, which needs it)')
    return sample_clip(['--png'], timeout=900)  # stereo, 20 s


# Keeps every output, reads their pictures and points again once the replay
# is gone, and prints the number of pictures, per output its flag, key-frame ids and updated ids, then the final
# map's key frames as (time, primary camera position).
HOLDING = '''
    import gc, json, sys
    import velmora

    outputs = []

    def on_mapper_output(output):
        outputs.append(output)

    replay = velmora.Replay(sys.argv[1], on_mapper_output, configuration=json.loads(sys.argv[2]))
    replay.setPlaybackSpeed(-1)
    replay.runReplay()
    replay.close()
    del replay
    gc.collect()

    pictures = 0
    for output in outputs:
        for key_frame in output.map.keyFrames.values():
            image = key_frame.frameSet.primaryFrame.image
            if image is not None:
                pictures += int(image.toArray().any())
            if key_frame.pointCloud is not None:
                key_frame.pointCloud.getPositionData()
    final = outputs[-1].map.keyFrames.values() if outputs else []
    print(json.dumps({
        'outputs': [{'final': o.finalMap, 'ids': list(o.map.keyFrames), 'updated': o.updatedKeyFrames}
                    for o in outputs],
        'keyFrames': [[k.frameSet.primaryFrame.cameraPose.pose.time]
                      + [getattr(k.frameSet.primaryFrame.cameraPose.getPosition(), a) for a in 'xyz']
                      for k in final],
        'pictures': pictures,
    }))
'''


@pytest.fixture(scope='module')
def mapped(sample):
    child = subprocess.run([sys.executable, '-c', textwrap.dedent(HOLDING), str(sample), json.dumps(CONFIGURATION)],
                           capture_output=True, text=True, timeout=900,
                           env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    # Holding every output aborts nothing.
    assert child.returncode == 0, child.stderr[-4000:]
    return json.loads(child.stdout.splitlines()[-1])


def quaternion_matrix(w, x, y, z):
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def true_camera_positions(folder):
    """Times and positions of camera 0: the recorded IMU truth moved by the
    calibrated camera-to-IMU offset."""
    calibration = json.loads((folder / 'calibration.json').read_text())
    camera_in_imu = np.linalg.inv(np.array(calibration['cameras'][0]['imuToCamera'], dtype=float))[:3, 3]
    rows = []
    for line in (folder / 'data.jsonl').read_text().splitlines():
        record = json.loads(line)
        if 'groundTruth' in record:
            p, q = record['groundTruth']['position'], record['groundTruth']['orientation']
            imu_to_world = quaternion_matrix(q['w'], q['x'], q['y'], q['z'])
            rows.append([record['time']] + list(np.array([p['x'], p['y'], p['z']]) + imu_to_world @ camera_in_imu))
    rows.sort()
    return np.array(rows)


def test_key_frames_grow_and_updates_name_key_frames_or_deletions(mapped):
    outputs = mapped['outputs']
    assert len(outputs) > 10
    # Exactly one final map, the last.
    assert [o['final'] for o in outputs] == [False] * (len(outputs) - 1) + [True]
    largest, gone = -1, set()
    for output in outputs:
        ids = output['ids']
        assert ids == sorted(ids)
        if ids:
            assert ids[-1] >= largest
            largest = ids[-1]
        assert not gone & set(ids), 'a deleted key frame came back'
        gone |= set(output['updated']) - set(ids)
    assert len(outputs[-1]['ids']) >= 10
    # The pictures of key frames, held in the outputs that brought them.
    assert mapped['pictures'] >= len(outputs[-1]['ids'])


def test_key_frames_lie_on_the_true_camera_path(mapped, sample):
    key_frames = np.array(mapped['keyFrames'])
    truth_rows = true_camera_positions(sample)
    inside = (key_frames[:, 0] >= truth_rows[0, 0]) & (key_frames[:, 0] <= truth_rows[-1, 0])
    assert inside.all()
    estimate = key_frames[:, 1:]
    truth = np.stack([np.interp(key_frames[:, 0], truth_rows[:, 0], truth_rows[:, 1 + k]) for k in range(3)], axis=1)
    r, t = align_position_and_yaw(estimate, truth)
    errors = np.linalg.norm(estimate @ r.T + t - truth, axis=1)
    print('%d key frames; position error after alignment: mean %.4f m, largest %.4f m'
          % (len(errors), errors.mean(), errors.max()))
    assert errors.max() < 0.05


class Failure(Exception):
    pass


def test_a_raising_mapper_callback_is_raised_by_runreplay(sample):
    raised = []

    def on_mapper_output(output):
        raised.append(Failure(len(raised)))
        raise raised[-1]

    replay = velmora.Replay(str(sample), on_mapper_output, configuration=CONFIGURATION)
    replay.setPlaybackSpeed(-1)
    previous = sys.unraisablehook
    sys.unraisablehook = lambda unraisable: None  # the final map's failure, reported there
    try:
        with pytest.raises(Failure) as error:
            replay.runReplay()
    finally:
        sys.unraisablehook = previous
    assert error.value is raised[0]
    replay.close()
