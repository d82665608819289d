"""Shared fixtures of the Python tests.

The tests import `velmora` from the build tree (scripts/test.sh puts
build/python on PYTHONPATH). Engine objects that Python cannot make itself
(outputs, bitmaps, frames, mapping output) come from the test-only extension
module velmora_test_objects, built into build/tests/python beside it. Replay tests
play a small stereo recording written by synthetic_recording.
"""

import importlib
import pathlib
import shutil
import subprocess
import sys

import pytest

import velmora

import device_captures
import synthetic_recording

BUILD_DIR = pathlib.Path(velmora.__file__).resolve().parent.parent
REPLAY = BUILD_DIR / 'bin' / 'velmora-replay'
MAKE_SAMPLE = BUILD_DIR / 'bin' / 'velmora-make-sample'


def require_sample_tools(video=True):
    """Skips the calling test unless the replay program and the sample tool
    are built and, for samples with video pictures, ffmpeg is installed."""
    if not REPLAY.exists() or not MAKE_SAMPLE.exists():
        pytest.skip('velmora-replay and velmora-make-sample are not built')
    if video and shutil.which('ffmpeg') is None:
        pytest.skip('ffmpeg is not installed')

# The simulated depth camera: a `depthai` package that runs pipelines on
# rendered or recorded captures, for the depth-camera plugin's tests.
SIMULATED_DEPTHAI = pathlib.Path(__file__).resolve().parent / 'simulated_depthai'
if str(SIMULATED_DEPTHAI) not in sys.path:
    sys.path.insert(0, str(SIMULATED_DEPTHAI))


@pytest.fixture(scope='session')
def objects():
    folder = BUILD_DIR / 'tests' / 'python'
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))
    try:
        return importlib.import_module('velmora_test_objects')
    except ImportError as error:
        raise RuntimeError('velmora_test_objects not found in %s: build with VELMORA_BUILD_TESTS=ON' % folder) from error


@pytest.fixture(scope='session')
def recording(tmp_path_factory):
    return synthetic_recording.write_recording(tmp_path_factory.mktemp('recordings') / 'stereo')


# The rendered device capture shared by the simulated device's tests: 2 s
# still, then the first second of the motion, with the true depth. Rendering
# takes a while, so it is kept under the build tree (device_captures.py), where
# the plugin's native tests find it too.
DEVICE_CAPTURE_SECONDS = 3


@pytest.fixture(scope='session')
def device_capture():
    folder, why = device_captures.cached_capture(BUILD_DIR, DEVICE_CAPTURE_SECONDS)
    if folder is None:
        pytest.skip(why)
    return folder


@pytest.fixture(scope='session')
def device_capture_replay(device_capture, tmp_path_factory):
    """velmora-replay of the device capture as rendered (its true
    calibration), run once for every test that looks at it or compares with
    it: the finished process, its outputs written to a session folder."""
    replay = BUILD_DIR / 'bin' / 'velmora-replay'
    if not replay.exists():
        pytest.skip('velmora-replay is not built')
    outputs = tmp_path_factory.mktemp('device-capture-replay') / 'outputs.jsonl'
    return subprocess.run([str(replay), str(device_capture), '-o=%s' % outputs], capture_output=True, text=True,
                          timeout=300)


# A camera 10 cm ahead of the output frame's origin looking along its x axis,
# and a second one 10 cm to its left.
INTRINSICS = [[450.0, 0.0, 319.5], [0.0, 460.0, 239.5], [0.0, 0.0, 1.0]]
CAMERA0_TO_OUTPUT = [[0.0, 0.0, 1.0, 0.1], [-1.0, 0.0, 0.0, 0.0], [0.0, -1.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0]]
CAMERA1_TO_OUTPUT = [[0.0, 0.0, 1.0, 0.1], [-1.0, 0.0, 0.0, 0.1], [0.0, -1.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0]]
STEREO = [(INTRINSICS, 640, 480, CAMERA0_TO_OUTPUT), (INTRINSICS, 640, 480, CAMERA1_TO_OUTPUT)]


def pytest_configure(config):
    # Long end-to-end runs (a minute of recording or more): `-m "not long"`
    # leaves them out of a quick run.
    config.addinivalue_line('markers', 'long: a long end-to-end run')
