"""What a simulated device captures: the device calibration, and captures
of the left and right mono cameras (sockets CAM_B and CAM_C), the optional
colour camera (CAM_A) and the IMU, from a CaptureSource."""

import collections
import copy

import numpy as np

from ._enums import CameraBoardSocket, UsbSpeed

ImuSample = collections.namedtuple('ImuSample', 'time accelerometer gyroscope')
ImuSample.__doc__ = """One IMU reading: time in seconds, accelerometer (m/s^2) and gyroscope (rad/s)
as three numbers each, both taken at that time."""

Truth = collections.namedtuple('Truth', 'imuToWorld depth')
Truth.__doc__ = """Ground truth of a capture: imuToWorld (4 x 4, the IMU's pose in a z-up world)
and depth (uint16 millimetres of the raw left picture, 0 for none), either
None when unknown."""


class Capture:
    """One capture of the device's cameras at `time` (seconds; the middle of
    the exposure): `left` and `right` (uint8 H x W grey pictures), `color`
    (uint8 H x W x 3, red first, or None), `exposure` (microseconds) and
    `sensitivity` (ISO) with which the pictures were taken, `imu` (the
    ImuSamples since the previous capture, oldest first) and `truth` (a
    Truth or None)."""

    __slots__ = ('time', 'left', 'right', 'color', 'exposure', 'sensitivity', 'imu', 'truth')

    def __init__(self, time, left, right, *, color=None, exposure=5000, sensitivity=400, imu=(), truth=None):
        self.time = float(time)
        self.left = left
        self.right = right
        self.color = color
        self.exposure = int(exposure)
        self.sensitivity = int(sensitivity)
        self.imu = tuple(imu)
        self.truth = truth


class CameraCalibration:
    """One camera of a device calibration, in the device's units: the
    intrinsic matrix at the sensor's full width x height, the 14 coefficients
    of OpenCV's distortion model (k1, k2, p1, p2, k3, k4, k5, k6, s1 .. s4,
    tau x, tau y) and, when set, the extrinsics to another socket (4 x 4,
    this camera's coordinates to that camera's, translation in centimetres)."""

    def __init__(self, width, height, intrinsics, distortion, toSocket=None, extrinsics=None):
        self.width = int(width)
        self.height = int(height)
        self.intrinsics = np.array(intrinsics, dtype=np.float64).reshape(3, 3)
        self.distortion = [float(c) for c in distortion]
        self.toSocket = toSocket
        self.extrinsics = None if extrinsics is None else np.array(extrinsics, dtype=np.float64).reshape(4, 4)


def _socket(name, where):
    try:
        return CameraBoardSocket[name]
    except (KeyError, TypeError):
        raise ValueError('%s: unknown camera socket %r' % (where, name)) from None


def _matrix(value, rows, columns, where):
    try:
        matrix = np.array(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise ValueError('%s: not a %d x %d matrix of numbers' % (where, rows, columns)) from None
    if matrix.shape != (rows, columns) or not np.all(np.isfinite(matrix)):
        raise ValueError('%s: not a %d x %d matrix of finite numbers' % (where, rows, columns))
    return matrix


class DeviceCalibration:
    """The calibration a device stores: its board name and its cameras by
    socket (CameraCalibration). The stereo pair is CAM_B (left) and CAM_C
    (right)."""

    stereoLeft = CameraBoardSocket.CAM_B
    stereoRight = CameraBoardSocket.CAM_C

    def __init__(self, boardName, cameras):
        self.boardName = str(boardName)
        self.cameras = dict(cameras)

    @classmethod
    def fromJson(cls, data, origin):
        """From the device_calibration.json form:
        {"boardName", "cameras": [{"socket", "width", "height", "intrinsics",
        "distortionCoefficients", "extrinsics": {"toSocket", "rotation",
        "translation"}}]}; errors name `origin`."""
        if not isinstance(data, dict) or not isinstance(data.get('cameras'), list):
            raise ValueError('%s: expected an object with a "cameras" array' % origin)
        cameras = {}
        for index, entry in enumerate(data['cameras']):
            where = '%s camera %d' % (origin, index)
            try:
                socket = _socket(entry['socket'], where)
                width, height = entry['width'], entry['height']
                if not all(isinstance(v, int) and v > 0 for v in (width, height)):
                    raise ValueError('%s: width and height must be positive integers' % where)
                intrinsics = _matrix(entry['intrinsics'], 3, 3, where + ' intrinsics')
                distortion = [float(c) for c in entry['distortionCoefficients']]
                if len(distortion) != 14:
                    raise ValueError('%s: expected 14 distortion coefficients, got %d' % (where, len(distortion)))
                toSocket = extrinsics = None
                if 'extrinsics' in entry:
                    link = entry['extrinsics']
                    toSocket = _socket(link['toSocket'], where + ' extrinsics')
                    extrinsics = np.eye(4)
                    extrinsics[:3, :3] = _matrix(link['rotation'], 3, 3, where + ' extrinsics rotation')
                    extrinsics[:3, 3] = _matrix([link['translation']], 1, 3, where + ' extrinsics translation')[0]
            except (KeyError, TypeError) as error:
                raise ValueError('%s: missing or malformed %s' % (where, error)) from None
            if socket in cameras:
                raise ValueError('%s: socket %s given twice' % (where, socket.name))
            cameras[socket] = CameraCalibration(width, height, intrinsics, distortion, toSocket, extrinsics)
        for stereo in (cls.stereoLeft, cls.stereoRight):
            if stereo not in cameras:
                raise ValueError('%s: no camera on socket %s' % (origin, stereo.name))
        calibration = cls(data.get('boardName', ''), cameras)
        try:
            calibration.extrinsics(cls.stereoLeft, cls.stereoRight)
        except RuntimeError as error:
            raise ValueError('%s: %s' % (origin, error)) from None
        return calibration

    def toJson(self):
        cameras = []
        for socket, camera in self.cameras.items():
            entry = {'socket': socket.name, 'width': camera.width, 'height': camera.height,
                     'intrinsics': camera.intrinsics.tolist(), 'distortionCoefficients': list(camera.distortion)}
            if camera.extrinsics is not None:
                entry['extrinsics'] = {'toSocket': camera.toSocket.name,
                                       'rotation': camera.extrinsics[:3, :3].tolist(),
                                       'translation': camera.extrinsics[:3, 3].tolist()}
            cameras.append(entry)
        return {'boardName': self.boardName, 'cameras': cameras}

    def camera(self, socket):
        if socket not in self.cameras:
            raise RuntimeError('the device has no calibration for socket %s' % getattr(socket, 'name', socket))
        return self.cameras[socket]

    def intrinsics(self, socket, width, height):
        """The intrinsic matrix for pictures of width x height, scaled from
        the sensor's full size by the ratio of widths and of heights."""
        camera = self.camera(socket)
        scale = np.diag([width / camera.width, height / camera.height, 1.0])
        return scale @ camera.intrinsics

    def _toRoot(self, socket):
        transform = np.eye(4)
        seen = [socket]
        while self.camera(socket).extrinsics is not None:
            camera = self.camera(socket)
            transform = camera.extrinsics @ transform
            socket = camera.toSocket
            if socket in seen:
                raise RuntimeError('the extrinsics of %s go round in a circle' % seen[0].name)
            seen.append(socket)
        return socket, transform

    def extrinsics(self, source, destination):
        """source to destination coordinates, 4 x 4, translation in
        centimetres, composed along the cameras' extrinsics."""
        sourceRoot, sourceToRoot = self._toRoot(source)
        destinationRoot, destinationToRoot = self._toRoot(destination)
        if sourceRoot != destinationRoot:
            raise RuntimeError('no extrinsics join %s and %s' % (source.name, destination.name))
        return np.linalg.inv(destinationToRoot) @ sourceToRoot

    def stereoRectification(self):
        """(R_left, R_right): the rotations of the stereo pair's rectified
        frames, cv2.stereoRectify's R1 and R2."""
        import cv2
        left = self.camera(self.stereoLeft)
        right = self.camera(self.stereoRight)
        leftToRight = self.extrinsics(self.stereoLeft, self.stereoRight)
        rotationLeft, rotationRight = cv2.stereoRectify(
            left.intrinsics, np.array(left.distortion), right.intrinsics, np.array(right.distortion),
            (left.width, left.height), leftToRight[:3, :3], leftToRight[:3, 3] / 100.0)[:2]
        return rotationLeft, rotationRight

    def copy(self):
        return copy.deepcopy(self)


class CaptureSource:
    """Where a simulated device's pictures and IMU readings come from.

    `calibration` is the DeviceCalibration the device stores; `monoSize` is
    the (width, height) of the left and right pictures, `colorSize` that of
    the colour pictures or None without a colour camera; `usbSpeed` is the
    link speed the device reports. `captures()` yields the Captures in time
    order; this base class serves a given list, subclasses read their own
    (and may release what they hold when the iteration is closed)."""

    def __init__(self, calibration, monoSize, colorSize=None, usbSpeed=UsbSpeed.SUPER, captures=None):
        self.calibration = calibration
        self.monoSize = tuple(monoSize)
        self.colorSize = None if colorSize is None else tuple(colorSize)
        self.usbSpeed = usbSpeed
        self._captures = captures

    def captures(self):
        if self._captures is None:
            raise NotImplementedError('a CaptureSource without a list of captures must define captures()')
        return iter(self._captures)
