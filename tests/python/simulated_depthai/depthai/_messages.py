"""Messages the simulated device delivers on its output queues.

Durations are `datetime.timedelta` values on the device clock (which is the
capture source's clock). `getData` hands out a read-only one-dimensional
uint8 array that the message keeps alive: grey pictures row by row, colour
pictures interleaved three bytes per pixel, depth as little-endian 16-bit
millimetres.
"""

import datetime
import enum

import numpy as np

_EMPTY = np.zeros(0, np.uint8)
_EMPTY.setflags(write=False)


def _duration(seconds):
    return datetime.timedelta(seconds=seconds)


class ImgFrame:
    """One picture (or, from a metadata-only stream or as the key-frame
    script's filler, only its metadata)."""

    class Type(enum.Enum):
        GRAY8 = 1

    def __init__(self):
        # Made by the device through _make; a bare ImgFrame is an empty one.
        self._pixels = None
        self._data = _EMPTY
        self._kind = 'GRAY8'
        self._sequence = 0
        self._timestamp = 0.0
        self._exposure = 0
        self._sensitivity = 0

    @classmethod
    def _make(cls, pixels, kind, sequence, timestamp, exposure, sensitivity):
        """pixels: H x W uint8 (GRAY8), H x W x 3 uint8 (RGB888i, BGR888i)
        or H x W uint16 (RAW16); timestamp in seconds; exposure in
        microseconds; sensitivity in ISO."""
        frame = cls()
        frame._pixels = pixels
        frame._kind = kind
        frame._sequence = sequence
        frame._timestamp = timestamp
        frame._exposure = exposure
        frame._sensitivity = sensitivity
        if kind == 'RAW16':
            data = np.ascontiguousarray(pixels, dtype='<u2').view(np.uint8).reshape(-1)
        else:
            data = np.ascontiguousarray(pixels).reshape(-1)
        data.setflags(write=False)
        frame._data = data
        return frame

    def _withoutPixels(self):
        """The same metadata with no pixel data (width and height kept)."""
        frame = ImgFrame()
        frame.__dict__.update(self.__dict__)
        frame._data = _EMPTY
        return frame

    @classmethod
    def _empty(cls, sequence, timestamp):
        """The key-frame script's filler: width 0, no data, the frame's
        sequence number and time."""
        frame = cls()
        frame._sequence = sequence
        frame._timestamp = timestamp
        return frame

    def getSequenceNum(self):
        return self._sequence

    def getTimestampDevice(self):
        return _duration(self._timestamp)

    def getExposureTime(self):
        return datetime.timedelta(microseconds=self._exposure)

    def getSensitivity(self):
        return self._sensitivity

    def getWidth(self):
        return 0 if self._pixels is None else int(self._pixels.shape[1])

    def getHeight(self):
        return 0 if self._pixels is None else int(self._pixels.shape[0])

    def getData(self):
        return self._data

    def __repr__(self):
        return 'ImgFrame(%s %dx%d, sequence %d, %.6f s)' % (
            self._kind, self.getWidth(), self.getHeight(), self._sequence, self._timestamp)


class _Point2f:
    __slots__ = ('x', 'y')

    def __init__(self, x, y):
        self.x = x
        self.y = y


class _TrackedFeature:
    __slots__ = ('id', 'position')

    def __init__(self, identifier, x, y):
        self.id = identifier
        self.position = _Point2f(x, y)


class _TrackedFeatures:
    """The feature tracker's output for one picture: `trackedFeatures`, each
    with `id` and `position.x`, `position.y` (pixels of the tracked
    picture)."""

    def __init__(self, features, sequence, timestamp):
        self.trackedFeatures = features
        self._sequence = sequence
        self._timestamp = timestamp

    def getSequenceNum(self):
        return self._sequence

    def getTimestampDevice(self):
        return _duration(self._timestamp)


class _IMUReport:
    __slots__ = ('x', 'y', 'z', '_timestamp')

    def __init__(self, values, timestamp):
        self.x, self.y, self.z = (float(v) for v in values)
        self._timestamp = timestamp

    def getTimestampDevice(self):
        return _duration(self._timestamp)


class _IMUPacket:
    __slots__ = ('acceleroMeter', 'gyroscope')

    def __init__(self, sample):
        # m/s^2 and rad/s, both taken at the sample's time.
        self.acceleroMeter = _IMUReport(sample.accelerometer, sample.time)
        self.gyroscope = _IMUReport(sample.gyroscope, sample.time)


class _IMUData:
    """A batch of IMU packets, oldest first."""

    def __init__(self, packets):
        self.packets = packets
