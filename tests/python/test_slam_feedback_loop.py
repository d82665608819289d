"""Localising against a saved map, end to end: the loop recording is mapped
once with SLAM and its map saved; a second recording of the same room and
path, with other sensor noise, is replayed with that map loaded and fixed,
its SLAM results fed back into the filter as map-point measurements at the
observing key points. The fed-back run must track the truth within 5 cm and
at least as well as the odometry alone on the same recording.

The ATE (after position-and-yaw alignment over the whole run) is computed
here from the output files and the recording's ground truth.
"""


import pytest

from conftest import BUILD_DIR, REPLAY, require_sample_tools, run_together
from replay_program import ground_truth, rms_after_alignment, run, tracked_outputs
import sample_cache


pytestmark = pytest.mark.long


def ate_of(output_path, folder):
    outputs, times, estimate, truth = tracked_outputs(output_path, ground_truth(folder))
    assert len(times) > 0.8 * len(outputs), 'too few outputs are tracking'
    return rms_after_alignment(estimate, truth)


@pytest.fixture(scope='module')
def second_pass(tmp_path_factory):
    """The second recording, the first pass's saved map and the ATE of the
    odometry alone on the second recording."""
    require_sample_tools()
    root = tmp_path_factory.mktemp('feedback')
    first, second = run_together(
        lambda: sample_cache.made_sample(BUILD_DIR, ['--loop'], name='first', timeout=900),
        lambda: sample_cache.made_sample(BUILD_DIR, ['--loop', '--noise-seed=7'], name='second', timeout=900))
    # A recorder that falls behind (a very busy machine) stores frame records
    # without their pictures: a map or a run from such a recording is not
    # the clip's, and its figures would fail the bar for the wrong reason.
    for folder in (first, second):
        assert '"droppedFrame"' not in (folder / 'data.jsonl').read_text(), \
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
    return second, map_path, ate_of(vio_output, second)


def fed_ate(second_pass, output, *extra):
    second, map_path, _ = second_pass
    fed = run([REPLAY, second, '-useSlam=true', '-blockingSlamResults=true', '-mapLoadPath=%s' % map_path,
               '-fixedMap=true', '-slamFeedbackMode=POINTS_STACKED', '-o=%s' % output] + list(extra), timeout=900)
    assert fed.returncode == 0, fed.stderr
    return ate_of(output, second)


def test_map_points_fed_back_beat_the_odometry(second_pass, tmp_path):
    # The map points are applied at the noise they are gated at (8 px by
    # default): the first pass's map points are off by a centimetre or two, a
    # pixel or more at the room's depths, and that error is shared by every
    # pass over them. Applied far tighter (0.05 px was tried), the filter
    # follows the map's own error and ends worse than the odometry alone.
    vio_ate = second_pass[2]
    ate = fed_ate(second_pass, tmp_path / 'fed.jsonl')
    print('second pass ATE: VIO alone %.4f m, fed back %.4f m' % (vio_ate, ate))
    assert ate <= vio_ate
    assert ate < 0.05
