"""velmora.depthai.Session as a Python user meets it: on a scripted device
whose queues hold exactly the messages a test puts there
(tests/wrappers/dai_plugin/session_devices.py), and on the simulated device
playing the rendered device capture, for outputs and mapping outputs."""

import gc
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import depthai as dai
import velmora
from velmora import depthai as vd

from conftest import BUILD_DIR

DEVICES = pathlib.Path(__file__).resolve().parent.parent / 'wrappers' / 'dai_plugin'
if str(DEVICES) not in sys.path:
    sys.path.insert(0, str(DEVICES))

import session_devices  # noqa: E402

TERMINATED = 'Velmora SDK:  error: terminated during waitForOutput (not safe)'
ENGINE_THREADS = {'daiReader', 'vio', 'vioOutput', 'allOutput', 'mapperOutput', 'RecJSONL'}


def session_threads():
    names = []
    for task in pathlib.Path('/proc/self/task').iterdir():
        try:
            name = (task / 'comm').read_text().strip()
        except OSError:
            continue  # ended meanwhile
        if name in ENGINE_THREADS:
            names.append(name)
    return names


def wait_until(done, seconds=60.0):
    end = time.monotonic() + seconds
    while not done():
        if time.monotonic() > end:
            return False
        time.sleep(0.002)
    return True


def scripted(**keywords):
    """A pipeline of the plugin (stereo pictures unless told otherwise) and
    a scripted device for it."""
    keywords.setdefault('useFeatureTracker', False)
    return vd.Pipeline(dai.Pipeline(), **keywords), session_devices.ScriptedDevice()


def put_groups(device, first, count, roles=('primary', 'secondary')):
    for k in range(first, first + count):
        session_devices.group(device, k, list(roles))


@pytest.fixture
def no_threads_left():
    yield
    assert wait_until(lambda: not session_threads(), 30), session_threads()


def identity(n):
    return [[1.0 if r == c else 0.0 for c in range(n)] for r in range(n)]


def test_a_fresh_session_has_nothing_and_work_is_deprecated(no_threads_left):
    pipeline, device = scripted()
    session = pipeline.startSession(device)
    assert isinstance(session, vd.Session)
    assert session.hasOutput() is False
    assert session.getOutput() is None
    with pytest.raises(RuntimeError) as error:
        session.work()
    assert str(error.value) == 'Velmora SDK:  error: Session::work() is DEPRECATED'
    assert 'daiReader' in session_threads()
    session.close()


POSE = velmora.Pose.fromMatrix(0.5, identity(4))

# (method, arguments, None when accepted, else the exception)
INPUTS = [
    ('addTrigger', (1.5, 7), None),
    ('addTrigger', (2, 7), None),
    ('addTrigger', ('1.5', 7), TypeError),
    ('addTrigger', (1.5, 7.0), TypeError),
    ('addAbsolutePose', (POSE, identity(3), -1.0), None),
    ('addAbsolutePose', (POSE, np.eye(3) * 0.01, 0.1), None),
    ('addAbsolutePose', (POSE, identity(3)[:2], -1.0), TypeError),
    ('addAbsolutePose', (POSE, [[1, 0], [0, 1], [0, 0]], -1.0), TypeError),
    ('addAbsolutePose', (None, identity(3), -1.0), TypeError),
    ('addGnss', (1.0, velmora.WgsCoordinates(), identity(3)), None),
    ('addGnss', (1.0, POSE, identity(3)), TypeError),
    ('getRgbCameraPose', (None,), TypeError),
]


@pytest.mark.parametrize('method, arguments, error', INPUTS,
                         ids=['%s #%d' % (row[0], k) for k, row in enumerate(INPUTS)])
def test_inputs_the_caller_forwards(method, arguments, error):
    pipeline, device = scripted()
    with pipeline.startSession(device) as session:
        if error is None:
            assert getattr(session, method)(*arguments) is None
        else:
            with pytest.raises(error):
                getattr(session, method)(*arguments)


def test_the_class_cannot_be_called():
    with pytest.raises(TypeError):
        vd.Session()


def test_with_binds_the_session_itself_and_closes_it_on_an_exception(no_threads_left):
    pipeline, device = scripted()
    started = pipeline.startSession(device)
    with pytest.raises(KeyError):
        with started as session:
            assert session is started
            raise KeyError('inside')
    with pytest.raises(RuntimeError) as error:
        started.waitForOutput()
    assert str(error.value) == TERMINATED


def test_close_twice_and_inside_with_and_what_a_closed_session_does(no_threads_left):
    pipeline, device = scripted()
    with pipeline.startSession(device) as session:
        session.close()
        session.close()
    assert session.getOutput() is None
    assert session.hasOutput() is False
    with pytest.raises(RuntimeError) as error:
        session.waitForOutput()
    assert str(error.value) == TERMINATED
    with pytest.raises(RuntimeError):
        session.addTrigger(1.0, 1)


def test_another_thread_runs_while_one_waits_and_a_close_wakes_it(no_threads_left):
    pipeline, device = scripted()
    session = pipeline.startSession(device)
    waiting = threading.Event()
    outcome = []

    def wait():
        waiting.set()
        try:
            session.waitForOutput()
            outcome.append('an output')
        except RuntimeError as error:
            outcome.append(str(error))
    waiter = threading.Thread(target=wait)
    waiter.start()
    assert waiting.wait(10)
    # This thread runs Python code while the waiter blocks in the session.
    counted = sum(range(200000))
    time.sleep(0.05)
    assert waiter.is_alive() and not outcome
    closer = threading.Thread(target=session.close)
    closer.start()
    closer.join(30)
    waiter.join(30)
    assert not closer.is_alive() and not waiter.is_alive()
    assert outcome == [TERMINATED]
    assert counted == 19999900000


def test_hooks_are_those_of_the_pipeline_when_the_session_starts(no_threads_left):
    pipeline, device = scripted()
    log = session_devices.HookLog()
    pipeline.hooks.imu = log.hook('imu')
    pipeline.hooks.monoPrimary = log.hook('monoPrimary')
    pipeline.hooks.monoSecondary = None
    session = pipeline.startSession(device)
    later = session_devices.HookLog()
    pipeline.hooks.monoSecondary = later.hook('monoSecondary')
    pipeline.hooks.monoPrimary = later.hook('monoPrimary')
    assert pipeline.hooks.monoSecondary is not None
    put_groups(device, 0, 3)
    assert device.wait_taken()
    session.close()
    assert log.calls == ['imu imu 3', 'monoPrimary primary #0', 'imu imu 3', 'monoPrimary primary #1',
                         'imu imu 3', 'monoPrimary primary #2']
    assert later.calls == []


def raising_session(capfd):
    """A session whose depth hook raised on the first group it saw."""
    pipeline, device = scripted(useFeatureTracker=True)
    pipeline.hooks.depth = session_devices.raising_hook()
    session = pipeline.startSession(device)
    put_groups(device, 0, 1, ('depth', 'trackedFeatures'))
    assert wait_until(session.hasOutput)
    assert 'Velmora SDK: WARN: the session stopped reading the device: ' in capfd.readouterr().err
    return session


def test_a_raising_hook_reaches_get_output_once(capfd, no_threads_left):
    session = raising_session(capfd)
    with pytest.raises(ValueError) as error:
        session.getOutput()
    assert str(error.value) == 'a hook failed'
    # Once; the reader has ended, and the interpreter goes on.
    assert session.getOutput() is None
    with pytest.raises(RuntimeError) as error:
        session.waitForOutput()
    assert 'no output will come' in str(error.value)
    assert sum([1, 2]) == 3
    session.close()


def test_close_raises_an_error_no_read_raised_once(capfd, no_threads_left):
    session = raising_session(capfd)
    with pytest.raises(ValueError):
        session.close()
    session.close()
    session = raising_session(capfd)
    with pytest.raises(ValueError):
        with session:
            pass


def test_an_exception_leaving_with_is_not_masked_by_a_kept_error(capfd, no_threads_left, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, 'unraisablehook', reported.append)
    session = raising_session(capfd)
    with pytest.raises(KeyError):
        with session:
            raise KeyError('the block')
    assert len(reported) == 1
    assert isinstance(reported[0].exc_value, ValueError)
    assert reported[0].object is session


class NoCalibration(session_devices.ScriptedDevice):
    """A device stand-in with nothing stored."""

    def readCalibration(self):
        raise OSError('no calibration stored')


def test_a_device_that_raises_while_starting_leaves_nothing_running(no_threads_left):
    pipeline = vd.Pipeline(dai.Pipeline())
    with pytest.raises(OSError) as error:
        pipeline.startSession(NoCalibration())
    assert str(error.value) == 'no calibration stored'
    assert session_threads() == []
    with pytest.raises(AttributeError):
        pipeline.startSession(object())
    assert session_threads() == []


def test_a_session_outlives_its_pipeline(no_threads_left):
    pipeline, device = scripted()
    session = pipeline.startSession(device)
    del pipeline
    gc.collect()
    put_groups(device, 0, 2)
    assert device.wait_taken()
    session.close()


def test_interpreter_exit_with_a_session_open_ends_cleanly(tmp_path):
    script = tmp_path / 'open_session.py'
    script.write_text(textwrap.dedent('''
        import sys
        sys.path[:0] = %r
        import depthai as dai
        from velmora import depthai as vd
        import session_devices
        pipeline = vd.Pipeline(dai.Pipeline(), useFeatureTracker=False)
        device = session_devices.ScriptedDevice()
        calls = []
        pipeline.hooks.monoPrimary = calls.append
        session = pipeline.startSession(device)
        for k in range(3):
            session_devices.group(device, k, ['primary', 'secondary'])
        assert device.wait_taken()
        assert len(calls) == 3
        print('left open')
    ''' % [str(pathlib.Path(__file__).resolve().parent / 'simulated_depthai'), str(DEVICES),
           str(pathlib.Path(__file__).resolve().parent)]))
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60,
                            env={'PYTHONPATH': str(BUILD_DIR / 'python')})
    assert result.returncode == 0, result.stderr
    assert result.stdout == 'left open\n'
    assert 'Fatal' not in result.stderr and 'Traceback' not in result.stderr, result.stderr


# ---------------------------------------------------------------------------
# Outputs, on the simulated device playing the rendered capture


@pytest.fixture(scope='module')
def rendered(device_capture):
    """A session with a mapper callback over the rendered capture in
    lockstep, read with hasOutput and getOutput: what was read in order
    (each output with the colour camera's pose there, or the error a read
    raised), the mapper callback's calls (type, key frames, final), the
    error the close at the end of the with block raised, and the device's
    calibration handler. The callback raises on its second call and on the
    final map, which comes while the session closes."""
    mapped = []

    def onMapperOutput(output):
        mapped.append((type(output), len(output.map.keyFrames), output.finalMap))
        if len(mapped) == 2:
            raise KeyError('the mapper callback failed')
        if output.finalMap:
            raise ValueError('the final map was refused')

    daiPipeline = dai.Pipeline()
    pipeline = vd.Pipeline(daiPipeline, vd.Configuration(), onMapperOutput)
    device = session_devices.simulated_device(daiPipeline, str(device_capture))
    handler = device.readCalibration()
    read = []
    closed = []
    try:
        with pipeline.startSession(device) as session:
            quiet = None
            while True:
                if session.hasOutput():
                    try:
                        output = session.getOutput()
                    except KeyError as error:
                        read.append(error)
                        continue
                    read.append((output, session.getRgbCameraPose(output)))
                    quiet = None
                elif session_devices.wait_for_end(device, 0.01):
                    # Every capture taken: the engine's last outputs follow.
                    quiet = quiet or time.monotonic()
                    if time.monotonic() - quiet > 0.5:
                        break
                    time.sleep(0.005)
    except ValueError as error:
        closed.append(error)
    finally:
        device.close()
    return read, mapped, closed, handler


def outputs_of(read):
    return [entry for entry in read if isinstance(entry, tuple)]


def test_outputs_are_read_after_has_output_one_at_a_time(rendered):
    read = outputs_of(rendered[0])
    assert len(read) >= 3
    times = [output.pose.time for output, _ in read]
    assert all(isinstance(output, velmora.VioOutput) for output, _ in read)
    assert times == sorted(set(times))


def test_a_mapper_callback_error_reaches_the_next_read_once_and_outputs_go_on(rendered):
    read, mapped, _, _ = rendered
    errors = [k for k, entry in enumerate(read) if not isinstance(entry, tuple)]
    assert len(errors) == 1
    assert str(read[errors[0]]) == "'the mapper callback failed'"
    assert 0 < errors[0] < len(read) - 1
    assert all(kind is velmora.mapping.MapperOutput for kind, _, _ in mapped)
    # The last mapping output is the final one, delivered at close.
    assert [final for _, _, final in mapped] == [False] * (len(mapped) - 1) + [True]
    assert len(mapped) >= 3


def test_an_error_of_the_final_map_at_close_is_raised_by_close(rendered):
    _, mapped, closed, _ = rendered
    assert mapped[-1][2]
    assert [str(error) for error in closed] == ['the final map was refused']


def test_the_colour_camera_pose_is_the_primary_pose_times_colour_to_primary(rendered):
    read, _, _, handler = rendered
    left, color = dai.CameraBoardSocket.CAM_B, dai.CameraBoardSocket.CAM_A
    colorToLeft = np.array(handler.getCameraExtrinsics(color, left), dtype=float)
    colorToLeft[:3, 3] *= 0.01  # centimetres
    rectification = np.eye(4)
    rectification[:3, :3] = handler.getStereoLeftRectificationRotation()
    colorToPrimary = rectification @ colorToLeft
    for output, rgb in outputs_of(read):
        primaryToWorld = np.array(output.getCameraPose(0).getCameraToWorldMatrix())
        np.testing.assert_allclose(rgb.getCameraToWorldMatrix(), primaryToWorld @ colorToPrimary, atol=1e-6)
        assert rgb.pose.time == output.pose.time
        assert rgb.camera.getIntrinsicMatrix()[2, 2] == 1.0
