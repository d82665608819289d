"""ICP in the SLAM pipeline as a user switches it on: a generated loop
recording replayed with SLAM and stereo point clouds on its key frames, with
the `icp` and `icp-loop-closure` parameter sets (ICP between consecutive key
frames, ICP refinement of loop closures, proximity loop closures, multi-way
registration after each loop closure), and with the same sets but ICP off
(`-icpEnabled=false`): the sets also weigh the pose graph differently, which
is not ICP's doing.

Both figures are computed here from the program's output files and the
recording's ground truth (numpy), after position-and-yaw alignment: the ATE of
the outputs (checked against the program's own summary) and the RMS error of
the key-frame trajectory the program writes. ICP must make neither worse.

On this recording the odometry knows the motion between key frames to about
a millimetre, ICP on stereo depth to one or two centimetres: its alignments
disagree with the odometry far more often than an ICP as accurate as the
odometry would, so the pipeline keeps every odometry link (an alignment that
happens to land near the odometry is no better than the rest). ICP may make
neither figure worse by any amount.
"""

import json

import numpy as np
import pytest

from conftest import BUILD_DIR, REPLAY, require_sample_tools, run_together
from replay_program import ground_truth, metres, rms_after_alignment, run, summary_of, tracked_outputs
import sample_cache


pytestmark = pytest.mark.long

STEREO_CLOUDS = ['-useSlam=true', '-keyframeStereoDepth=true', '-useRectification=true',
                 '-computeStereoPointCloud=true', '-blockingSlamResults=true']


@pytest.fixture(scope='module')
def loop_recording():
    require_sample_tools()
    # A lap and a half: one return to the start for the loop closures.
    return sample_cache.made_sample(BUILD_DIR, ['--loop', '--duration=45'], name='loop', timeout=900)


def key_frame_error(trajectory_path, truth_rows):
    rows = [json.loads(line) for line in open(trajectory_path) if line.strip()]
    assert len(rows) > 10
    times = np.array([row['time'] for row in rows])
    estimate = np.array([[row['position'][k] for k in 'xyz'] for row in rows])
    inside = (times >= truth_rows[0, 0]) & (times <= truth_rows[-1, 0])
    times, estimate = times[inside], estimate[inside]
    truth = np.stack([np.interp(times, truth_rows[:, 0], truth_rows[:, 1 + k]) for k in range(3)], axis=1)
    return rms_after_alignment(estimate, truth)


def replay_figures(folder, tmp_path, name, extra):
    output = tmp_path / (name + '.jsonl')
    trajectory = tmp_path / (name + '-key-frames.jsonl')
    result = run([REPLAY, folder, *STEREO_CLOUDS, *extra, '-keyFrameTrajectoryPath=%s' % trajectory,
                  '-o=%s' % output], timeout=1800)
    assert result.returncode == 0, result.stderr
    truth_rows = ground_truth(folder)
    _, _, estimate, truth = tracked_outputs(output, truth_rows)
    ate = rms_after_alignment(estimate, truth)
    summary = summary_of(result.stdout)
    assert abs(metres(summary['ATE, position and yaw aligned']) - ate) < 1e-6
    return ate, key_frame_error(trajectory, truth_rows)


SETS = '-parameterSets=icp,icp-loop-closure'


def test_icp_makes_neither_error_worse(loop_recording, tmp_path):
    (plain_ate, plain_key_frames), (icp_ate, icp_key_frames) = run_together(
        lambda: replay_figures(loop_recording, tmp_path, 'plain', [SETS, '-icpEnabled=false']),
        lambda: replay_figures(loop_recording, tmp_path, 'icp', [SETS]))
    print('ATE without ICP %.6f m, with %.6f m; key-frame trajectory error without %.6f m, with %.6f m'
          % (plain_ate, icp_ate, plain_key_frames, icp_key_frames))
    assert icp_ate <= plain_ate
    assert icp_key_frames <= plain_key_frames
