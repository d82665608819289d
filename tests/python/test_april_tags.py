"""AprilTag landmarks end to end, as a user runs them.

The room sample with three AprilTags on its walls and their marker file
(velmora-make-sample --april-tags) is replayed with SLAM and the april-tags
parameter set. The landmark localiser places the map in the marker file's
world, which is the ground truth's: the saved key-frame trajectory is
compared with the ground truth as it is, without any alignment (numpy,
independently of the program's summary).

Settings and marker files that could never detect a tag end the replay with
their text before the engine runs, and nothing is written.
"""

import json

import numpy as np
import pytest

from conftest import BUILD_DIR, MAKE_SAMPLE, REPLAY, require_sample_tools
from replay_program import ground_truth, run
import sample_cache

MARKER_FILE = 'april_tags.json'


@pytest.fixture(scope='module')
def tag_recording():
    require_sample_tools()
    # PNG pictures: the same pixels on every machine.
    return sample_cache.made_sample(BUILD_DIR, ['--april-tags', '--png', '--duration=9'], name='tags', timeout=900)


def key_frame_errors(trajectory_path, folder):
    """Times of the saved key frames and their position errors against the
    ground truth at those times, in the marker world as they are."""
    rows = [json.loads(line) for line in open(trajectory_path)]
    truth = ground_truth(folder)
    times = np.array([row['time'] for row in rows])
    estimate = np.array([[row['position'][k] for k in 'xyz'] for row in rows])
    expected = np.stack([np.interp(times, truth[:, 0], truth[:, 1 + k]) for k in range(3)], axis=1)
    return times, np.linalg.norm(estimate - expected, axis=1)


def test_the_map_lies_in_the_marker_world(tag_recording, tmp_path):
    markers = json.loads((tag_recording / MARKER_FILE).read_text())
    assert sorted(marker['id'] for marker in markers) == [3, 7, 12]
    trajectory_path = tmp_path / 'key_frames.jsonl'
    # Blocking results: the same key frames whatever the machine's load.
    replayed = run([REPLAY, tag_recording, '-useSlam=true', '-parameterSets=april-tags', '-blockingSlamResults=true',
                    '-aprilTagPath=%s' % (tag_recording / MARKER_FILE),
                    '-keyFrameTrajectoryPath=%s' % trajectory_path], timeout=900)
    assert replayed.returncode == 0, replayed.stderr
    times, errors = key_frame_errors(trajectory_path, tag_recording)
    print('key frames %d; position error in the marker world: median %.4f m, largest %.4f m'
          % (len(errors), float(np.median(errors)), float(errors.max())))
    assert len(errors) >= 5
    assert errors.max() < 0.05


def test_bad_tag_settings_end_the_replay_with_their_text(recording, tmp_path):
    require_sample_tools()
    empty = tmp_path / 'empty.json'
    empty.write_text('[]')
    mixed = tmp_path / 'mixed.json'
    identity = [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    mixed.write_text(json.dumps([
        {'id': 1, 'size': 0.2, 'family': 'tag36h11', 'tagToWorld': identity},
        {'id': 2, 'size': 0.2, 'family': 'tagStandard41h12', 'tagToWorld': identity}]))
    cases = [
        (['-aprilTagEnabled=true', '-aprilTagSize=-1'], 'Invalid aprilTagSize: -1.000000'),
        (['-parameterSets=april-tags', '-aprilTagPath=%s' % empty], 'AprilTag: 0 markers defined in %s!' % empty),
        (['-parameterSets=april-tags', '-aprilTagPath=%s' % (tmp_path / 'absent.json')], 'Cannot open file: '),
        (['-parameterSets=april-tags', '-aprilTagPath=%s' % mixed], 'All AprilTags must have the same family!'),
        (['-aprilTagEnabled=true', '-aprilTagSize=0.2', '-aprilTagFamily=tagHuge'],
         'Unrecognized tag family name: tagHuge.'),
        (['-useLandmarks=true'], 'useLandmarks requires: -aprilTagEnabled'),
    ]
    folder = recording.folder
    before = sorted(path.name for path in folder.iterdir())
    for arguments, text in cases:
        trajectory_path = tmp_path / 'key_frames.jsonl'
        replayed = run([REPLAY, folder, '-useSlam=true', '-keyFrameTrajectoryPath=%s' % trajectory_path]
                       + arguments, timeout=120)
        assert replayed.returncode != 0, arguments
        assert text in replayed.stderr, (arguments, replayed.stderr)
        assert not trajectory_path.exists(), arguments
    assert sorted(path.name for path in folder.iterdir()) == before


def test_tags_hang_in_the_room_sample_only(tmp_path):
    require_sample_tools()
    for other in ['--loop', '--flight', '--device']:
        refused = run([MAKE_SAMPLE, tmp_path / 'tags', '--april-tags', other])
        assert refused.returncode == 2, other
        assert '--april-tags is for the room sample' in refused.stderr
        assert not (tmp_path / 'tags').exists()
