"""Devices for the calibration conversion's native tests
(test_device_calibration.cpp): a calibration handler made by hand, whose
every number is chosen here, with the references the tests compare with,
computed with numpy; and the simulated device on a stored calibration."""

import json

import numpy as np

import depthai as dai
from depthai import simulation as sim

import device_pipeline

SOCKETS = ('CAM_A', 'CAM_B', 'CAM_C', 'CAM_D', 'CAM_E')


def rotation(axis, degrees):
    """Rodrigues' formula."""
    axis = np.asarray(axis, dtype=float)
    axis = axis / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    angle = np.radians(degrees)
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


def transform(rotationMatrix, translation):
    matrix = np.eye(4)
    matrix[:3, :3] = rotationMatrix
    matrix[:3, 3] = translation
    return matrix


def homogeneous(rotationMatrix):
    return transform(rotationMatrix, [0, 0, 0])


# Each camera's coordinates to the left camera's (CAM_B), metres: a right
# camera 7.5 cm to the right, a colour camera between them, two back cameras,
# none quite parallel to another.
CAMERA_TO_LEFT = {
    'CAM_A': transform(rotation((1, 0.3, 0), 2.0), [0.0375, -0.012, 0.003]),
    'CAM_B': np.eye(4),
    'CAM_C': transform(rotation((0.1, 1, 0.2), 1.5), [0.075, 0.001, -0.002]),
    'CAM_D': transform(rotation((0, 1, 0), 180.0), [0.01, 0.02, -0.1]),
    'CAM_E': transform(rotation((0.05, 1, 0), 178.0), [-0.065, 0.021, -0.1]),
}

# Intrinsics at each sensor's full size, distinct per socket.
SENSOR = {
    'CAM_A': (1920, 1080, [[1510.5, 0, 962.25], [0, 1508.75, 541.5], [0, 0, 1]]),
    'CAM_B': (1280, 800, [[801.25, 0, 641.5], [0, 800.5, 398.75], [0, 0, 1]]),
    'CAM_C': (1280, 800, [[805.75, 0, 636.25], [0, 804.25, 402.5], [0, 0, 1]]),
    'CAM_D': (1280, 800, [[790.5, 0, 645.0], [0, 791.0, 395.5], [0, 0, 1]]),
    'CAM_E': (1280, 800, [[792.5, 0, 633.0], [0, 793.0, 404.5], [0, 0, 1]]),
}

# Stereo rectification rotations, far from the identity so that leaving one
# out shows.
R_LEFT = rotation((0.3, 1, 0.1), 0.8)
R_RIGHT = rotation((0.2, 1, -0.1), -0.9)

# The IMU-to-left-camera transforms of the board table, written out again.
BOARDS = {
    'BW': np.array([[0, -1, 0, 0.052], [1, 0, 0, 0.013662], [0, 0, 1, 0.0025], [0, 0, 0, 1]]),
    'OAK': np.array([[0, 1, 0, 0.052], [1, 0, 0, 0.013662], [0, 0, -1, 0.0025], [0, 0, 0, 1]]),
    'RAE': np.array([
        [-0.026782301252137763, 0.9996169846558838, -0.006970819687709129, 0.021948639715667087],
        [0.49301449762079336, 0.01927471696901628, 0.8698075594184504, -0.024889825829214833],
        [0.8696087703532873, 0.019858732921390454, -0.4933418867797468, -0.049834371192552886],
        [0, 0, 0, 1]]),
}

# An IMU-to-left transform a user sets (Pipeline.imuToCameraLeft).
USER = transform(rotation((1, 1, 1), 120.0), [0.02, -0.01, 0.005])


def coefficients(socket, kind):
    """The coefficients of a socket: kind '5' or '8' (that many), '14' (14
    whose last six are 0) or '14+' (14, the last six not all 0)."""
    base = 0.05 * (1 + SOCKETS.index(socket))
    values = [base * (k + 1) * (-1) ** k / 3.0 for k in range(14)]
    count = {'5': 5, '8': 8, '14': 14, '14+': 14}[kind]
    values = values[:count]
    if kind == '14':
        values[8:] = [0.0] * 6
    return values


class Handler:
    """A calibration handler with the methods the plugin calls, in the
    device's units (extrinsics in centimetres), and a log of the calls."""

    def __init__(self, boardName='OAK-D-S2', kinds=None, eeprom=None):
        self.boardName = boardName
        self.kinds = {'CAM_A': '14', 'CAM_B': '8', 'CAM_C': '14', 'CAM_D': '8', 'CAM_E': '8'}
        self.kinds.update(kinds or {})
        self.eeprom = eeprom
        self.calls = []

    def _log(self, method, *arguments):
        self.calls.append('%s(%s)' % (method, ', '.join(
            a.name if isinstance(a, dai.CameraBoardSocket) else repr(a) for a in arguments)))

    def eepromToJson(self):
        self._log('eepromToJson')
        if self.eeprom is not None:
            return self.eeprom
        # Not a dict itself: the plugin converts it with dict().
        return [('batchName', 'x'), ('boardName', self.boardName)] if self.boardName is not None else []

    def getCameraExtrinsics(self, source, destination):
        self._log('getCameraExtrinsics', source, destination)
        matrix = np.linalg.inv(CAMERA_TO_LEFT[destination.name]) @ CAMERA_TO_LEFT[source.name]
        matrix[:3, 3] *= 100.0
        return matrix.tolist()

    def getStereoLeftRectificationRotation(self):
        self._log('getStereoLeftRectificationRotation')
        return R_LEFT.tolist()

    def getStereoRightRectificationRotation(self):
        self._log('getStereoRightRectificationRotation')
        return R_RIGHT.tolist()

    def getCameraIntrinsics(self, socket, width, height):
        self._log('getCameraIntrinsics', socket, width, height)
        return intrinsics(socket.name, width, height).tolist()

    def getDistortionCoefficients(self, socket):
        self._log('getDistortionCoefficients', socket)
        return coefficients(socket.name, self.kinds[socket.name])


class Device:
    def __init__(self, handler):
        self.handler = handler

    def readCalibration(self):
        return self.handler


def device(boardName='OAK-D-S2', kinds=None):
    return Device(Handler(boardName, dict(kinds or {})))


def calls(device):
    return list(device.handler.calls)


def spoil(device, method, value):
    """Makes the handler's `method` return `value`, or raise it when it is
    an exception."""
    def spoiled(*arguments):
        if isinstance(value, BaseException):
            raise value
        return value
    setattr(device.handler, method, spoiled)


class DeviceFailure(Exception):
    pass


def failing_device():
    class Failing:
        def readCalibration(self):
            raise DeviceFailure('no calibration stored')
    return Failing()


# ---------------------------------------------------------------------------
# References


def intrinsics(socket, width, height):
    fullWidth, fullHeight, matrix = SENSOR[socket]
    return np.diag([width / fullWidth, height / fullHeight, 1.0]) @ np.array(matrix, dtype=float)


def metres_between(source, destination):
    return np.linalg.inv(CAMERA_TO_LEFT[destination]) @ CAMERA_TO_LEFT[source]


def reference(expression):
    """A 4 x 4 transform written with numpy: the board matrices (BW, OAK,
    RAE), USER, I (the identity), R_L and R_R (4 x 4), L_TO_R, A_TO_L,
    A_TO_R (metres) and inv."""
    names = dict(BOARDS)
    names.update(USER=USER, I=np.eye(4), R_L=homogeneous(R_LEFT), R_R=homogeneous(R_RIGHT), inv=np.linalg.inv,
                 L_TO_R=metres_between('CAM_B', 'CAM_C'), A_TO_L=metres_between('CAM_A', 'CAM_B'),
                 A_TO_R=metres_between('CAM_A', 'CAM_C'))
    return np.asarray(eval(expression, {'__builtins__': {}}, names), dtype=float).tolist()


def written_coefficients(socket, kind):
    """The 8 the engine's brown-conrady model takes: the first 8, missing
    ones 0, each through a 32-bit float."""
    values = [float(np.float32(c)) for c in coefficients(socket, kind)]
    return (values + [0.0] * 8)[:8]


# ---------------------------------------------------------------------------
# The simulated device on a stored calibration


def stored_calibration_device(calibrationText, monoSize, colorSize):
    """A simulated device storing the calibration of a
    device_calibration.json text."""
    calibration = sim.DeviceCalibration.fromJson(json.loads(calibrationText), 'device calibration')
    return device_pipeline.stored_calibration_device(calibration, monoSize, colorSize)
