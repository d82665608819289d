"""A simulated stand-in for the `depthai` package: the pipeline, node,
device, queue, message and calibration objects that Velmora's depth-camera
plugin drives by name, running on captures of a depthai.simulation
CaptureSource (a rendered or recorded stereo clip) instead of a device.

See README.md beside this file for the surface and what the simulation
leaves out.
"""

from . import node, simulation
from ._control import CameraControl
from ._device import Device
from ._enums import (CameraBoardSocket, ColorCameraProperties, IMUSensor, MonoCameraProperties,
                     RawStereoDepthConfig, StereoDepthProperties, UsbSpeed)
from ._messages import ImgFrame
from ._pipeline import Pipeline

__all__ = ['CameraBoardSocket', 'CameraControl', 'ColorCameraProperties', 'Device', 'IMUSensor', 'ImgFrame',
           'MonoCameraProperties', 'Pipeline', 'RawStereoDepthConfig', 'StereoDepthProperties', 'UsbSpeed',
           'node', 'simulation']
