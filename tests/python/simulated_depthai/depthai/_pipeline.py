"""The pipeline graph of the simulated depthai package: a Pipeline creates
nodes, nodes have ports and setters, an output port links to an input port.

Nothing runs here: a Device checks the graph and runs it. Every create
operation, setter and link is logged on the pipeline, in call order, as a
Call(target, method, args) record (simulation.callLog), so that tests can
check what a pipeline builder asked for.
"""

import collections
import functools
import itertools

from ._enums import CameraBoardSocket, IMUSensor

Call = collections.namedtuple('Call', 'target method args')


class _Port:
    def __init__(self, node, name):
        self.node = node
        self.name = name

    def __repr__(self):
        return '%s %s' % (self.node, self.name)


class _Input(_Port):
    """An input port; fed by at most one output (checked by the Device)."""


class _Output(_Port):
    def link(self, target):
        self.node._pipeline._log(self, 'link', (target,))
        if not isinstance(target, _Input):
            raise RuntimeError('%s: can link only to an input port, not %r' % (self, target))
        if target.node._pipeline is not self.node._pipeline:
            raise RuntimeError('%s: %s belongs to another pipeline' % (self, target))
        self.node._pipeline._links.append((self, target))


def _logged(method):
    """Logs the call on the node's pipeline before running it."""
    @functools.wraps(method)
    def wrapper(self, *args):
        self._pipeline._log(self, method.__name__, args)
        return method(self, *args)
    return wrapper


class _Node:
    kind = 'Node'

    def __init__(self, pipeline):
        self._pipeline = pipeline
        self._index = next(pipeline._counter)

    def __repr__(self):
        return '%s #%d' % (self.kind, self._index)


class _CameraControlTarget(_Node):
    def __init__(self, pipeline):
        super().__init__(pipeline)
        self.inputControl = _Input(self, 'inputControl')
        self._socket = None
        self._resolution = None

    @_logged
    def setBoardSocket(self, socket):
        if not isinstance(socket, CameraBoardSocket):
            raise TypeError('%s: setBoardSocket takes a CameraBoardSocket, not %r' % (self, socket))
        self._socket = socket

    @_logged
    def setResolution(self, resolution):
        self._resolution = resolution


class _IMU(_Node):
    kind = 'IMU'

    def __init__(self, pipeline):
        super().__init__(pipeline)
        self.out = _Output(self, 'out')
        self._rates = {}
        self._batchReportThreshold = 1
        self._maxBatchReports = 5

    @_logged
    def enableIMUSensor(self, sensor, rate):
        if not isinstance(sensor, IMUSensor):
            raise TypeError('%s: enableIMUSensor takes an IMUSensor, not %r' % (self, sensor))
        self._rates[sensor] = int(rate)

    @_logged
    def setBatchReportThreshold(self, threshold):
        self._batchReportThreshold = int(threshold)

    @_logged
    def setMaxBatchReports(self, count):
        self._maxBatchReports = int(count)


class _MonoCamera(_CameraControlTarget):
    kind = 'MonoCamera'

    def __init__(self, pipeline):
        super().__init__(pipeline)
        self.out = _Output(self, 'out')


class _ColorCamera(_CameraControlTarget):
    kind = 'ColorCamera'

    def __init__(self, pipeline):
        super().__init__(pipeline)
        from ._control import CameraControl
        self.initialControl = CameraControl()
        self.isp = _Output(self, 'isp')
        self.video = _Output(self, 'video')
        self.preview = _Output(self, 'preview')
        self._colorOrder = None
        self._previewSize = None

    @_logged
    def setColorOrder(self, order):
        self._colorOrder = order

    @_logged
    def setPreviewSize(self, width, height):
        self._previewSize = (int(width), int(height))


class _StereoConfig:
    def __init__(self, node):
        self._node = node
        self._confidenceThreshold = None
        self._medianFilter = None

    def __repr__(self):
        return '%s initialConfig' % self._node

    @property
    def _pipeline(self):
        return self._node._pipeline

    @_logged
    def setConfidenceThreshold(self, threshold):
        self._confidenceThreshold = int(threshold)

    @_logged
    def setMedianFilter(self, median):
        self._medianFilter = median


class _StereoDepth(_Node):
    kind = 'StereoDepth'

    def __init__(self, pipeline):
        super().__init__(pipeline)
        self.initialConfig = _StereoConfig(self)
        self.left = _Input(self, 'left')
        self.right = _Input(self, 'right')
        for name in ('syncedLeft', 'syncedRight', 'depth', 'rectifiedLeft', 'rectifiedRight'):
            setattr(self, name, _Output(self, name))
        self._leftRightCheck = False
        self._subpixel = False
        self._extendedDisparity = False
        self._rectification = True
        self._depthAlign = None
        self._edgeFillColor = 0

    @_logged
    def setLeftRightCheck(self, enable):
        self._leftRightCheck = bool(enable)

    @_logged
    def setSubpixel(self, enable):
        self._subpixel = bool(enable)

    @_logged
    def setExtendedDisparity(self, enable):
        self._extendedDisparity = bool(enable)

    @_logged
    def setRectification(self, enable):
        self._rectification = bool(enable)

    @_logged
    def setDepthAlign(self, align):
        self._depthAlign = align

    @_logged
    def setRectifyEdgeFillColor(self, color):
        self._edgeFillColor = int(color)


class _FeatureTracker(_Node):
    kind = 'FeatureTracker'

    def __init__(self, pipeline):
        super().__init__(pipeline)
        self.inputImage = _Input(self, 'inputImage')
        self.passthroughInputImage = _Output(self, 'passthroughInputImage')
        self.outputFeatures = _Output(self, 'outputFeatures')
        self._hardwareResources = None

    @_logged
    def setHardwareResources(self, shaves, memorySlices):
        self._hardwareResources = (int(shaves), int(memorySlices))


class _ImageManipConfig:
    def __init__(self, node):
        self._node = node
        self._frameType = None

    def __repr__(self):
        return '%s initialConfig' % self._node

    @property
    def _pipeline(self):
        return self._node._pipeline

    @_logged
    def setFrameType(self, frameType):
        self._frameType = frameType


class _ImageManip(_Node):
    kind = 'ImageManip'

    def __init__(self, pipeline):
        super().__init__(pipeline)
        self.initialConfig = _ImageManipConfig(self)
        self.inputImage = _Input(self, 'inputImage')
        self.out = _Output(self, 'out')


class _XLink(_Node):
    def __init__(self, pipeline):
        super().__init__(pipeline)
        self._streamName = None

    def __repr__(self):
        if self._streamName is None:
            return super().__repr__()
        return "%s '%s'" % (self.kind, self._streamName)

    @_logged
    def setStreamName(self, name):
        self._streamName = str(name)


class _XLinkIn(_XLink):
    kind = 'XLinkIn'

    def __init__(self, pipeline):
        super().__init__(pipeline)
        self.out = _Output(self, 'out')


class _XLinkOut(_XLink):
    kind = 'XLinkOut'

    def __init__(self, pipeline):
        super().__init__(pipeline)
        self.input = _Input(self, 'input')
        self._metadataOnly = False

    @_logged
    def setMetadataOnly(self, enable):
        self._metadataOnly = bool(enable)


class _ScriptPorts:
    """A Script node's "inputs" or "outputs": ports made on first use by
    name, the same object on every later use."""

    def __init__(self, node, portType, label):
        self._node = node
        self._portType = portType
        self._label = label
        self._ports = {}

    def __getitem__(self, name):
        if name not in self._ports:
            self._ports[name] = self._portType(self._node, "%s['%s']" % (self._label, name))
        return self._ports[name]


class Script(_Node):
    """A Script node. The simulated device runs only the key-frame script
    (it checks the text, it does not interpret Python)."""
    kind = 'Script'

    def __init__(self, pipeline):
        super().__init__(pipeline)
        self.inputs = _ScriptPorts(self, _Input, 'inputs')
        self.outputs = _ScriptPorts(self, _Output, 'outputs')
        self._script = None

    @_logged
    def setScript(self, script):
        self._script = str(script)


_NODE_TYPES = {
    'createIMU': _IMU,
    'createMonoCamera': _MonoCamera,
    'createColorCamera': _ColorCamera,
    'createStereoDepth': _StereoDepth,
    'createFeatureTracker': _FeatureTracker,
    'createImageManip': _ImageManip,
    'createXLinkIn': _XLinkIn,
    'createXLinkOut': _XLinkOut,
}


class Pipeline:
    def __init__(self):
        self._nodes = []
        self._links = []
        self._calls = []
        self._counter = itertools.count()

    def __repr__(self):
        return 'Pipeline'

    def _log(self, target, method, args):
        self._calls.append(Call(target, method, tuple(args)))

    def _add(self, nodeType):
        node = nodeType(self)
        self._nodes.append(node)
        return node

    def create(self, nodeClass):
        self._log(self, 'create', (nodeClass,))
        if nodeClass is not Script:
            raise RuntimeError('Pipeline.create: the simulated device offers only depthai.node.Script, not %r'
                               % (nodeClass,))
        return self._add(Script)


def _makeCreate(name, nodeType):
    def create(self):
        self._log(self, name, ())
        return self._add(nodeType)
    create.__name__ = name
    return create


for _name, _type in _NODE_TYPES.items():
    setattr(Pipeline, _name, _makeCreate(_name, _type))
