"""The simulated depth camera (tests/python/simulated_depthai): pipelines of
every plugin mode run on the rendered device capture, graphs the device
refuses, lockstep and paced production, dropping queues, camera control, and
the recording source with its errors."""

import datetime
import json
import shutil
import subprocess

import numpy as np
import pytest

import depthai as dai
from depthai import simulation as sim

import synthetic_recording
from device_pipeline import build


# ---------------------------------------------------------------------------
# Helpers


def pinhole_calibration(width, height, board='TEST'):
    """A parallel pinhole pair 7.5 cm apart, with a colour camera."""
    def camera(socket, to=None, shift=0.0):
        entry = {'socket': socket, 'width': width, 'height': height,
                 'intrinsics': [[width, 0, width / 2], [0, width, height / 2], [0, 0, 1]],
                 'distortionCoefficients': [0.0] * 14}
        if to:
            entry['extrinsics'] = {'toSocket': to, 'rotation': np.eye(3).tolist(), 'translation': [shift, 0, 0]}
        return entry
    return sim.DeviceCalibration.fromJson({'boardName': board, 'cameras': [
        camera('CAM_A', 'CAM_B', 3.75), camera('CAM_B', 'CAM_C', -7.5), camera('CAM_C')]}, 'test calibration')


def ramp(width, height, offset=0):
    return ((np.arange(width)[None, :] * 3 + np.arange(height)[:, None] + offset) % 200 + 20).astype(np.uint8)


def synthetic_source(count, size=(64, 40), color=False, usbSpeed=dai.UsbSpeed.SUPER, rate=20.0):
    """`count` captures of ramp pictures at `rate` frames per second, with
    five IMU samples each."""
    width, height = size
    captures = []
    for k in range(count):
        imu = [sim.ImuSample(k / rate - (4 - i) / (5 * rate), (0.1 * k, 9.8, 0.0), (0.0, 0.01 * i, 0.0))
               for i in range(5)]
        picture = None
        if color:
            picture = np.dstack([ramp(width, height, k), ramp(width, height, 2 * k), ramp(width, height, 3 * k)])
        captures.append(sim.Capture(k / rate, ramp(width, height, k), ramp(width, height, k + 1), color=picture,
                                    imu=imu))
    return sim.CaptureSource(pinhole_calibration(width, height), size, size if color else None, usbSpeed,
                             captures=captures)


def mono_stream(pipeline, socket=dai.CameraBoardSocket.CAM_B, name='left'):
    camera = pipeline.createMonoCamera()
    camera.setBoardSocket(socket)
    out = pipeline.createXLinkOut()
    out.setStreamName(name)
    camera.out.link(out.input)
    return camera


def read_captures(device, streams, count):
    """Per capture, the message of each image stream and the IMU messages
    that came with it (lockstep: all of a capture's messages are queued
    together)."""
    queues = {name: device.getOutputQueue(name, 8, False) for name in streams}
    captures = []
    for _ in range(count):
        messages = {name: queue.get() for name, queue in queues.items() if name != 'velmora_imu'}
        imu = []
        while 'velmora_imu' in queues and queues['velmora_imu'].has():
            imu.append(queues['velmora_imu'].get())
        captures.append((messages, imu))
    return captures


def seconds(duration):
    assert isinstance(duration, datetime.timedelta)
    return duration.total_seconds()


# ---------------------------------------------------------------------------
# The plugin's modes, each built by hand and run on the rendered capture.

GREY, META, COLOR, DEPTH, FEATURES = 'grey', 'metadata', 'colour', 'depth', 'features'

MODES = [
    ('defaults', {}, {'trackedFeatures': FEATURES, 'depth': DEPTH}),
    ('stereo, rectified only', {'useFeatureTracker': False}, {'primary': GREY, 'secondary': GREY}),
    ('stereo, unrectified', {'useFeatureTracker': False, 'forceUnrectified': True},
     {'primary': GREY, 'secondary': GREY}),
    ('mono with features', {'useStereo': False}, {'primary': META, 'trackedFeatures': FEATURES}),
    ('mono colour', {'useStereo': False, 'useColor': True, 'useFeatureTracker': False}, {'primary': COLOR}),
    ('mono colour with features', {'useStereo': False, 'useColor': True},
     {'primary': META, 'trackedFeatures': FEATURES}),
    ('RGB-D', {'useColor': True}, {'trackedFeatures': FEATURES, 'depth': DEPTH}),
    ('SLAM', {'useSlam': True, 'keyframeCandidateEveryNthFrame': 2},
     {'trackedFeatures': FEATURES, 'depth': DEPTH, 'primaryScript': GREY, 'secondaryScript': GREY}),
]


@pytest.fixture(scope='module')
def recorded(device_capture):
    """The rendered capture's source and its first three captures."""
    source = sim.RecordingSource(device_capture)
    captures = []
    for capture in source.captures():
        captures.append(capture)
        if len(captures) == 3:
            break
    return source, captures


@pytest.mark.parametrize('mode, configuration, expected', MODES, ids=[m[0] for m in MODES])
def test_each_mode_delivers_its_streams(recorded, mode, configuration, expected):
    source, truth = recorded
    pipeline = dai.Pipeline()
    built = build(pipeline, **configuration)
    assert sorted(built.streams) == sorted(['velmora_imu'] + ['velmora_' + name for name in expected])
    with dai.Device(pipeline, source, pace=None) as device:
        captures = read_captures(device, built.streams, 3)

    mono = source.monoSize
    colorMode = configuration.get('useColor', False)
    imageSize = source.colorSize if colorMode and 'primary' in expected else mono
    for k, (messages, imu) in enumerate(captures):
        capture = truth[k]
        # One sequence number per capture; pictures stamped at the end of the exposure.
        stamp = capture.time + capture.exposure * 0.5e-6
        for name, kind in expected.items():
            message = messages['velmora_' + name]
            assert message.getSequenceNum() == k, name
            assert seconds(message.getTimestampDevice()) == pytest.approx(stamp, abs=1e-6), name
            if kind == FEATURES:
                ids = [f.id for f in message.trackedFeatures]
                assert len(ids) > 100 and len(set(ids)) == len(ids)
                positions = np.array([(f.position.x, f.position.y) for f in message.trackedFeatures])
                tracked = source.colorSize if colorMode else mono
                assert positions.min() >= 0 and np.all(positions.max(axis=0) <= np.array(tracked) - 1)
                continue
            script = name.endswith('Script')
            if script and k % 2 == 1:
                # The key-frame script's filler: no picture, same number and time.
                assert message.getWidth() == 0 and message.getHeight() == 0 and len(message.getData()) == 0
                continue
            size = mono if kind in (DEPTH,) or script else imageSize
            assert (message.getWidth(), message.getHeight()) == size, name
            assert seconds(message.getExposureTime()) == pytest.approx(capture.exposure * 1e-6)
            assert message.getExposureTime().microseconds == capture.exposure
            assert message.getSensitivity() == capture.sensitivity
            data = message.getData()
            assert data.dtype == np.uint8 and data.ndim == 1
            bytesPerPixel = {GREY: 1, META: 0, COLOR: 3, DEPTH: 2}[kind]
            assert len(data) == size[0] * size[1] * bytesPerPixel, name
            if kind == COLOR:
                np.testing.assert_array_equal(data.reshape(capture.color.shape), capture.color)
            if kind == DEPTH:
                millimetres = np.frombuffer(data.tobytes(), '<u2')
                assert np.count_nonzero(millimetres) > 0.7 * millimetres.size
                assert 500 < np.median(millimetres[millimetres > 0]) < 12000
        if mode == 'stereo, unrectified':
            np.testing.assert_array_equal(messages['velmora_primary'].getData().reshape(capture.left.shape),
                                          capture.left)
            np.testing.assert_array_equal(messages['velmora_secondary'].getData().reshape(capture.right.shape),
                                          capture.right)
        if mode == 'stereo, rectified only':
            # Rectification moves the picture of the distorted pair.
            rectified = messages['velmora_primary'].getData().reshape(capture.left.shape).astype(int)
            assert np.mean(np.abs(rectified - capture.left)) > 5
        # The IMU readings up to this capture, in batches of at most 15.
        for message in imu:
            assert 1 <= len(message.packets) <= 15
            for packet in message.packets:
                assert seconds(packet.gyroscope.getTimestampDevice()) <= capture.time + 1e-6


def test_the_call_log_lists_what_the_builder_asked_for(recorded):
    pipeline = dai.Pipeline()
    built = build(pipeline, fastImu=True)
    log = sim.callLog(pipeline)
    assert log[0] == sim.Call(pipeline, 'createIMU', ())
    imuCalls = [(c.method, c.args) for c in log if c.target is built.imu]
    assert imuCalls == [('enableIMUSensor', (dai.IMUSensor.ACCELEROMETER_RAW, 500)),
                        ('enableIMUSensor', (dai.IMUSensor.GYROSCOPE_RAW, 400)),
                        ('setBatchReportThreshold', (0,)), ('setMaxBatchReports', (0,))]
    names = [c.args[0] for c in log if c.method == 'setStreamName']
    assert names == built.streams
    links = [(c.target, c.args[0]) for c in log if c.method == 'link']
    assert (built.stereo.rectifiedLeft, built.featureTracker.inputImage) in links
    assert (built.stereo.depth.node, 'setDepthAlign') in [(c.target, c.method) for c in log]
    with pytest.raises(RuntimeError, match='only depthai.node.Script'):
        pipeline.create(object)
    assert sim.callLog(pipeline)[-1] == sim.Call(pipeline, 'create', (object,))


# ---------------------------------------------------------------------------
# Graphs the device refuses, each error naming the node and port.


def _unlinked(p):
    p.createXLinkOut().setStreamName('lonely')


def _fed_twice(p):
    out = p.createXLinkOut()
    out.setStreamName('both')
    for socket in (dai.CameraBoardSocket.CAM_B, dai.CameraBoardSocket.CAM_C):
        camera = p.createMonoCamera()
        camera.setBoardSocket(socket)
        camera.out.link(out.input)


def _same_name(p):
    mono_stream(p, name='twice')
    mono_stream(p, dai.CameraBoardSocket.CAM_C, name='twice')


def _other_script(p):
    camera = mono_stream(p)
    script = p.create(dai.node.Script)
    script.setScript(sim.keyFrameScript(3).replace('counter + 1', 'counter + 2'))
    camera.out.link(script.inputs['in'])
    out = p.createXLinkOut()
    out.setStreamName('script')
    script.outputs['out'].link(out.input)


def _color(p, port='preview', previewSize=(64, 40)):
    color = p.createColorCamera()
    color.setBoardSocket(dai.CameraBoardSocket.CAM_A)
    color.setPreviewSize(*previewSize)
    out = p.createXLinkOut()
    out.setStreamName('color')
    getattr(color, port).link(out.input)
    return color


def _stereo_depth(p, align=None):
    stereo = p.createStereoDepth()
    for socket, port in ((dai.CameraBoardSocket.CAM_B, stereo.left), (dai.CameraBoardSocket.CAM_C, stereo.right)):
        camera = p.createMonoCamera()
        camera.setBoardSocket(socket)
        camera.out.link(port)
    if align:
        stereo.setDepthAlign(align)
    out = p.createXLinkOut()
    out.setStreamName('depth')
    stereo.depth.link(out.input)
    return stereo


def _swapped_stereo(p):
    stereo = p.createStereoDepth()
    for socket, port in ((dai.CameraBoardSocket.CAM_C, stereo.left), (dai.CameraBoardSocket.CAM_B, stereo.right)):
        camera = p.createMonoCamera()
        camera.setBoardSocket(socket)
        camera.out.link(port)
    out = p.createXLinkOut()
    out.setStreamName('rectified')
    stereo.rectifiedLeft.link(out.input)


def _wide_mono(p):
    mono_stream(p).setResolution(dai.MonoCameraProperties.SensorResolution.THE_800_P)


def _tracker_on_colour(p):
    color = _color(p)
    tracker = p.createFeatureTracker()
    color.preview.link(tracker.inputImage)
    out = p.createXLinkOut()
    out.setStreamName('features')
    tracker.outputFeatures.link(out.input)


def _accelerometer_only(p):
    imu = p.createIMU()
    imu.enableIMUSensor(dai.IMUSensor.ACCELEROMETER_RAW, 500)
    out = p.createXLinkOut()
    out.setStreamName('imu')
    imu.out.link(out.input)


def _control_to_tracker(p):
    mono_stream(p)
    tracker = p.createFeatureTracker()
    control = p.createXLinkIn()
    control.setStreamName('control')
    control.out.link(tracker.inputImage)


REFUSED = [
    ('unlinked stream', _unlinked, False, "XLinkOut 'lonely' input: not linked"),
    ('two feeds', _fed_twice, False, "XLinkOut 'both' input: fed by two outputs, MonoCamera #1 out and MonoCamera #2 out"),
    ('stream name twice', _same_name, False, "XLinkOut 'twice': stream name also used by XLinkOut 'twice'"),
    ('other script', _other_script, False, 'Script #2: only the key-frame script can be simulated'),
    ('colour isp', lambda p: _color(p, 'isp'), True, 'ColorCamera #0 isp: only the colour preview'),
    ('preview size', lambda p: _color(p, 'preview', (300, 300)), True,
     'ColorCamera #0 preview: size 300x300, but the capture source takes 64x40 colour pictures'),
    ('no colour camera', _color, False, 'ColorCamera #0: the capture source has no colour camera'),
    ('depth alignment', _stereo_depth, False, 'StereoDepth #0 depth: only depth aligned to RECTIFIED_LEFT'),
    ('swapped stereo pair', _swapped_stereo, False,
     'StereoDepth #0 left: fed by the camera on CAM_C; the stereo pair is CAM_B (left) and CAM_C (right)'),
    ('mono resolution', _wide_mono, False,
     'MonoCamera #0: resolution THE_800_P, but the capture source takes 64x40 pictures'),
    ('unknown socket', lambda p: mono_stream(p, dai.CameraBoardSocket.CAM_D), False,
     'MonoCamera #0: board socket CAM_D has no mono camera'),
    ('tracker on colour', _tracker_on_colour, True,
     'FeatureTracker #2 inputImage: needs grey pictures; ColorCamera #0 preview gives color'),
    ('one IMU sensor', _accelerometer_only, False, 'IMU #0 out: GYROSCOPE_RAW is not enabled'),
    ('control to tracker', _control_to_tracker, False,
     "XLinkIn 'control' out: only camera control can be simulated, not input to FeatureTracker #2 inputImage"),
]


@pytest.mark.parametrize('name, make, color, message', REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_graphs_name_node_and_port(name, make, color, message):
    pipeline = dai.Pipeline()
    make(pipeline)
    with pytest.raises(RuntimeError) as refused:
        dai.Device(pipeline, synthetic_source(0, color=color), pace=None)
    assert 'the simulated device cannot run this pipeline: ' + message in str(refused.value)


# ---------------------------------------------------------------------------
# Production: lockstep, pacing, dropping queues, camera control.


def transcript(device, streams, count):
    """Every message of `count` captures as plain values."""
    lines = []
    for messages, imu in read_captures(device, streams, count):
        for name in sorted(messages):
            message = messages[name]
            if hasattr(message, 'trackedFeatures'):
                lines.append((name, message.getSequenceNum(), seconds(message.getTimestampDevice()),
                              [(f.id, f.position.x, f.position.y) for f in message.trackedFeatures]))
            else:
                lines.append((name, message.getSequenceNum(), seconds(message.getTimestampDevice()),
                              message.getWidth(), message.getData().tobytes()))
        for batch in imu:
            lines.append([(p.acceleroMeter.x, p.gyroscope.z, seconds(p.gyroscope.getTimestampDevice()))
                          for p in batch.packets])
    return lines


def test_lockstep_repeats_message_for_message(recorded):
    source, _ = recorded
    runs = []
    for _ in range(2):
        pipeline = dai.Pipeline()
        built = build(pipeline, useSlam=True, keyframeCandidateEveryNthFrame=2)
        with dai.Device(pipeline, source, pace=None) as device:
            runs.append(transcript(device, built.streams, 4))
    assert len(runs[0]) >= 16
    assert runs[0] == runs[1]


class FakeClock:
    def __init__(self):
        self.now = 1000.0
        self.slept = 0.0

    def monotonic(self):
        return self.now

    def sleep(self, seconds):
        self.now += seconds
        self.slept += seconds


def test_pacing_follows_the_clock():
    slept = {}
    for pace in (1.0, 2.0):
        pipeline = dai.Pipeline()
        mono_stream(pipeline)
        clock = FakeClock()
        device = dai.Device(pipeline, synthetic_source(11), pace=pace, clock=clock)
        assert sim.waitForEnd(device, 30)
        device.close()
        assert sim.producedCaptures(device) == 11
        slept[pace] = clock.slept
    # 11 captures at 20 fps span 0.5 s of the source's time.
    assert slept[1.0] == pytest.approx(0.5, abs=1e-9)
    assert slept[2.0] == pytest.approx(0.25, abs=1e-9)


def test_a_host_that_stops_reading_gets_drops_not_a_blocked_producer():
    pipeline = dai.Pipeline()
    mono_stream(pipeline)
    with dai.Device(pipeline, synthetic_source(20), pace=1000.0) as device:
        queue = device.getOutputQueue('left', 3, False)
        assert sim.waitForEnd(device, 30), 'the producer finished although nobody read'
        assert sim.producedCaptures(device) == 20
        # Whatever arrived before the queue was opened was kept in the
        # default 16; every arrival at a full queue pushed the oldest out.
        assert sim.droppedMessages(device, 'left') == 17
        assert [queue.get().getSequenceNum() for _ in range(3)] == [17, 18, 19]
        assert not queue.has()
        with pytest.raises(RuntimeError, match="no more messages on 'left': the capture source has ended"):
            queue.get()


def test_manual_exposure_scales_later_pictures():
    pipeline = dai.Pipeline()
    camera = mono_stream(pipeline)
    control = pipeline.createXLinkIn()
    control.setStreamName('control')
    control.out.link(camera.inputControl)
    source = synthetic_source(3)
    with dai.Device(pipeline, source, pace=None) as device:
        queue = device.getOutputQueue('left', 4, False)
        while not queue.has():
            pass
        # Sent while the device waits for capture 0 to be taken: capture 1
        # is the first taken with it. Twice the exposure at 1.5 times the
        # sensitivity: three times the light.
        command = dai.CameraControl()
        command.setManualExposure(10000, 600)
        device.getInputQueue('control').send(command)
        first, second = queue.get(), queue.get()
    capture0, capture1 = source._captures[0], source._captures[1]
    np.testing.assert_array_equal(first.getData(), capture0.left.ravel())
    expected = np.clip(np.rint(capture1.left.astype(float) * 3.0), 0, 255).astype(np.uint8)
    np.testing.assert_array_equal(second.getData(), expected.ravel())
    assert (first.getExposureTime().microseconds, first.getSensitivity()) == (5000, 400)
    assert (second.getExposureTime().microseconds, second.getSensitivity()) == (10000, 600)
    # The middle of the exposure stays at the capture's time.
    assert seconds(second.getTimestampDevice()) == pytest.approx(capture1.time + 0.005, abs=1e-6)


def test_usb_speed_and_calibration_come_from_the_source():
    pipeline = dai.Pipeline()
    mono_stream(pipeline)
    with dai.Device(pipeline, synthetic_source(1, usbSpeed=dai.UsbSpeed.HIGH), pace=None) as device:
        assert device.getUsbSpeed() is dai.UsbSpeed.HIGH
        assert device.getUsbSpeed().value < dai.UsbSpeed.SUPER.value
        handler = device.readCalibration()
        assert handler.eepromToJson()['boardName'] == 'TEST'
        extrinsics = np.array(handler.getCameraExtrinsics(dai.CameraBoardSocket.CAM_A, dai.CameraBoardSocket.CAM_C))
        np.testing.assert_allclose(extrinsics[:3, 3], [-3.75, 0, 0])
        with pytest.raises(RuntimeError, match='no calibration for socket CAM_E'):
            handler.getCameraIntrinsics(dai.CameraBoardSocket.CAM_E, 64, 40)


# ---------------------------------------------------------------------------
# Bad input.


def test_unknown_stream_names_are_refused_by_name():
    pipeline = dai.Pipeline()
    mono_stream(pipeline)
    with dai.Device(pipeline, synthetic_source(1), pace=None) as device:
        with pytest.raises(RuntimeError, match="no output stream named 'velmora_nope'"):
            device.getOutputQueue('velmora_nope', 4, False)
        with pytest.raises(RuntimeError, match="no input stream named 'left'"):
            device.getInputQueue('left')


def test_a_producer_error_reaches_the_host(recording, tmp_path):
    # A recording whose fourth left picture is missing.
    broken = tmp_path / 'broken'
    shutil.copytree(recording.folder, broken)
    (broken / 'frames1' / '00000003.png').unlink()
    pipeline = dai.Pipeline()
    mono_stream(pipeline)
    device = dai.Device(pipeline, sim.RecordingSource(broken), pace=None)
    queue = device.getOutputQueue('left', 4, False)
    assert [queue.get().getSequenceNum() for _ in range(3)] == [0, 1, 2]
    assert sim.waitForEnd(device, 30)
    for call in (queue.has, queue.get, device.close):
        with pytest.raises(RuntimeError, match='frames1/00000003.png: no such file'):
            call()


def write_lines(path, records):
    path.write_text(''.join(json.dumps(record) + '\n' for record in records))


def test_missing_or_malformed_source_files_are_named(recording, tmp_path):
    def copy(name):
        folder = tmp_path / name
        shutil.copytree(recording.folder, folder)
        return folder

    folder = copy('no-data')
    (folder / 'data.jsonl').unlink()
    with pytest.raises(FileNotFoundError, match='no-data/data.jsonl: no such file'):
        sim.RecordingSource(folder)

    folder = copy('bad-line')
    lines = (folder / 'data.jsonl').read_text().splitlines()
    lines[5] = lines[5][:-3]
    (folder / 'data.jsonl').write_text('\n'.join(lines) + '\n')
    with pytest.raises(ValueError, match='bad-line/data.jsonl line 6: not JSON'):
        sim.RecordingSource(folder)

    folder = copy('bad-frame')
    lines = (folder / 'data.jsonl').read_text().splitlines()
    frame = next(i for i, line in enumerate(lines) if '"frames"' in line)
    lines[frame] = json.dumps({'frames': [{'cameraInd': 0}], 'number': 0, 'time': 0.1})
    (folder / 'data.jsonl').write_text('\n'.join(lines) + '\n')
    with pytest.raises(ValueError, match='bad-frame/data.jsonl line %d: malformed record' % (frame + 1)):
        sim.RecordingSource(folder)

    folder = copy('bad-calibration')
    (folder / 'device_calibration.json').write_text('{"boardName": "X", "cameras": [{"socket": "CAM_B"}]}')
    with pytest.raises(ValueError, match='bad-calibration/device_calibration.json camera 0: missing or malformed'):
        sim.RecordingSource(folder)

    folder = copy('no-calibration')
    (folder / 'calibration.json').unlink()
    with pytest.raises(FileNotFoundError, match='no-calibration/calibration.json: no such file'):
        sim.RecordingSource(folder)

    folder = copy('no-pictures')
    shutil.rmtree(folder / 'frames2')
    with pytest.raises(FileNotFoundError, match='no-pictures: no pictures for camera 1'):
        sim.RecordingSource(folder)


# ---------------------------------------------------------------------------
# The recording source.


def test_a_plain_recording_gets_a_simulated_board(recording):
    source = sim.RecordingSource(recording.folder)
    assert source.calibration.boardName == 'SIMULATED'
    cameras = json.loads((recording.folder / 'calibration.json').read_text())['cameras']
    imuToLeft, imuToRight = (np.array(c['imuToCamera'], dtype=float) for c in cameras)
    pipeline = dai.Pipeline()
    mono_stream(pipeline)
    with dai.Device(pipeline, source, pace=None) as device:
        handler = device.readCalibration()
        leftToRight = np.array(handler.getCameraExtrinsics(dai.CameraBoardSocket.CAM_B, dai.CameraBoardSocket.CAM_C))
        leftToRight[:3, 3] /= 100.0
        np.testing.assert_allclose(leftToRight @ imuToLeft, imuToRight, atol=1e-12)
        assert handler.getDistortionCoefficients(dai.CameraBoardSocket.CAM_C) == [0.0] * 14
        np.testing.assert_allclose(handler.getCameraIntrinsics(dai.CameraBoardSocket.CAM_B, 160, 120),
                                   [[100, 0, 80], [0, 100, 60], [0, 0, 1]])
        queue = device.getOutputQueue('left', 4, False)
        for k in range(3):
            message = queue.get()
            np.testing.assert_array_equal(message.getData().reshape(120, 160), recording.pictures[0][k])
            assert seconds(message.getTimestampDevice()) == pytest.approx(recording.frame_times[k] + 0.0025, abs=1e-6)


def test_videos_are_decoded_by_ffmpeg(recording, tmp_path):
    if shutil.which('ffmpeg') is None:
        pytest.skip('ffmpeg is not installed')
    folder = synthetic_recording.copy_with_videos(recording.folder, tmp_path / 'videos')
    source = sim.RecordingSource(folder)
    captures = source.captures()
    # Lossless videos give back the pictures.
    for k in range(len(recording.frame_times)):
        capture = next(captures)
        np.testing.assert_array_equal(capture.left, recording.pictures[0][k])
        np.testing.assert_array_equal(capture.right, recording.pictures[1][k])
    captures.close()
    # A video shorter than the recording ends the captures with its name.
    shutil.copy(folder / 'data2.mkv', tmp_path / 'short.mkv')
    subprocess.run(['ffmpeg', '-v', 'error', '-i', str(tmp_path / 'short.mkv'), '-frames:v', '2', '-c:v', 'ffv1',
                    '-y', str(folder / 'data2.mkv')], check=True, timeout=60)
    with pytest.raises(ValueError, match='data2.mkv: ended after 2 pictures'):
        list(sim.RecordingSource(folder).captures())


def test_imu_readings_arrive_whole_and_in_order(device_capture):
    records = [json.loads(line) for line in (device_capture / 'data.jsonl').read_text().splitlines()]
    gyroscope = [(r['time'], r['sensor']['values']) for r in records
                 if 'sensor' in r and r['sensor']['type'] == 'gyroscope']
    accelerometer = [(r['time'], r['sensor']['values']) for r in records
                     if 'sensor' in r and r['sensor']['type'] == 'accelerometer']
    lastFrame = max(r['time'] for r in records if 'frames' in r)
    pipeline = dai.Pipeline()
    imu = pipeline.createIMU()
    imu.enableIMUSensor(dai.IMUSensor.ACCELEROMETER_RAW, 500)
    imu.enableIMUSensor(dai.IMUSensor.GYROSCOPE_RAW, 400)
    imu.setBatchReportThreshold(8)
    imu.setMaxBatchReports(15)
    out = pipeline.createXLinkOut()
    out.setStreamName('imu')
    imu.out.link(out.input)
    packets = []
    with dai.Device(pipeline, sim.RecordingSource(device_capture), pace=None) as device:
        queue = device.getOutputQueue('imu', 50, False)
        while True:
            try:
                message = queue.get()
            except RuntimeError:
                break
            assert 8 <= len(message.packets) <= 15
            packets.extend(message.packets)
    # Every reading up to the last frame, except fewer than 8 still batching.
    expected = [g for g in gyroscope if g[0] <= lastFrame]
    assert len(expected) - 8 < len(packets) <= len(expected)
    for packet, (time, rate), (accelerometerTime, acceleration) in zip(packets, expected, accelerometer):
        assert accelerometerTime == time
        assert seconds(packet.gyroscope.getTimestampDevice()) == pytest.approx(time, abs=1e-6)
        assert seconds(packet.acceleroMeter.getTimestampDevice()) == pytest.approx(time, abs=1e-6)
        assert [packet.gyroscope.x, packet.gyroscope.y, packet.gyroscope.z] == rate
        assert [packet.acceleroMeter.x, packet.acceleroMeter.y, packet.acceleroMeter.z] == acceleration
