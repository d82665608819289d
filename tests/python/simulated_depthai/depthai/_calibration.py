"""The calibration handler a simulated device hands out: its stored
calibration in the device's units, as nested lists of floats."""

from ._enums import CameraBoardSocket


def _socket(socket):
    if not isinstance(socket, CameraBoardSocket):
        raise TypeError('expected a CameraBoardSocket, got %r' % (socket,))
    return socket


class _CalibrationHandler:
    def __init__(self, calibration):
        self._calibration = calibration.copy()

    def eepromToJson(self):
        return self._calibration.toJson()

    def getCameraExtrinsics(self, srcCamera, dstCamera):
        """4 x 4, source to destination coordinates, translation in
        centimetres."""
        return self._calibration.extrinsics(_socket(srcCamera), _socket(dstCamera)).tolist()

    def getStereoLeftRectificationRotation(self):
        return self._calibration.stereoRectification()[0].tolist()

    def getStereoRightRectificationRotation(self):
        return self._calibration.stereoRectification()[1].tolist()

    def getCameraIntrinsics(self, cameraId, resizeWidth, resizeHeight):
        return self._calibration.intrinsics(_socket(cameraId), int(resizeWidth), int(resizeHeight)).tolist()

    def getDistortionCoefficients(self, cameraId):
        return list(self._calibration.camera(_socket(cameraId)).distortion)
