"""Localising against a saved map, end to end: the loop recording is mapped
once with SLAM and its map saved; a second recording of the same room and
path, with other sensor noise, is replayed with that map loaded and fixed,
its SLAM results fed back into the filter as map-point measurements at the
observing key points. The fed-back run must track the truth within 5 cm and
at least as well as the odometry alone on the same recording.

The ATE (after position-and-yaw alignment) is computed here from the output
files and the recording's ground truth. The two runs are compared over the
times at which both were tracking: a run that starts tracking a little later
skips part of the clip, and its figure over its own span is not the other's.
"""


import numpy as np
import pytest

from conftest import BUILD_DIR, REPLAY, require_sample_tools, run_together
from replay_program import ground_truth, rms_after_alignment, run, tracked_outputs
import sample_cache


pytestmark = pytest.mark.long


def tracked(output_path, folder):
    """The times, positions and true positions of a run's tracking outputs."""
    outputs, times, estimate, truth = tracked_outputs(output_path, ground_truth(folder))
    assert len(times) > 0.8 * len(outputs), 'too few outputs are tracking'
    return times, estimate, truth


def ate_over(run, times):
    """The ATE of a tracked run over those of its outputs at `times`."""
    keep = np.isin(run[0], times)
    return rms_after_alignment(run[1][keep], run[2][keep])


@pytest.fixture(scope='module')
def second_pass(tmp_path_factory):
    """The second recording, the first pass's saved map and the tracking
    outputs of the odometry alone on the second recording."""
    require_sample_tools()
    root = tmp_path_factory.mktemp('feedback')
    first, second = run_together(
        lambda: sample_cache.made_sample(BUILD_DIR, ['--loop'], name='first', timeout=900),
        lambda: sample_cache.made_sample(BUILD_DIR, ['--loop', '--noise-seed=7'], name='second', timeout=900))
    # A recorder that falls behind (a very busy machine) stores frame records
    # without their pictures: a map or a run from such a recording is not
    # the clip's, and its figures would fail the bar for the wrong reason.
    for folder in (first, second):
        assert sample_cache.no_dropped_frames(folder), \
            'the sample tool dropped pictures while recording %s' % folder.name

    map_path = root / 'map.bin'
    vio_output = root / 'vio.jsonl'
    mapped, vio = run_together(
        lambda: run([REPLAY, first, '-useSlam=true', '-blockingSlamResults=true', '-mapSavePath=%s' % map_path,
                     '-o=%s' % (root / 'first.jsonl')], timeout=900),
        lambda: run([REPLAY, second, '-o=%s' % vio_output], timeout=900))
    assert mapped.returncode == 0, mapped.stderr
    assert map_path.stat().st_size > 0
    assert vio.returncode == 0, vio.stderr
    return second, map_path, tracked(vio_output, second)


def fed_run(second_pass, output, *extra):
    second, map_path, _ = second_pass
    fed = run([REPLAY, second, '-useSlam=true', '-blockingSlamResults=true', '-mapLoadPath=%s' % map_path,
               '-fixedMap=true', '-slamFeedbackMode=POINTS_STACKED', '-o=%s' % output] + list(extra), timeout=900)
    assert fed.returncode == 0, fed.stderr
    return tracked(output, second)


def test_map_points_fed_back_beat_the_odometry(second_pass, tmp_path):
    # The map points are applied at the noise they are gated at (8 px by
    # default): the first pass's map points are off by a centimetre or two, a
    # pixel or more at the room's depths, and that error is shared by every
    # pass over them. Applied far tighter (0.05 px was tried), the filter
    # follows the map's own error and ends worse than the odometry alone.
    vio = second_pass[2]
    fed = fed_run(second_pass, tmp_path / 'fed.jsonl')
    # Outputs of one recording share their frames' times exactly.
    common = np.intersect1d(vio[0], fed[0])
    assert len(common) > 0.8 * max(len(vio[0]), len(fed[0])), 'the runs track at too few common times'
    vio_ate, ate = ate_over(vio, common), ate_over(fed, common)
    whole = rms_after_alignment(fed[1], fed[2])
    print('second pass ATE over %.1f-%.1f s: VIO alone %.4f m, fed back %.4f m (fed back over its whole run %.4f m)'
          % (common[0], common[-1], vio_ate, ate, whole))
    assert ate <= vio_ate
    assert whole < 0.05
