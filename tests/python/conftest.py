"""Shared fixtures of the Python tests.

The tests import `velmora` from the build tree (scripts/test.sh puts
build/python on PYTHONPATH). Engine objects that Python cannot make itself
(outputs, bitmaps, frames, mapping output) come from the test-only extension
module velmora_test_objects, built into build/tests/python beside it. Replay tests
play a small stereo recording written by synthetic_recording. Recordings
made by the sample tool come from the machine's shared test cache
(sample_cache.py), for reading only: the session fails at its end when a
test changed one.
"""

import concurrent.futures
import importlib
import os
import pathlib
import shutil
import subprocess
import sys
import threading

import pytest

import velmora

import device_captures
import sample_cache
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

def core_count():
    """The cores this process may run on: those taskset leaves it, not all of
    the machine's."""
    return len(os.sched_getaffinity(0))


def run_together(*jobs):
    """Calls each job (a function of no arguments) and returns their results
    in order, running as many at once as this process has cores. A replay
    keeps about one core busy (the engine's threads hand work on to each
    other), so independent long replays side by side fill a small machine
    that one at a time would leave half idle. The first job that raised
    raises here, once every job has finished."""
    workers = min(len(jobs), core_count())
    if workers <= 1:
        return [job() for job in jobs]
    with concurrent.futures.ThreadPoolExecutor(max_workers=workers) as pool:
        futures = [pool.submit(job) for job in jobs]
        concurrent.futures.wait(futures)
        return [future.result() for future in futures]


class MadeOnce:
    """Values made once per key for the whole test session; a caller that asks
    for a key being made waits for it. A making that raised is not kept, so
    the next caller tries again (and sees the failure itself)."""

    def __init__(self):
        self._lock = threading.Lock()
        self._entries = {}

    def get(self, key, make):
        with self._lock:
            entry = self._entries.setdefault(key, [threading.Lock()])
        with entry[0]:
            if len(entry) == 1:
                entry.append(make())
            return entry[1]


_folders_lock = threading.Lock()


def _new_folder(tmp_path_factory, name):
    # mktemp numbers its folders by looking at those there: one at a time.
    with _folders_lock:
        return tmp_path_factory.mktemp(name)


@pytest.fixture(scope='session')
def sample_clip():
    """velmora-make-sample's recording for a list of arguments, made once
    on the machine (sample_cache.py) for every test that replays the same
    clip: a function of the arguments (after the folder) giving the finished
    recording's folder. A test that needs ffmpeg for its clip skips without
    it first. Tests only read the folder: the replay writes nothing into a
    recording."""

    def clip(arguments, timeout=1800):
        require_sample_tools(video=False)
        return sample_cache.made_sample(BUILD_DIR, arguments, name='clip', timeout=timeout)

    return clip


@pytest.fixture(scope='session')
def replayed(tmp_path_factory):
    """velmora-replay run once per test session for each recording and list of
    arguments, for tests that look at the outputs of the same run: a function
    of the folder and the arguments giving the finished process and the path
    of its outputs (-o). Only for arguments that name no file of the calling
    test (those would make every key new anyway)."""
    made = MadeOnce()

    def replay(folder, arguments=(), timeout=1800):
        if not REPLAY.exists():
            pytest.skip('velmora-replay is not built')
        arguments = [str(a) for a in arguments]

        def make():
            outputs = _new_folder(tmp_path_factory, 'replay') / 'outputs.jsonl'
            done = subprocess.run([str(REPLAY), str(folder)] + arguments + ['-o=%s' % outputs], capture_output=True,
                                  text=True, timeout=timeout)
            return done, outputs

        return made.get((str(folder),) + tuple(arguments), make)

    return replay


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
# takes a while, so it is kept in the shared test cache (device_captures.py),
# where the plugin's native tests find it too.
DEVICE_CAPTURE_SECONDS = 3


@pytest.fixture(scope='session')
def device_capture():
    folder, why = device_captures.cached_capture(BUILD_DIR, DEVICE_CAPTURE_SECONDS)
    if folder is None:
        pytest.skip(why)
    return folder


@pytest.fixture(scope='session')
def whole_device_sample():
    """The sample tool's whole device sample (`--device --png`, 20 s), for
    the tests that replay it: the cached capture that depthai_end_to_end.py
    plays. Its `--truth` only adds the depth pictures and the true
    calibration beside the recording; the recording itself is the same."""
    folder, why = device_captures.cached_capture(BUILD_DIR, device_captures.WHOLE_SAMPLE_SECONDS)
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


def pytest_sessionfinish(session, exitstatus):
    # A recording from the shared cache that a test changed would hand every
    # later run on the machine wrong data until checked again: say which,
    # and fail.
    changed = sample_cache.check_handed_out()
    if changed:
        reporter = session.config.pluginmanager.get_plugin('terminalreporter')
        for text in changed:
            message = 'a test changed a shared cached recording: %s' % text
            if reporter is not None:
                reporter.write_line(message, red=True)
            else:
                print(message, file=sys.stderr)
        session.exitstatus = pytest.ExitCode.TESTS_FAILED


def pytest_configure(config):
    # Long end-to-end runs (a minute of recording or more): `-m "not long"`
    # leaves them out of a quick run.
    config.addinivalue_line('markers', 'long: a long end-to-end run')
