"""The enumerations of the simulated depthai package.

Only the members a pipeline builder reaches for are offered. Members are
plain enum members: each has `name` and `value`, and UsbSpeed values grow
with the link's speed, so speeds compare by `value`.
"""

import enum


class CameraBoardSocket(enum.Enum):
    CAM_A = 0
    CAM_B = 1
    CAM_C = 2
    CAM_D = 3
    CAM_E = 4


class IMUSensor(enum.Enum):
    ACCELEROMETER_RAW = 1
    GYROSCOPE_RAW = 4


class UsbSpeed(enum.Enum):
    UNKNOWN = 0
    LOW = 1
    FULL = 2
    HIGH = 3
    SUPER = 4
    SUPER_PLUS = 5


class MonoCameraProperties:
    class SensorResolution(enum.Enum):
        THE_400_P = (640, 400)
        THE_800_P = (1280, 800)


class ColorCameraProperties:
    class SensorResolution(enum.Enum):
        THE_1080_P = (1920, 1080)
        THE_4_K = (3840, 2160)

    # Without setColorOrder a colour camera delivers blue-green-red.
    class ColorOrder(enum.Enum):
        RGB = 1


class RawStereoDepthConfig:
    class AlgorithmControl:
        class DepthAlign(enum.Enum):
            RECTIFIED_LEFT = 1


class StereoDepthProperties:
    class MedianFilter(enum.Enum):
        MEDIAN_OFF = 0
