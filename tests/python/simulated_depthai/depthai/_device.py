"""The simulated device: it checks a pipeline's graph, then one producer
thread turns each capture of a CaptureSource into the messages of the
pipeline's XLinkOut streams.

Every capture gets one sequence number (0, 1, ...) shared by all messages
made from it. Device time is the source's time; a picture's timestamp is the
end of its exposure (capture time + half the exposure time), as a device
stamps it.
"""

import collections
import threading
import time

import cv2
import numpy as np

from . import _messages, _pipeline, _processing
from ._calibration import _CalibrationHandler
from ._control import CameraControl
from ._enums import ColorCameraProperties, IMUSensor, MonoCameraProperties, RawStereoDepthConfig

_DEFAULT_QUEUE_SIZE = 16


class _GraphError(RuntimeError):
    pass


def _refuse(where, reason):
    raise _GraphError('the simulated device cannot run this pipeline: %s: %s' % (where, reason))


# ---------------------------------------------------------------------------
# Node runtimes: what each node does with a capture. A runtime's results are
# kept per capture (in the capture's context), so a node shared by several
# streams runs once per capture and stateful nodes advance once.


class _Context:
    def __init__(self, capture, sequence):
        self.capture = capture
        self.sequence = sequence
        self.results = {}

    def once(self, key, make):
        if key not in self.results:
            self.results[key] = make()
        return self.results[key]


class _CameraRuntime:
    def __init__(self, node, picture):
        self.node = node
        self.picture = picture
        self.manualExposure = None

    def frame(self, context):
        return context.once(self, lambda: self._frame(context))

    def _frame(self, context):
        capture = context.capture
        exposure, sensitivity = self.manualExposure or (capture.exposure, capture.sensitivity)
        gain = (exposure * sensitivity) / (capture.exposure * capture.sensitivity)
        pixels = _processing.applyExposure(getattr(capture, self.picture), gain)
        kind = 'GRAY8'
        if self.picture == 'color':
            if self.node._colorOrder == ColorCameraProperties.ColorOrder.RGB:
                kind = 'RGB888i'
            else:
                kind = 'BGR888i'
                pixels = np.ascontiguousarray(pixels[:, :, ::-1])
        return _messages.ImgFrame._make(pixels, kind, context.sequence, capture.time + exposure * 0.5e-6,
                                        exposure, sensitivity)


class _StereoRuntime:
    def __init__(self, node, left, right, calibration, size):
        self.node = node
        self.left = left
        self.right = right
        self.pair = _processing.StereoPair(
            calibration, size, leftRightCheck=node._leftRightCheck, subpixel=node._subpixel,
            extendedDisparity=node._extendedDisparity, edgeFillColor=node._edgeFillColor)

    def _rectified(self, context, side):
        def make():
            source = (self.left if side == 0 else self.right).frame(context)
            if not self.node._rectification:
                return source
            pixels = self.pair.rectify(source._pixels, side)
            return _messages.ImgFrame._make(pixels, 'GRAY8', source._sequence, source._timestamp, source._exposure,
                                            source._sensitivity)
        return context.once((self, side), make)

    def output(self, name, context):
        if name == 'syncedLeft':
            return self.left.frame(context)
        if name == 'syncedRight':
            return self.right.frame(context)
        if name == 'rectifiedLeft':
            return self._rectified(context, 0)
        if name == 'rectifiedRight':
            return self._rectified(context, 1)

        def make():
            left = self._rectified(context, 0)
            depth = self.pair.depth(left._pixels, self._rectified(context, 1)._pixels)
            return _messages.ImgFrame._make(depth, 'RAW16', left._sequence, left._timestamp, left._exposure,
                                            left._sensitivity)
        return context.once((self, 'depth'), make)


class _TrackerRuntime:
    def __init__(self, source):
        self.source = source
        self.tracker = _processing.FeatureTracker()

    def output(self, name, context):
        frame, features = context.once(self, lambda: self._track(context))
        return frame if name == 'passthroughInputImage' else features

    def _track(self, context):
        frame = self.source(context)
        features = []
        if frame._pixels is not None:
            ids, points = self.tracker.track(frame._pixels)
            features = [_messages._TrackedFeature(int(i), float(x), float(y)) for i, (x, y) in zip(ids, points)]
        return frame, _messages._TrackedFeatures(features, frame._sequence, frame._timestamp)


class _ManipRuntime:
    def __init__(self, source, toGrey):
        self.source = source
        self.toGrey = toGrey

    def output(self, name, context):
        return context.once(self, lambda: self._convert(context))

    def _convert(self, context):
        frame = self.source(context)
        if not self.toGrey or frame._kind == 'GRAY8' or frame._pixels is None:
            return frame
        code = cv2.COLOR_RGB2GRAY if frame._kind == 'RGB888i' else cv2.COLOR_BGR2GRAY
        return _messages.ImgFrame._make(cv2.cvtColor(frame._pixels, code), 'GRAY8', frame._sequence,
                                        frame._timestamp, frame._exposure, frame._sensitivity)


class _KeyFrameScriptRuntime:
    def __init__(self, source, interval):
        self.source = source
        self.interval = interval
        self.counter = 0

    def output(self, name, context):
        return context.once(self, lambda: self._pass(context))

    def _pass(self, context):
        frame = self.source(context)
        counter, self.counter = self.counter, self.counter + 1
        if counter % self.interval == 0:
            return frame
        return _messages.ImgFrame._empty(frame._sequence, frame._timestamp)


class _ImuRuntime:
    def __init__(self, node):
        # Packets wait until `threshold` are there, then go out in messages
        # of at most `limit`; 0 for either sends every packet on its own.
        self.threshold = max(1, node._batchReportThreshold)
        self.limit = max(1, node._maxBatchReports)
        self.pending = collections.deque()

    def output(self, name, context):
        return context.once(self, lambda: self._batches(context))

    def _batches(self, context):
        self.pending.extend(_messages._IMUPacket(sample) for sample in context.capture.imu)
        batches = []
        while len(self.pending) >= self.threshold:
            count = min(self.limit, len(self.pending))
            batches.append(_messages._IMUData([self.pending.popleft() for _ in range(count)]))
        return batches


# ---------------------------------------------------------------------------
# The graph check, which also builds the runtimes.


class _Graph:
    """Checks the pipeline against what can be simulated with the source, and
    makes the runtimes of the nodes that feed the XLinkOut streams."""

    def __init__(self, pipeline, source):
        self.source = source
        self.feeds = {}
        self.consumers = collections.defaultdict(list)
        for output, target in pipeline._links:
            if target in self.feeds:
                _refuse(target, 'fed by two outputs, %s and %s' % (self.feeds[target], output))
            self.feeds[target] = output
            self.consumers[output].append(target)
        self.kinds = {}
        self.runtimes = {}
        self.usesColor = False

        links = [node for node in pipeline._nodes if isinstance(node, _pipeline._XLink)]
        names = {}
        for node in links:
            if not node._streamName:
                _refuse(node, 'no stream name')
            if node._streamName in names:
                _refuse(node, 'stream name also used by %s' % names[node._streamName])
            names[node._streamName] = node

        self.streams = []
        for node in links:
            if not isinstance(node, _pipeline._XLinkOut):
                continue
            feed = self.feeds.get(node.input)
            if feed is None:
                _refuse(node.input, 'not linked')
            kind = self.kind(feed)
            if kind == 'control':
                _refuse(node.input, 'a host-to-host stream from %s cannot be simulated' % feed)
            self.streams.append((node, kind, self.evaluator(feed)))

        self.controls = {}
        for node in links:
            if not isinstance(node, _pipeline._XLinkIn):
                continue
            cameras = []
            for target in self.consumers[node.out]:
                if not (isinstance(target.node, _pipeline._CameraControlTarget) and target.name == 'inputControl'):
                    _refuse(node.out, 'only camera control can be simulated, not input to %s' % target)
                runtime = self.runtimes.get(target.node)
                if runtime is not None:
                    cameras.append(runtime)
            self.controls[node._streamName] = cameras

    # The kind of message an output port delivers: 'imu', 'grey', 'color',
    # 'depth', 'features' or 'control'. Checking a port checks (once) the
    # node behind it and everything that feeds it.
    def kind(self, port):
        if port not in self.kinds:
            self.kinds[port] = self._kind(port)
        return self.kinds[port]

    def _input(self, port, accepted):
        feed = self.feeds.get(port)
        if feed is None:
            _refuse(port, 'not linked')
        kind = self.kind(feed)
        if kind not in accepted:
            _refuse(port, 'needs %s pictures; %s gives %s' % (' or '.join(accepted), feed, kind))
        return feed, kind

    def _kind(self, port):
        node, name = port.node, port.name
        if isinstance(node, _pipeline._IMU):
            for sensor in (IMUSensor.ACCELEROMETER_RAW, IMUSensor.GYROSCOPE_RAW):
                if sensor not in node._rates:
                    _refuse(port, '%s is not enabled; the simulated IMU reports both sensors' % sensor.name)
            self.runtimes[node] = _ImuRuntime(node)
            return 'imu'
        if isinstance(node, _pipeline._MonoCamera):
            self._checkMono(node)
            return 'grey'
        if isinstance(node, _pipeline._ColorCamera):
            if name != 'preview':
                _refuse(port, 'only the colour preview can be simulated')
            self._checkColor(node)
            return 'color'
        if isinstance(node, _pipeline._StereoDepth):
            self._checkStereo(node)
            if name == 'depth':
                if not node._rectification:
                    _refuse(port, 'depth needs rectification')
                if node._depthAlign != RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT:
                    _refuse(port, 'only depth aligned to RECTIFIED_LEFT can be simulated')
                return 'depth'
            return 'grey'
        if isinstance(node, _pipeline._FeatureTracker):
            if node not in self.runtimes:
                feed, _ = self._input(node.inputImage, ('grey',))
                self.runtimes[node] = _TrackerRuntime(self.evaluator(feed))
            return 'features' if name == 'outputFeatures' else 'grey'
        if isinstance(node, _pipeline._ImageManip):
            frameType = node.initialConfig._frameType
            if frameType not in (None, _messages.ImgFrame.Type.GRAY8):
                _refuse(node.initialConfig, 'frame type %s cannot be simulated' % (frameType,))
            feed, kind = self._input(node.inputImage, ('grey', 'color'))
            self.runtimes.setdefault(node, _ManipRuntime(self.evaluator(feed), frameType is not None))
            return 'grey' if frameType is not None else kind
        if isinstance(node, _pipeline.Script):
            interval = _processing.keyFrameInterval(node._script)
            if interval is None:
                _refuse(node, 'only the key-frame script can be simulated')
            if port is not node.outputs._ports.get('out'):
                _refuse(port, "the key-frame script sends only on outputs['out']")
            inputs = [p for p in node.inputs._ports.values() if p in self.feeds]
            if [p.name for p in inputs] not in ([], ["inputs['in']"]):
                _refuse(node, "the key-frame script reads only inputs['in']")
            feed, kind = self._input(node.inputs['in'], ('grey', 'color'))
            self.runtimes.setdefault(node, _KeyFrameScriptRuntime(self.evaluator(feed), interval))
            return kind
        if isinstance(node, _pipeline._XLinkIn):
            return 'control'
        _refuse(port, 'cannot be simulated')

    def _checkMono(self, node):
        if node in self.runtimes:
            return
        calibration = self.source.calibration
        pictures = {calibration.stereoLeft: 'left', calibration.stereoRight: 'right'}
        if node._socket not in pictures:
            _refuse(node, 'board socket %s has no mono camera in the capture source (it has %s)' % (
                getattr(node._socket, 'name', None), ', '.join(s.name for s in pictures)))
        if node._resolution is not None:
            if not isinstance(node._resolution, MonoCameraProperties.SensorResolution):
                _refuse(node, 'resolution %r is not a mono sensor resolution' % (node._resolution,))
            if node._resolution.value != self.source.monoSize:
                _refuse(node, 'resolution %s, but the capture source takes %dx%d pictures' % (
                    (node._resolution.name,) + self.source.monoSize))
        self.runtimes[node] = _CameraRuntime(node, pictures[node._socket])

    def _checkColor(self, node):
        if node in self.runtimes:
            return
        source = self.source
        if source.colorSize is None:
            _refuse(node, 'the capture source has no colour camera')
        if node._socket is not None and node._socket.name != 'CAM_A':
            _refuse(node, 'board socket %s: the colour camera is on CAM_A' % node._socket.name)
        if node._previewSize != source.colorSize:
            size = ('%dx%d' % node._previewSize) if node._previewSize else 'not set'
            _refuse(node.preview, 'size %s, but the capture source takes %dx%d colour pictures' % (
                (size,) + source.colorSize))
        self.usesColor = True
        runtime = _CameraRuntime(node, 'color')
        runtime.manualExposure = node.initialControl._manualExposure
        self.runtimes[node] = runtime

    def _checkStereo(self, node):
        if node in self.runtimes:
            return
        calibration = self.source.calibration
        sides = []
        for port, socket in ((node.left, calibration.stereoLeft), (node.right, calibration.stereoRight)):
            feed = self.feeds.get(port)
            if feed is None or not isinstance(feed.node, _pipeline._MonoCamera):
                _refuse(port, 'must be fed by a mono camera')
            self._checkMono(feed.node)
            if feed.node._socket != socket:
                _refuse(port, 'fed by the camera on %s; the stereo pair is %s (left) and %s (right)' % (
                    feed.node._socket.name, calibration.stereoLeft.name, calibration.stereoRight.name))
            sides.append(self.runtimes[feed.node])
        self.runtimes[node] = _StereoRuntime(node, sides[0], sides[1], calibration, self.source.monoSize)

    def evaluator(self, port):
        """A function of the capture context that gives the port's message."""
        node, name = port.node, port.name
        runtime = self.runtimes[node]
        if isinstance(runtime, _CameraRuntime):
            return runtime.frame
        return lambda context: runtime.output(name, context)


# ---------------------------------------------------------------------------
# Queues and the device.


class _OutputQueue:
    """A device output queue. It keeps at most maxSize messages; a message
    that arrives at a full queue pushes the oldest out (counted as a drop).
    The producer never waits for it."""

    def __init__(self, device, name):
        self._device = device
        self._name = name
        self._messages = collections.deque()
        self._maxSize = _DEFAULT_QUEUE_SIZE
        self._dropped = 0

    def __repr__(self):
        return "output queue '%s'" % self._name

    def _put(self, message):
        if len(self._messages) >= self._maxSize:
            self._messages.popleft()
            self._dropped += 1
        self._messages.append(message)

    def _resize(self, maxSize):
        self._maxSize = maxSize
        while len(self._messages) > maxSize:
            self._messages.popleft()
            self._dropped += 1

    def has(self):
        with self._device._condition:
            self._device._check()
            return bool(self._messages)

    def get(self):
        """The oldest message, waiting for one. Fails once the source has
        ended and the queue is empty, instead of waiting for ever."""
        device = self._device
        with device._condition:
            while True:
                device._check()
                if self._messages:
                    message = self._messages.popleft()
                    device._condition.notify_all()
                    return message
                if device._ended:
                    raise RuntimeError("no more messages on '%s': the capture source has ended" % self._name)
                device._condition.wait()


class _InputQueue:
    """A device input queue: camera control messages for the cameras that the
    stream is linked to, applied from the next capture on."""

    def __init__(self, device, name):
        self._device = device
        self._name = name

    def __repr__(self):
        return "input queue '%s'" % self._name

    def send(self, message):
        if not isinstance(message, CameraControl):
            raise TypeError("%r: the simulated device takes only CameraControl messages, not %r" % (self, message))
        with self._device._condition:
            self._device._check()
            self._device._controls.append((self._name, message._manualExposure))


class _WallClock:
    """The producer's default clock; its sleep ends early when the device
    closes."""

    def __init__(self, stop):
        self._stop = stop

    def monotonic(self):
        return time.monotonic()

    def sleep(self, seconds):
        self._stop.wait(seconds)


class Device:
    """A simulated device running `pipeline` on the captures of `source` (a
    simulation.CaptureSource).

    pace: captures are produced at the source's times scaled by 1 / pace
    (1.0: real time, 2.0: twice as fast); None for lockstep, where the next
    capture is produced only once every message of the previous one has been
    taken from its queue (so the host must read every stream). `clock`
    replaces the wall clock for pacing: an object with monotonic() and
    sleep(seconds).

    The graph is checked here (errors name the node and port); then one
    producer thread starts, which `close` (or the end of a `with` block)
    stops and joins. An error in the producer thread is raised by every
    later has, get or close."""

    def __init__(self, pipeline, source, pace=1.0, *, clock=None):
        if pace is not None and not (isinstance(pace, (int, float)) and pace > 0):
            raise ValueError('pace must be a positive number or None, not %r' % (pace,))
        self._source = source
        self._pace = pace
        self._graph = _Graph(pipeline, source)
        self._condition = threading.Condition()
        self._stop = threading.Event()
        self._clock = clock if clock is not None else _WallClock(self._stop)
        self._outputs = {node._streamName: _OutputQueue(self, node._streamName) for node, _, _ in self._graph.streams}
        self._inputs = {name: _InputQueue(self, name) for name in self._graph.controls}
        self._controls = []
        self._error = None
        self._ended = False
        self._closed = False
        self._produced = 0
        self._thread = threading.Thread(target=self._produce, name='simulated device', daemon=True)
        self._thread.start()

    def __enter__(self):
        return self

    def __exit__(self, kind, value, traceback):
        if kind is None:
            self.close()
        else:
            try:
                self.close()
            except RuntimeError:
                pass
        return False

    def readCalibration(self):
        return _CalibrationHandler(self._source.calibration)

    def getUsbSpeed(self):
        return self._source.usbSpeed

    def getOutputQueue(self, name, maxSize=_DEFAULT_QUEUE_SIZE, blocking=True):
        """The queue of an XLinkOut stream, now keeping at most maxSize
        messages. `blocking` is accepted, but the simulated producer never
        waits for a full queue: it drops the oldest message."""
        if name not in self._outputs:
            raise RuntimeError("the simulated device has no output stream named '%s'" % (name,))
        if int(maxSize) < 1:
            raise ValueError("output queue '%s': maxSize must be at least 1, not %r" % (name, maxSize))
        queue = self._outputs[name]
        with self._condition:
            self._check()
            queue._resize(int(maxSize))
        return queue

    def getInputQueue(self, name, maxSize=_DEFAULT_QUEUE_SIZE, blocking=True):
        if name not in self._inputs:
            raise RuntimeError("the simulated device has no input stream named '%s'" % (name,))
        with self._condition:
            self._check()
        return self._inputs[name]

    def close(self):
        """Stops and joins the producer; raises its error if it failed."""
        self._stop.set()
        with self._condition:
            self._closed = True
            self._condition.notify_all()
        if self._thread is not threading.current_thread():
            self._thread.join()
        with self._condition:
            self._raiseError()

    # -- producer -----------------------------------------------------------

    def _raiseError(self):
        if self._error is not None:
            raise RuntimeError('the simulated device stopped: %s' % (self._error,)) from self._error

    def _check(self):
        self._raiseError()
        if self._closed:
            raise RuntimeError('the simulated device is closed')

    def _produce(self):
        try:
            captures = iter(self._source.captures())
            try:
                self._run(captures)
            finally:
                close = getattr(captures, 'close', None)
                if close is not None:
                    close()
        except BaseException as error:  # kept for the host, which sees it at its next call
            with self._condition:
                self._error = error
        finally:
            with self._condition:
                self._ended = True
                self._condition.notify_all()

    def _run(self, captures):
        start = None
        previousTime = None
        for sequence, capture in enumerate(captures):
            if self._stop.is_set():
                return
            self._checkCapture(sequence, capture, previousTime)
            previousTime = capture.time
            if self._pace is not None:
                if start is None:
                    start = (self._clock.monotonic(), capture.time)
                target = start[0] + (capture.time - start[1]) / self._pace
                while not self._stop.is_set():
                    remaining = target - self._clock.monotonic()
                    if remaining <= 0:
                        break
                    self._clock.sleep(remaining)
                if self._stop.is_set():
                    return
            self._applyControls()
            context = _Context(capture, sequence)
            deliveries = []
            for node, kind, evaluate in self._graph.streams:
                messages = evaluate(context)
                if kind != 'imu':
                    messages = [messages._withoutPixels() if node._metadataOnly and kind != 'features'
                                else messages]
                deliveries.append((self._outputs[node._streamName], messages))
            with self._condition:
                for queue, messages in deliveries:
                    for message in messages:
                        queue._put(message)
                self._produced += 1
                self._condition.notify_all()
                if self._pace is None:
                    while not self._stop.is_set() and any(q._messages for q in self._outputs.values()):
                        self._condition.wait()

    def _applyControls(self):
        with self._condition:
            controls, self._controls = self._controls, []
        for name, exposure in controls:
            if exposure is None:
                continue
            for camera in self._graph.controls[name]:
                camera.manualExposure = exposure

    def _checkCapture(self, sequence, capture, previousTime):
        where = 'capture %d (%.6f s)' % (sequence, capture.time)
        if previousTime is not None and not capture.time > previousTime:
            raise ValueError('%s: not after the previous capture (%.6f s)' % (where, previousTime))
        if capture.exposure <= 0 or capture.sensitivity <= 0:
            raise ValueError('%s: exposure and sensitivity must be positive' % where)
        width, height = self._source.monoSize
        for side in ('left', 'right'):
            picture = getattr(capture, side)
            if not (isinstance(picture, np.ndarray) and picture.dtype == np.uint8 and picture.shape == (height, width)):
                raise ValueError('%s: the %s picture is not a %dx%d uint8 grey picture' % (where, side, width, height))
        if self._graph.usesColor:
            width, height = self._source.colorSize
            picture = capture.color
            if not (isinstance(picture, np.ndarray) and picture.dtype == np.uint8
                    and picture.shape == (height, width, 3)):
                raise ValueError('%s: the colour picture is not a %dx%dx3 uint8 picture' % (where, width, height))
