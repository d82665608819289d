"""The depth-camera plugin's calibration text as a user meets it: the
rendered device capture, its calibration.json replaced by the text the
plugin makes from the simulated device's stored calibration, replayed
through velmora-replay beside the capture with its true calibration."""

import json

from depthai import simulation as sim

from conftest import BUILD_DIR
from device_pipeline import stored_calibration_device
from replay_program import metres, run, summary_of

REPLAY = BUILD_DIR / 'bin' / 'velmora-replay'


def converted(objects, capture, **configuration):
    """The plugin's calibration text for a device storing the capture's
    device calibration."""
    source = sim.RecordingSource(capture)
    with stored_calibration_device(source.calibration, source.monoSize, source.colorSize) as device:
        return objects.pluginCalibrationJson(device, **configuration)


def replayed_summary(replayed):
    assert replayed.returncode == 0, replayed.stderr
    summary = summary_of(replayed.stdout)
    assert summary['recording replayed completely'] == 'yes'
    return summary


def test_the_converted_stereo_calibration_replays_as_the_true_one(objects, device_capture, device_capture_replay,
                                                                   tmp_path):
    # device_capture_replay skips when velmora-replay is not built.
    # The capture's pictures are the raw ones: the stereo text without
    # rectification describes them.
    text = converted(objects, device_capture, useFeatureTracker=False, forceUnrectified=True)
    assert [camera['model'] for camera in json.loads(text)['cameras']] == ['brown-conrady', 'brown-conrady']
    folder = tmp_path / 'converted'
    folder.mkdir()
    for name in ('data.jsonl', 'vio_config.yaml', 'frames1', 'frames2'):
        (folder / name).symlink_to(device_capture / name)
    (folder / 'calibration.json').write_text(text)

    replayed = run([REPLAY, folder, '-o=%s' % (tmp_path / 'converted.jsonl')])
    summary = replayed_summary(replayed)
    assert 'WARN' not in replayed.stderr, replayed.stderr
    truth = replayed_summary(device_capture_replay)
    ate = metres(summary['ATE, position and yaw aligned'])
    assert abs(ate - metres(truth['ATE, position and yaw aligned'])) < 0.001
    assert ate < 0.02
