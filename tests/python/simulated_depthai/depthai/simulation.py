"""The simulation's own side of the package, which a real device does not
have: what the simulated device captures (CaptureSource, RecordingSource,
Capture, ImuSample, Truth, DeviceCalibration, CameraCalibration) and what
tests may ask of a pipeline or a running device (callLog, droppedMessages,
producedCaptures, waitForEnd)."""

from ._capture import CameraCalibration, Capture, CaptureSource, DeviceCalibration, ImuSample, Truth
from ._pipeline import Call
from ._processing import keyFrameScript
from ._recording import RecordingSource

__all__ = ['CameraCalibration', 'Capture', 'CaptureSource', 'DeviceCalibration', 'ImuSample', 'Truth',
           'RecordingSource', 'Call', 'callLog', 'droppedMessages', 'producedCaptures', 'waitForEnd',
           'keyFrameScript']


def callLog(pipeline):
    """Every create operation, setter and link made on the pipeline and its
    nodes, in call order, as Call(target, method, args) records; target is
    the pipeline, a node, a node's "initialConfig" or an output port."""
    return list(pipeline._calls)


def droppedMessages(device, stream):
    """How many messages of the stream were pushed out of its full queue."""
    with device._condition:
        return device._outputs[stream]._dropped


def producedCaptures(device):
    """How many captures the device has turned into messages so far."""
    with device._condition:
        return device._produced


def waitForEnd(device, timeout=None):
    """Waits until the producer has stopped (the source ended, it failed or
    the device closed); whether it has."""
    device._thread.join(timeout)
    return not device._thread.is_alive()
