"""The simulated depth camera on the rendered device capture, against
references computed here (OpenCV and numpy) from the capture's truth: the
rectified pair, the depth, the tracked features and the calibration; and
the sample tool's device mode as a user runs it."""

import itertools
import json

import cv2
import numpy as np
import pytest

import depthai as dai
from depthai import simulation as sim

from conftest import DEVICE_CAPTURE_SECONDS, MAKE_SAMPLE, REPLAY
from replay_program import metres, run, summary_of


# IMU to left camera of an "OAK-D-S2" board, as the plugin's board table has it.
OAK_D_S2_IMU_TO_LEFT = np.array([[0, 1, 0, 0.052], [1, 0, 0, 0.013662], [0, 0, -1, 0.0025], [0, 0, 0, 1]])
LEFT, RIGHT, COLOR = dai.CameraBoardSocket.CAM_B, dai.CameraBoardSocket.CAM_C, dai.CameraBoardSocket.CAM_A


@pytest.fixture(scope='module')
def source(device_capture):
    return sim.RecordingSource(device_capture)


@pytest.fixture(scope='module')
def truth(device_capture):
    """The true imuToCamera of the left, right and colour cameras."""
    cameras = json.loads((device_capture / 'truth_calibration.json').read_text())['cameras']
    return [np.array(camera['imuToCamera'], dtype=float) for camera in cameras]


@pytest.fixture(scope='module')
def handler(source):
    pipeline = dai.Pipeline()
    imu = pipeline.createIMU()
    out = pipeline.createXLinkOut()
    out.setStreamName('imu')
    imu.out.link(out.input)
    for sensor in (dai.IMUSensor.ACCELEROMETER_RAW, dai.IMUSensor.GYROSCOPE_RAW):
        imu.enableIMUSensor(sensor, 400)
    with dai.Device(pipeline, source, pace=None) as device:
        return device.readCalibration()


def stereo_streams(source, first, last, withTracker=False, withDepth=False):
    """Rectified pairs (and the left's features and the depth) of captures
    first .. last - 1, the device starting at capture `first`."""
    pipeline = dai.Pipeline()
    stereo = pipeline.createStereoDepth()
    stereo.setLeftRightCheck(True)
    stereo.setSubpixel(True)
    stereo.setDepthAlign(dai.RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT)
    for socket, port in ((LEFT, stereo.left), (RIGHT, stereo.right)):
        camera = pipeline.createMonoCamera()
        camera.setBoardSocket(socket)
        camera.out.link(port)
    outputs = {'left': stereo.rectifiedLeft, 'right': stereo.rectifiedRight}
    if withDepth:
        outputs['depth'] = stereo.depth
    if withTracker:
        tracker = pipeline.createFeatureTracker()
        stereo.rectifiedLeft.link(tracker.inputImage)
        outputs['features'] = tracker.outputFeatures
    for name, port in outputs.items():
        out = pipeline.createXLinkOut()
        out.setStreamName(name)
        port.link(out.input)
    captures = list(itertools.islice(source.captures(), first, last))
    part = sim.CaptureSource(source.calibration, source.monoSize, source.colorSize, captures=captures)
    results = []
    with dai.Device(pipeline, part, pace=None) as device:
        queues = {name: device.getOutputQueue(name, 4, False) for name in outputs}
        for capture in captures:
            results.append((capture, {name: queue.get() for name, queue in queues.items()}))
    return results


def picture(message, shape):
    return message.getData().reshape(shape)


class Rectification:
    """The rectified left camera against the raw one, from the handler: the
    rectified pictures use the right camera's intrinsic matrix and the left
    rectification rotation."""

    def __init__(self, handler, size):
        width, height = size
        self.size = size
        self.rectified = np.array(handler.getCameraIntrinsics(RIGHT, width, height))
        self.raw = np.array(handler.getCameraIntrinsics(LEFT, width, height))
        self.distortion = np.array(handler.getDistortionCoefficients(LEFT))
        self.rotation = np.array(handler.getStereoLeftRectificationRotation())

    def rawRays(self, pixels):
        """Raw left camera rays (z = 1 not assumed) of rectified pixels."""
        rays = np.linalg.inv(self.rectified) @ np.c_[pixels, np.ones(len(pixels))].T
        return self.rotation.T @ rays

    def rawPixels(self, rays):
        projected, _ = cv2.projectPoints(rays.T.reshape(-1, 1, 3), np.zeros(3), np.zeros(3), self.raw, self.distortion)
        return projected.reshape(-1, 2)

    def pointsAt(self, pixels, depth):
        """Raw left camera points seen at rectified pixels, their z from the
        true depth picture (millimetres) at the nearest raw pixel; NaN where
        it has none."""
        rays = self.rawRays(pixels)
        raw = np.rint(self.rawPixels(rays)).astype(int)
        width, height = self.size
        inside = (raw[:, 0] >= 0) & (raw[:, 1] >= 0) & (raw[:, 0] < width) & (raw[:, 1] < height) & (rays[2] > 0)
        z = np.full(len(pixels), np.nan)
        z[inside] = depth[raw[inside, 1], raw[inside, 0]] / 1000.0
        z[z == 0] = np.nan
        return rays / rays[2] * z

    def project(self, points):
        rectified = self.rotation @ points
        return (self.rectified @ (rectified / rectified[2]))[:2].T


def test_rectified_pairs_match_on_one_row(source):
    width, height = source.monoSize
    offsets = []
    for capture, messages in stereo_streams(source, 0, 1) + stereo_streams(source, 58, 59):
        left = picture(messages['left'], (height, width))
        right = picture(messages['right'], (height, width))
        for x, y in cv2.goodFeaturesToTrack(left, 200, 0.01, 15).reshape(-1, 2).astype(int):
            if not (110 <= x < width - 10 and 15 <= y < height - 16):
                continue
            # The left patch searched for in the right picture, 5 rows up and
            # down and up to 100 pixels of disparity.
            scores = cv2.matchTemplate(right[y - 12:y + 13, x - 107:x + 8], left[y - 7:y + 8, x - 7:x + 8],
                                       cv2.TM_CCOEFF_NORMED)
            _, best, _, (column, row) = cv2.minMaxLoc(scores)
            if best < 0.9 or row in (0, scores.shape[0] - 1):
                continue
            above, centre, below = scores[row - 1, column], scores[row, column], scores[row + 1, column]
            offsets.append(row + 0.5 * (above - below) / (above - 2 * centre + below) - 5)
    offsets = np.abs(offsets)
    assert len(offsets) > 150
    assert np.mean(offsets < 0.5) > 0.97
    assert np.median(offsets) < 0.1


def test_depth_matches_the_true_depth(source, handler):
    width, height = source.monoSize
    rectification = Rectification(handler, source.monoSize)
    columns, rows = np.meshgrid(np.arange(width), np.arange(height))
    pixels = np.c_[columns.ravel(), rows.ravel()].astype(float)
    for capture, messages in stereo_streams(source, 0, 1, withDepth=True) + stereo_streams(source, 59, 60, withDepth=True):
        # z along the rectified left camera's axis of the point the raw left
        # camera sees there.
        points = rectification.pointsAt(pixels, capture.truth.depth)
        expected = (rectification.rotation @ points)[2] * 1000.0
        depth = np.frombuffer(messages['depth'].getData().tobytes(), '<u2').astype(float)
        both = np.isfinite(expected) & (depth > 0)
        assert both.mean() > 0.7
        relative = np.abs(depth[both] - expected[both]) / expected[both]
        assert np.mean(relative < 0.03) > 0.8, capture.time


def test_features_move_as_depth_and_motion_move_them(source, handler, truth):
    rectification = Rectification(handler, source.monoSize)
    frames = stereo_streams(source, 49, 61, withTracker=True)
    imuToLeft = truth[0]

    def leftToWorld(capture):
        return capture.truth.imuToWorld @ np.linalg.inv(imuToLeft)

    def features(messages):
        return {f.id: (f.position.x, f.position.y) for f in messages['features'].trackedFeatures}

    displacements = []
    for (first, firstMessages), (second, secondMessages) in [(frames[i], frames[i + 1]) for i in range(0, 11, 2)] + \
            [(frames[0], frames[-1])]:
        before, after = features(firstMessages), features(secondMessages)
        common = sorted(set(before) & set(after))
        p0 = np.array([before[i] for i in common])
        p1 = np.array([after[i] for i in common])
        points = rectification.pointsAt(p0, first.truth.depth)
        known = np.all(np.isfinite(points), axis=0)
        moved = np.linalg.inv(leftToWorld(second)) @ leftToWorld(first) @ np.r_[points[:, known], np.ones((1, known.sum()))]
        predicted = rectification.project(moved[:3])
        error = np.linalg.norm(predicted - p1[known], axis=1)
        assert known.sum() > 150
        assert np.mean(error < 1.0) > 0.95, (first.time, second.time)
        displacements.append(np.median(np.linalg.norm(p1 - p0, axis=1)))
    # The features did move: a few pixels per frame, tens over the span.
    assert min(displacements[:-1]) > 2.0 and displacements[-1] > 20.0


def test_handler_extrinsics_compose_to_the_true_imu_to_camera(source, handler, truth):
    def metresOf(extrinsics):
        matrix = np.array(extrinsics, dtype=float)
        matrix[:3, 3] /= 100.0
        return matrix

    assert handler.eepromToJson()['boardName'] == 'OAK-D-S2'
    imuToLeft, imuToRight, imuToColor = truth
    np.testing.assert_allclose(OAK_D_S2_IMU_TO_LEFT, imuToLeft, atol=1e-12)
    leftToRight = metresOf(handler.getCameraExtrinsics(LEFT, RIGHT))
    colorToLeft = metresOf(handler.getCameraExtrinsics(COLOR, LEFT))
    np.testing.assert_allclose(leftToRight @ OAK_D_S2_IMU_TO_LEFT, imuToRight, atol=1e-6)
    np.testing.assert_allclose(np.linalg.inv(colorToLeft) @ OAK_D_S2_IMU_TO_LEFT, imuToColor, atol=1e-6)
    np.testing.assert_allclose(metresOf(handler.getCameraExtrinsics(COLOR, RIGHT)), leftToRight @ colorToLeft,
                               atol=1e-9)
    np.testing.assert_allclose(metresOf(handler.getCameraExtrinsics(RIGHT, COLOR)),
                               np.linalg.inv(leftToRight @ colorToLeft), atol=1e-9)

    # The rectified frames are parallel, with the baseline along x.
    rotationLeft = np.array(handler.getStereoLeftRectificationRotation())
    rotationRight = np.array(handler.getStereoRightRectificationRotation())
    for rotation in (rotationLeft, rotationRight):
        np.testing.assert_allclose(rotation @ rotation.T, np.eye(3), atol=1e-12)
    np.testing.assert_allclose(rotationRight @ leftToRight[:3, :3] @ rotationLeft.T, np.eye(3), atol=1e-9)
    baseline = rotationRight @ leftToRight[:3, 3]
    assert baseline[0] == pytest.approx(-np.linalg.norm(baseline), abs=1e-9)

    # Intrinsics and distortion at the pictures' sizes are the cameras'.
    cameras = json.loads((source.folder / 'truth_calibration.json').read_text())['cameras']
    for socket, camera in zip((LEFT, RIGHT, COLOR), cameras):
        intrinsics = handler.getCameraIntrinsics(socket, camera['imageWidth'], camera['imageHeight'])
        np.testing.assert_allclose(intrinsics, [[camera['focalLengthX'], 0, camera['principalPointX']],
                                                [0, camera['focalLengthY'], camera['principalPointY']], [0, 0, 1]],
                                   atol=1e-9)
        coefficients = handler.getDistortionCoefficients(socket)
        assert coefficients[:8] == camera['distortionCoefficients'] and coefficients[8:] == [0.0] * 6


def test_the_colour_camera_sees_what_the_left_one_sees(source, handler, truth):
    # Points of the true depth, projected into the colour camera with the
    # handler's calibration, land where the colour picture's luma has the
    # left picture's texture.
    capture = next(itertools.islice(source.captures(), 58, 59))
    width, height = source.monoSize
    colorWidth, colorHeight = source.colorSize
    raw = np.array(handler.getCameraIntrinsics(LEFT, width, height))
    columns, rows = np.meshgrid(np.arange(40, width - 40, 4), np.arange(40, height - 40, 4))
    pixels = np.c_[columns.ravel(), rows.ravel()].astype(np.float64)
    normalized = cv2.undistortPoints(pixels.reshape(-1, 1, 2), raw,
                                     np.array(handler.getDistortionCoefficients(LEFT))).reshape(-1, 2)
    z = capture.truth.depth[rows.ravel(), columns.ravel()] / 1000.0
    points = np.c_[normalized, np.ones(len(z))] * z[:, None]
    leftToColor = np.linalg.inv(np.array(handler.getCameraExtrinsics(COLOR, LEFT)))
    leftToColor[:3, 3] /= 100.0
    projected, _ = cv2.projectPoints(points, cv2.Rodrigues(leftToColor[:3, :3])[0], leftToColor[:3, 3],
                                     np.array(handler.getCameraIntrinsics(COLOR, colorWidth, colorHeight)),
                                     np.array(handler.getDistortionCoefficients(COLOR)))
    projected = projected.reshape(-1, 2)
    luma = cv2.cvtColor(capture.color, cv2.COLOR_RGB2GRAY).astype(np.float32)
    inside = (z > 0) & np.all(projected >= 1, axis=1) & (projected[:, 0] < colorWidth - 2) & \
        (projected[:, 1] < colorHeight - 2)
    sampled = cv2.remap(luma, projected[inside, 0].astype(np.float32).reshape(-1, 1),
                        projected[inside, 1].astype(np.float32).reshape(-1, 1), cv2.INTER_LINEAR).ravel()
    left = capture.left[rows.ravel(), columns.ravel()][inside].astype(np.float32)
    assert inside.sum() > 3000
    # The same texture up to the two pictures' sensor noise (2 grey levels
    # each) and resampling; a pixel and a half off, far less alike.
    shifted = cv2.remap(luma, (projected[inside, 0] + 1.5).astype(np.float32).reshape(-1, 1),
                        projected[inside, 1].astype(np.float32).reshape(-1, 1), cv2.INTER_LINEAR).ravel()
    aligned = np.mean(np.abs(sampled - left))
    assert aligned < 3.0
    assert np.mean(np.abs(shifted - left)) > 2 * aligned


# ---------------------------------------------------------------------------
# The sample tool's device mode as a user runs it.


def test_device_capture_replays(device_capture, device_capture_replay):
    replayed = device_capture_replay
    assert replayed.returncode == 0, replayed.stderr
    summary = summary_of(replayed.stdout)
    assert int(summary['frames fed']) == DEVICE_CAPTURE_SECONDS * 20 + 1
    assert int(summary['ground-truth pairs']) > 0
    names = {path.name for path in device_capture.iterdir()}
    assert {'color', 'depth', 'device_calibration.json', 'truth_calibration.json', 'frames1', 'frames2'} <= names
    assert len(list((device_capture / 'color').iterdir())) == DEVICE_CAPTURE_SECONDS * 20 + 1


@pytest.mark.long
def test_a_whole_device_sample_replays_to_under_a_centimetre(whole_device_sample, tmp_path):
    replayed = run([REPLAY, whole_device_sample, '-o=%s' % (tmp_path / 'outputs.jsonl')])
    assert replayed.returncode == 0, replayed.stderr
    assert metres(summary_of(replayed.stdout)['ATE, position and yaw aligned']) < 0.01


@pytest.mark.parametrize('arguments, message', [
    (['--device', '--mono'], '--device and --mono exclude each other'),
    (['--device', '--flight'], '--device and --flight exclude each other'),
    (['--device', '--resolution=720p'], 'unknown resolution in --resolution=720p'),
    (['--truth'], '--resolution and --truth need --device'),
])
def test_device_usage_errors(tmp_path, arguments, message):
    if not MAKE_SAMPLE.exists():
        pytest.skip('velmora-make-sample is not built')
    refused = run([MAKE_SAMPLE, tmp_path / 'capture'] + arguments)
    assert refused.returncode == 2
    assert message in refused.stderr
    assert not (tmp_path / 'capture').exists()


def test_an_existing_folder_is_left_untouched(tmp_path):
    if not MAKE_SAMPLE.exists():
        pytest.skip('velmora-make-sample is not built')
    (tmp_path / 'capture').mkdir()
    (tmp_path / 'capture' / 'mine.txt').write_text('keep')
    refused = run([MAKE_SAMPLE, tmp_path / 'capture', '--device', '--duration=1'])
    assert refused.returncode == 1
    assert 'exists already' in refused.stderr
    assert [p.name for p in (tmp_path / 'capture').iterdir()] == ['mine.txt']
    assert [p.name for p in tmp_path.iterdir()] == ['capture']
