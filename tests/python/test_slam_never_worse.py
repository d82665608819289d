"""SLAM at its defaults never makes the outputs worse than the odometry alone,
as a new user runs it: generated clips replayed without SLAM, with SLAM at
its defaults and, on the loop, with the "offline-mapping" parameter set.

The figures are computed here from the program's output files and the
recordings' ground truth (numpy), independently of the program's summary:
the ATE after position-and-yaw alignment over the whole run, and on the loop
with "offline-mapping" the position error at the last return to the start,
with the outputs aligned on the first seconds of motion (see
test_slam_loop.py, which holds SLAM on the 120 s loop to the same bar).

A row per clip: the 20 s sample; the 80 s flight; the 60 s loop; and the
sample with half a second of IMU samples missing, which breaks the IMU clock
and resets the odometry's back end mid-run: SLAM's map and the alignment of
the outputs to it must outlive the reset (a new map from the reset on would
move the outputs from the map's frame back to the odometry's, and the map
saved at the end would start at the reset).

SLAM results are taken blocking (`-blockingSlamResults=true`), so that every
run gives the same outputs whatever the machine's speed; "offline-mapping"
sets them non-blocking for speed, and the runs here override that.
"""

import json

import pytest

from conftest import REPLAY, run_together
from replay_program import ground_truth, rms_after_alignment, run, tracked_outputs
import sample_cache
from test_slam_loop import loop_figures


pytestmark = pytest.mark.long

# Centimetres by which SLAM at its defaults may trail the odometry alone.
ALLOWED_LOSS = 0.001

LOOP = ['--png', '--loop']

# name, sample tool arguments, seconds of IMU to cut out (start, length) or
# None.
CLIPS = [
    ('sample', ['--png'], None),
    ('flight', ['--png', '--flight'], None),
    ('loop', LOOP, None),
    ('sample with an IMU gap', ['--png'], (12.0, 0.5)),
]


def without_imu(folder, destination, start, length):
    """The recording with its IMU samples in [start, start + length) left out,
    the pictures shared through links."""
    destination.mkdir()
    for entry in folder.iterdir():
        if entry.name != 'data.jsonl':
            (destination / entry.name).symlink_to(entry.resolve())
    with open(folder / 'data.jsonl') as lines, open(destination / 'data.jsonl', 'w') as out:
        for line in lines:
            try:
                record = json.loads(line)
            except ValueError:
                record = None
            if isinstance(record, dict) and 'sensor' in record and start <= record.get('time', -1) < start + length:
                continue
            out.write(line)
    return destination


def ate(output_path, folder):
    truth_rows = ground_truth(folder)
    _, times, estimate, truth = tracked_outputs(output_path, truth_rows)
    assert len(times) > 100
    return rms_after_alignment(estimate, truth)


def slam_replay(folder, output, arguments):
    done = run([REPLAY, folder, '-o=%s' % output] + arguments, timeout=1800)
    assert done.returncode == 0, done.stderr
    return done


def odometry_replay(replayed, folder):
    """The outputs of the odometry alone on `folder`: one run for every test
    that compares with it (the loop's serves two tests)."""
    done, outputs = replayed(folder)
    assert done.returncode == 0, done.stderr
    return outputs


@pytest.fixture
def clips(sample_clip):
    """Each kind of clip rendered once for the session, on first use (the
    sample serves two rows here and the mapping tests)."""

    def clip(make):
        folder = sample_clip(make)
        # A recorder that falls behind (a very busy machine) stores frame
        # records without their pictures, and the figures of such a
        # recording are not those of the clip.
        assert sample_cache.no_dropped_frames(folder), \
            'the sample tool dropped pictures while recording %s' % ' '.join(make)
        return folder

    return clip


@pytest.mark.parametrize('name,make,gap', CLIPS, ids=[c[0] for c in CLIPS])
def test_slam_at_defaults_is_never_worse_than_odometry_alone(clips, replayed, tmp_path, name, make, gap):
    folder = clips(make)
    if gap:
        folder = without_imu(folder, tmp_path / 'gap', *gap)

    trajectory = tmp_path / 'key_frames.jsonl'
    vio, slam = run_together(
        lambda: odometry_replay(replayed, folder),
        lambda: slam_replay(folder, tmp_path / 'slam.jsonl',
                            ['-useSlam=true', '-blockingSlamResults=true', '-keyFrameTrajectoryPath=%s' % trajectory]))
    vio_ate = ate(vio, folder)
    slam_ate = ate(tmp_path / 'slam.jsonl', folder)
    print('%s: ATE odometry alone %.2f cm, SLAM at its defaults %.2f cm' % (name, 100 * vio_ate, 100 * slam_ate))
    assert slam_ate <= vio_ate + ALLOWED_LOSS

    if gap:
        # The odometry was reset, and SLAM went on with its map: the key
        # frames saved at the end start before the gap.
        assert 'tracking is lost' in slam.stderr
        times = [json.loads(line)['time'] for line in open(trajectory)]
        assert min(times) < gap[0] < max(times)


def test_offline_mapping_halves_the_loop_point_error(clips, replayed, tmp_path):
    folder = clips(LOOP)
    vio, _ = run_together(
        lambda: odometry_replay(replayed, folder),
        lambda: slam_replay(folder, tmp_path / 'offline.jsonl',
                            ['-parameterSets=offline-mapping', '-blockingSlamResults=true']))
    _, vio_loop, laps = loop_figures(vio, folder)
    offline_ate, offline_loop, _ = loop_figures(tmp_path / 'offline.jsonl', folder)
    print('loop: %d returns; loop-point error odometry alone %.2f cm, offline-mapping %.2f cm (ATE %.2f cm)'
          % (laps, 100 * vio_loop, 100 * offline_loop, 100 * offline_ate))
    assert offline_loop < 0.5 * vio_loop
