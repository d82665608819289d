"""Absolute poses as a user adds them to a recording: lines of an outside
positioning system, made from the ground truth of the sample tool's room
(its truth with 2 cm of position noise, stating it, at 10 Hz), written into
the recording's data.jsonl and replayed from Python at the engine's
defaults.

The poses tie the estimate to their world, the truth's, so the outputs'
positions can be compared with the truth directly: the published position
covariance (VioOutput.positionCovariance, documented in square metres) must
cover that error, e^T C^-1 e averaging 3 for a consistent estimate. A
covariance in the filter's scaled units makes it 250,000 times smaller. One
run's outputs are strongly correlated, so the mean is taken over runs of
three noise draws.
"""

import json

import numpy as np
import pytest

import velmora
from conftest import BUILD_DIR, require_sample_tools
import sample_cache

SECONDS = 8  # 2 s at rest, then 6 s of motion
POSE_STD = 0.02  # metres per axis
ORIENTATION_STD = 0.01  # radians per axis


@pytest.fixture(scope='module')
def sample():
    require_sample_tools()
    # PNG pictures: the same on every machine.
    return sample_cache.made_sample(BUILD_DIR, ['--png', '--duration=%d' % SECONDS], name='room', timeout=600)


def rotation(q):
    w, x, y, z = q['w'], q['x'], q['y'], q['z']
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                     [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                     [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]])


def quaternion(m):
    """(w, x, y, z) of a rotation matrix, w >= 0."""
    w = np.sqrt(max(0.0, 1 + np.trace(m))) / 2
    x = np.copysign(np.sqrt(max(0.0, 1 + m[0, 0] - m[1, 1] - m[2, 2])) / 2, m[2, 1] - m[1, 2])
    y = np.copysign(np.sqrt(max(0.0, 1 - m[0, 0] + m[1, 1] - m[2, 2])) / 2, m[0, 2] - m[2, 0])
    z = np.copysign(np.sqrt(max(0.0, 1 - m[0, 0] - m[1, 1] + m[2, 2])) / 2, m[1, 0] - m[0, 1])
    return w, x, y, z


def small_rotation(v):
    angle = np.linalg.norm(v)
    if angle == 0:
        return np.eye(3)
    k = v / angle
    K = np.array([[0, -k[2], k[1]], [k[2], 0, -k[0]], [-k[1], k[0], 0]])
    return np.eye(3) + np.sin(angle) * K + (1 - np.cos(angle)) * K @ K


def with_poses(sample, folder, seed):
    """A copy of the recording with an "externalPose" line after every second
    ground-truth line; returns the truth as {time: position}."""
    folder.mkdir()
    for entry in sample.iterdir():
        if entry.name != 'data.jsonl':
            (folder / entry.name).symlink_to(entry)
    rng = np.random.default_rng(seed)
    truth = {}
    lines = []
    frame = 0
    with open(sample / 'data.jsonl') as recorded:
        for line in recorded:
            lines.append(line)
            record = json.loads(line)
            if 'groundTruth' not in record:
                continue
            position = np.array([record['groundTruth']['position'][k] for k in 'xyz'])
            truth[record['time']] = position
            frame += 1
            if (frame - 1) % 2:
                continue
            measured = position + POSE_STD * rng.standard_normal(3)
            turned = small_rotation(ORIENTATION_STD * rng.standard_normal(3)) @ rotation(
                record['groundTruth']['orientation'])
            w, x, y, z = quaternion(turned)
            variance = POSE_STD ** 2
            pose = {'externalPose': {'orientation': {'w': w, 'x': x, 'y': y, 'z': z},
                                     'orientationVariance': ORIENTATION_STD ** 2,
                                     'position': dict(zip('xyz', measured.tolist())),
                                     'positionCovariance': (variance * np.eye(3)).tolist()},
                    'time': record['time']}
            lines.append(json.dumps(pose) + '\n')
    (folder / 'data.jsonl').write_text(''.join(lines))
    return truth


def replayed(folder):
    """Per output: time, tracking, position, the position covariance as
    Python gets it, and the output's JSON."""
    outputs = []

    def on_output(output):
        p = output.pose.position
        outputs.append((output.pose.time, output.status == velmora.TrackingStatus.TRACKING, np.array([p.x, p.y, p.z]),
                        np.array(output.positionCovariance), json.loads(output.asJson())))

    replay = velmora.Replay(str(folder), configuration={'outputJsonExtras': True})
    replay.setPlaybackSpeed(-1)
    replay.setOutputCallback(on_output)
    replay.runReplay()
    replay.close()
    return outputs


def test_the_published_position_covariance_covers_the_error_in_square_metres(sample, tmp_path):
    alone = replayed(sample)
    means = []
    for seed in (1, 2, 3):
        truth = with_poses(sample, tmp_path / ('poses%d' % seed), seed)
        outputs = replayed(tmp_path / ('poses%d' % seed))
        # The outputs of the recording without the poses, tracking where
        # those do.
        assert [o[0] for o in outputs] == [o[0] for o in alone]
        assert all(o[1] for o, a in zip(outputs, alone) if a[1])
        counts = outputs[-1][4]['absoluteInputs']['externalPose']
        assert counts['accepted'] > 0.8 * len(truth) / 2

        values = []
        for time, tracking, position, covariance, text in outputs:
            # Python shows the numbers the engine publishes.
            assert covariance.shape == (3, 3)
            assert covariance.tolist() == text['positionCovariance']
            if not tracking:
                continue
            error = position - truth[time]
            values.append(error @ np.linalg.solve(covariance, error))
        means.append(np.mean(values))
    print('mean position NEES per run: %s' % ', '.join('%.2f' % m for m in means))
    assert 1.5 <= np.mean(means) <= 6.0
