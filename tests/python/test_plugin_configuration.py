"""The depth-camera plugin's configuration text as a user meets it: the
rendered device capture replayed through velmora-replay with the text the
plugin hands to its engine as the capture's vio_config.yaml, by default and
for a record that saves the SLAM map."""

import pytest

from conftest import BUILD_DIR
from replay_program import metres, run, summary_of

REPLAY = BUILD_DIR / 'bin' / 'velmora-replay'


def with_configuration(capture, folder, text):
    """The capture's recording with `text` as its vio_config.yaml."""
    folder.mkdir()
    for name in ('calibration.json', 'data.jsonl', 'frames1', 'frames2'):
        (folder / name).symlink_to(capture / name)
    (folder / 'vio_config.yaml').write_text(text)
    return folder


def replay(folder, outputs):
    if not REPLAY.exists():
        pytest.skip('velmora-replay is not built')
    replayed = run([REPLAY, folder, '-o=%s' % outputs])
    assert replayed.returncode == 0, replayed.stderr
    summary = summary_of(replayed.stdout)
    assert summary['recording replayed completely'] == 'yes'
    return summary


def test_the_default_text_tracks_the_device_capture(objects, device_capture, tmp_path):
    text = objects.pluginConfigurationYaml()
    assert text == 'depthErrorScale: 0.1\nparameterSets: [wrapper-base,oak-d,live]\n'
    summary = replay(with_configuration(device_capture, tmp_path / 'capture', text), tmp_path / 'outputs.jsonl')
    assert metres(summary['ATE, position and yaw aligned']) < 0.02


def test_the_map_saving_text_tracks_and_writes_the_map(objects, device_capture, tmp_path):
    saved = tmp_path / 'maps' / 'room.bin'
    saved.parent.mkdir()
    text = objects.pluginConfigurationYaml(useSlam=True, mapSavePath=str(saved))
    assert 'mapSavePath: %s\n' % saved in text
    summary = replay(with_configuration(device_capture, tmp_path / 'capture', text), tmp_path / 'outputs.jsonl')
    assert metres(summary['ATE, position and yaw aligned']) < 0.02
    assert saved.stat().st_size > 0


# The whole device sample (20 s of motion) is where the device's parameter
# sets show: the plugin names "wrapper-base", "oak-d" and "live" after its own
# lines, and they switch on the accelerometer stationarity test and set the
# visual update's noise, which must not cost the estimate its accuracy.


@pytest.mark.long
@pytest.mark.parametrize('saveMap', [False, True], ids=['default text', 'map-saving text'])
def test_the_whole_device_sample_replays_under_2_cm(objects, whole_device_sample, tmp_path, saveMap):
    saved = tmp_path / 'room.bin'
    text = objects.pluginConfigurationYaml(useSlam=saveMap, mapSavePath=str(saved) if saveMap else '')
    summary = replay(with_configuration(whole_device_sample, tmp_path / 'capture', text), tmp_path / 'outputs.jsonl')
    if saveMap:
        assert saved.stat().st_size > 0
    assert metres(summary['ATE, position and yaw aligned']) < 0.02
