"""SLAM switched on, off and misused through the replay program, as a user
meets it: every setting SLAM cannot honour ends the run with a non-zero exit
and a message naming it, nothing is silently left undone; and what SLAM did
is in the summary, matching the map it saved (read here from the file's
bytes, independently of the program).

One short generated recording (2 s at rest, 2 s of walking) serves every
case; a map saved from it serves the cases that load one.
"""

import json
import pathlib
import struct

import pytest

from conftest import REPLAY
from replay_program import run, summary_of


SLAM = ['-useSlam=true', '-blockingSlamResults=true']


@pytest.fixture(scope='module')
def sample(sample_clip):
    # The same clip as the replay's mapper callback tests'.
    return sample_clip(['--png', '--duration=4'], timeout=600)


@pytest.fixture(scope='module')
def saved_map(sample, tmp_path_factory):
    """A map saved from the sample, with the run's summary."""
    path = tmp_path_factory.mktemp('saved') / 'map.bin'
    done = run([REPLAY, sample] + SLAM + ['-mapSavePath=%s' % path], timeout=600)
    assert done.returncode == 0, done.stderr
    return path, summary_of(done.stdout)


def map_counts(path):
    """Key frames and map points of a binary map file, from its bytes: the
    version text, the descriptor dictionary (52-byte entries), the map points
    (id, position, descriptor ids), the cameras, then the key-frame count."""
    data = path.read_bytes()
    at = 0

    def integer():
        nonlocal at
        value = struct.unpack_from('<i', data, at)[0]
        at += 4
        return value

    def skip(unit):
        nonlocal at
        count = integer()
        at += unit * count

    skip(4)  # version characters
    skip(52)  # dictionary
    map_points = integer()
    for _ in range(map_points):
        at += 4 + 24  # id, position
        skip(4)  # descriptor ids
    for _ in range(integer()):
        at += 4 + 128 + 4  # id, 4x4 pose, model type
        skip(8)  # intrinsics
    return integer(), map_points


def test_the_summary_counts_what_slam_did_and_saved(saved_map):
    path, summary = saved_map
    key_frames, map_points = map_counts(path)
    assert key_frames > 0 and map_points > 0
    assert int(summary['SLAM key frames']) == key_frames
    assert int(summary['SLAM map points']) == map_points
    assert int(summary['SLAM key-frame candidates']) >= key_frames
    assert int(summary['SLAM loop closures']) >= 0
    assert int(summary['SLAM relocalisations']) == 0


def test_without_slam_the_summary_has_no_slam_lines(sample):
    done = run([REPLAY, sample, '-maxFrames=30'], timeout=600)
    assert done.returncode == 0, done.stderr
    assert not any(line.startswith('SLAM') for line in done.stdout.splitlines())


def other_rig_calibrations(sample, folder):
    """The sample's calibration with the stereo baseline 2 cm longer, and
    with both cameras' focal lengths 10 % longer."""
    calibration = json.loads((sample / 'calibration.json').read_text())
    calibration['cameras'][1]['imuToCamera'][0][3] -= 0.02
    rig = folder / 'other_rig.json'
    rig.write_text(json.dumps(calibration))
    calibration = json.loads((sample / 'calibration.json').read_text())
    for camera in calibration['cameras']:
        camera['focalLengthX'] *= 1.1
        camera['focalLengthY'] *= 1.1
    lens = folder / 'other_lens.json'
    lens.write_text(json.dumps(calibration))
    return rig, lens


# name, arguments (with {map}, {tmp}, {rig} and {lens} filled in), exit status, texts the
# error output must hold. Exit 1: the replay failed with the error printed.
CASES = [
    ('map to load without SLAM', ['-fixedMap=true', '-mapLoadPath={map}'], 1,
     ['mapLoadPath is set', 'SLAM is off', 'useSlam']),
    ('map to save without SLAM', ['-mapSavePath={tmp}/map.bin'], 1, ['mapSavePath is set', 'useSlam']),
    ('trajectory without SLAM', ['-keyFrameTrajectoryPath={tmp}/kf.jsonl'], 1,
     ['keyFrameTrajectoryPath is set', 'useSlam']),
    ('save folder missing', SLAM + ['-mapSavePath={tmp}/no/such/folder/map.bin'], 1,
     ['mapSavePath', '{tmp}/no/such/folder', 'does not exist']),
    ('save path is a folder', SLAM + ['-keyFrameTrajectoryPath={tmp}'], 1, ['keyFrameTrajectoryPath', 'is a folder']),
    ('map to load missing', SLAM + ['-fixedMap=true', '-mapLoadPath={tmp}/none.bin'], 1,
     ['mapLoadPath', '{tmp}/none.bin', 'cannot read']),
    ('map to load without fixedMap', SLAM + ['-mapLoadPath={map}'], 1, ['mapLoadPath requires: -fixedMap']),
    ('map of another rig', SLAM + ['-fixedMap=true', '-mapLoadPath={map}', '-calibrationPath={rig}'], 1,
     ['{map}', 'another camera calibration', 'stereo baseline 11.00 cm in the map', '13.00 cm in the running']),
    ('map of another lens', SLAM + ['-fixedMap=true', '-mapLoadPath={map}', '-calibrationPath={lens}'], 1,
     ['{map}', 'camera 0 focal length 380.0 px in the map, 418.0 px in the running calibration']),
    # The disk fills up while the map is written at the end of the run: the
    # failure of SLAM's shutdown ends the replay with an error.
    ('map cannot be written at shutdown', SLAM + ['-mapSavePath=/dev/full'], 1,
     ['SLAM could not save its results', '/dev/full']),
    ('slamVerbose', SLAM + ['-slamVerbose=true'], 0, ['Velmora SLAM: key frame 1 (frame']),
    ('slamDebugChecks', SLAM + ['-slamDebugChecks=true'], 0, []),
    ('map of the same rig', SLAM + ['-fixedMap=true', '-mapLoadPath={map}', '-logLevel=2'], 0,
     ['Velmora SLAM: map loaded from {map}']),
]


@pytest.mark.parametrize('name,arguments,status,texts', CASES, ids=[c[0] for c in CASES])
def test_slam_settings_are_honoured_or_refused_with_a_message(sample, saved_map, tmp_path, name, arguments,
                                                              status, texts):
    if '/dev/full' in ' '.join(arguments) and not pathlib.Path('/dev/full').exists():
        pytest.skip('no /dev/full on this machine')
    rig, lens = other_rig_calibrations(sample, tmp_path)
    values = {'map': saved_map[0], 'tmp': tmp_path, 'rig': rig, 'lens': lens}
    filled = [a.format(**values) for a in arguments]
    done = run([REPLAY, sample] + filled, timeout=600)
    assert done.returncode == status, done.stderr
    for text in texts:
        assert text.format(**values) in done.stderr, done.stderr
    if status != 0:
        # Refused before or during the run, never half-done: the summary
        # (printed only after a run that ended well) is missing.
        assert 'frames fed' not in done.stdout
