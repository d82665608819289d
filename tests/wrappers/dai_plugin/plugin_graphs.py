"""The Python side of the depth-camera plugin's native tests (test_*.cpp
beside this file): a depthai pipeline's call log as text, graphs run on the
simulated device, reference counts of a pipeline's objects, and the same
graphs built by hand (tests/python/device_pipeline.py) for comparison."""

import enum
import gc
import sys
import weakref

import numpy as np

import depthai as dai
from depthai import simulation as sim

import device_pipeline

# A multi-line text argument (the key-frame script) in the call log; the
# tests compare the texts themselves on their own.
SCRIPT = '<script>'


def describe(value):
    if isinstance(value, enum.Enum):
        return '%s.%s' % (type(value).__qualname__, value.name)
    if value is dai.node.Script:
        return 'node.Script'
    if isinstance(value, str) and '\n' in value:
        return SCRIPT
    return repr(value)


def call_log(pipeline):
    """One line 'target.method(arguments)' per create operation, setter and
    link, in call order. Nodes read 'IMU #0' (their creation number), an
    XLink node with a stream name "XLinkOut 'velmora_imu'", a port
    'MonoCamera #3 out'."""
    return ['%s.%s(%s)' % (call.target, call.method, ', '.join(describe(a) for a in call.args))
            for call in sim.callLog(pipeline)]


def scripts(pipeline):
    """The texts given to setScript, in call order."""
    return [call.args[0] for call in sim.callLog(pipeline) if call.method == 'setScript']


def output_streams(pipeline):
    return [call.args[0] for call in sim.callLog(pipeline)
            if call.method == 'setStreamName' and call.target.kind == 'XLinkOut']


# ---------------------------------------------------------------------------
# The simulated device


def _calibration(width, height):
    """A parallel pinhole pair 7.5 cm apart with a colour camera between."""
    def camera(socket, to=None, shift=0.0):
        entry = {'socket': socket, 'width': width, 'height': height,
                 'intrinsics': [[width, 0, width / 2], [0, width, height / 2], [0, 0, 1]],
                 'distortionCoefficients': [0.0] * 14}
        if to:
            entry['extrinsics'] = {'toSocket': to, 'rotation': np.eye(3).tolist(), 'translation': [shift, 0, 0]}
        return entry
    return sim.DeviceCalibration.fromJson({'boardName': 'TEST', 'cameras': [
        camera('CAM_A', 'CAM_B', 3.75), camera('CAM_B', 'CAM_C', -7.5), camera('CAM_C')]}, 'test calibration')


def _source(monoSize, colorSize, count, rate=20.0):
    """`count` captures of a random texture moving sideways, five IMU samples
    each."""
    random = np.random.default_rng(7)
    width, height = monoSize
    texture = random.integers(20, 235, size=(height, width + 4 * count), dtype=np.uint8)
    captures = []
    for k in range(count):
        left = np.ascontiguousarray(texture[:, 4 * k:4 * k + width])
        right = np.ascontiguousarray(texture[:, 4 * k + 3:4 * k + 3 + width])
        color = None
        if colorSize:
            grey = random.integers(20, 235, size=(colorSize[1], colorSize[0]), dtype=np.uint8)
            color = np.dstack([grey, grey, grey])
        imu = [sim.ImuSample(k / rate - (4 - i) / (5 * rate), (0.0, 9.81, 0.0), (0.0, 0.01, 0.0)) for i in range(5)]
        captures.append(sim.Capture(k / rate, left, right, color=color, imu=imu))
    return sim.CaptureSource(_calibration(width, height), monoSize, colorSize, captures=captures)


def run_on_device(pipeline, monoSize, colorSize=None, count=2):
    """Runs the pipeline on the simulated device in lockstep for `count`
    captures. Per output stream, the sequence numbers of the messages read:
    one per capture for a picture or feature stream; for "velmora_imu" one
    per IMU packet. The device refuses a graph it cannot run with a
    RuntimeError naming the node and port."""
    streams = output_streams(pipeline)
    received = {name: [] for name in streams}
    with dai.Device(pipeline, _source(tuple(monoSize), tuple(colorSize) if colorSize else None, count),
                    pace=None) as device:
        queues = {name: device.getOutputQueue(name, 8, False) for name in streams}
        for _ in range(count):
            for name, queue in queues.items():
                if name != 'velmora_imu':
                    received[name].append(queue.get().getSequenceNum())
            # A capture's messages are queued together: its IMU batches are
            # there once its pictures are.
            imu = queues.get('velmora_imu')
            while imu is not None and imu.has():
                received['velmora_imu'] += [0] * len(imu.get().packets)
        if 'velmora_imu' in queues and not received['velmora_imu']:
            # An IMU-only graph: nothing paces the reading; wait for a batch.
            received['velmora_imu'] += [0] * len(queues['velmora_imu'].get().packets)
    return received


# ---------------------------------------------------------------------------
# Reference counts


def held_objects(pipeline):
    """Every node of the pipeline with the objects it holds as attributes
    (ports, settings objects, a Script's port tables and their ports), in a
    fixed order."""
    objects = []
    for node in pipeline._nodes:
        objects.append(node)
        for name, value in sorted(vars(node).items()):
            if name.startswith('_'):
                continue
            objects.append(value)
            ports = getattr(value, '_ports', None)
            if isinstance(ports, dict):
                objects += [ports[key] for key in sorted(ports)]
    return objects


def reference_counts(pipeline):
    return [sys.getrefcount(value) for value in held_objects(pipeline)]


def hand_built_reference_counts(**configuration):
    """The reference counts of a pipeline built by hand, call for call as
    the plugin builds it, once nothing but the pipeline holds its nodes."""
    pipeline = dai.Pipeline()
    device_pipeline.build(pipeline, **configuration)
    return call_log(pipeline), reference_counts(pipeline)


def imu_only_reference_counts():
    """The same for the IMU part alone: a pipeline whose stereo node could
    not be created."""
    pipeline = dai.Pipeline()
    imu = pipeline.createIMU()
    out = pipeline.createXLinkOut()
    out.setStreamName('velmora_imu')
    imu.enableIMUSensor(dai.IMUSensor.ACCELEROMETER_RAW, 500)
    imu.enableIMUSensor(dai.IMUSensor.GYROSCOPE_RAW, 400)
    imu.setBatchReportThreshold(8)
    imu.setMaxBatchReports(15)
    imu.out.link(out.input)
    del imu, out
    return call_log(pipeline), reference_counts(pipeline)


def weak_references(pipeline):
    return [weakref.ref(value) for value in held_objects(pipeline)]


def alive(references):
    """How many of the objects are still alive after a full collection
    (nodes and their pipeline refer to each other)."""
    gc.collect()
    return sum(1 for reference in references if reference() is not None)


class DeviceFailure(Exception):
    pass


def failing(pipeline, method):
    """Makes `method` of the pipeline raise DeviceFailure, as a device might."""
    def fail(*arguments):
        raise DeviceFailure('%s failed' % method)
    setattr(pipeline, method, fail)
