"""Devices for the depth-camera session's native tests (test_session.cpp): a
scripted device whose queues hold exactly the messages a test puts there;
the simulated device on the rendered device capture, watched by a spy that
logs the camera-control commands; hooks that log what they receive; and the
exposure command written out again with numpy, as the reference."""

import datetime
import itertools
import math
import pathlib
import threading
import time

import numpy as np

import depthai as dai
from depthai import simulation as sim

import calibration_devices
import device_captures

PREFIX = 'velmora_'

# The scripted device's picture sizes: the mono pair at 400p, the colour
# camera's preview that goes with it.
MONO = (640, 400)
COLOR = (640, 360)


# ---------------------------------------------------------------------------
# Messages


class Picture:
    """A picture message. `time` is the middle of the exposure (seconds); the
    device stamps the end of it. `data` defaults to width x height pixels of
    `bytesPerPixel` bytes, `fill` everywhere."""

    def __init__(self, role, sequence, time, size, bytesPerPixel=1, exposure=5000, sensitivity=400, data=None,
                 fill=100):
        self.role = role
        self.sequence = sequence
        self.width, self.height = size
        self.time = time
        self.exposure = exposure
        self.sensitivity = sensitivity
        if data is None:
            data = np.full(self.width * self.height * bytesPerPixel, fill, np.uint8)
        self.data = data

    def getSequenceNum(self):
        return self.sequence

    def getTimestampDevice(self):
        return datetime.timedelta(seconds=self.time + self.exposure * 0.5e-6)

    def getExposureTime(self):
        return datetime.timedelta(microseconds=self.exposure)

    def getSensitivity(self):
        return self.sensitivity

    def getWidth(self):
        return self.width

    def getHeight(self):
        return self.height

    def getData(self):
        return self.data

    def __repr__(self):
        return '%s #%d' % (self.role, self.sequence)


class _Point:
    def __init__(self, x, y):
        self.x = x
        self.y = y


class _Feature:
    def __init__(self, identifier, x, y):
        self.id = identifier
        self.position = _Point(x, y)


class Features:
    def __init__(self, sequence, time, count=40):
        self.role = 'trackedFeatures'
        self.sequence = sequence
        self.time = time
        random = np.random.default_rng(sequence)
        self.trackedFeatures = [_Feature(k, float(x), float(y)) for k, (x, y) in
                                enumerate(random.uniform((20, 20), (620, 380), size=(count, 2)))]

    def getSequenceNum(self):
        return self.sequence

    def getTimestampDevice(self):
        return datetime.timedelta(seconds=self.time)

    def __repr__(self):
        return 'trackedFeatures #%d' % self.sequence


class _Report:
    def __init__(self, values, time):
        self.x, self.y, self.z = values
        self._time = time

    def getTimestampDevice(self):
        return datetime.timedelta(seconds=self._time)


class _Packet:
    def __init__(self, time, accelerometer, gyroscope):
        self.acceleroMeter = _Report(accelerometer, time)
        self.gyroscope = _Report(gyroscope, time)


class Imu:
    role = 'imu'

    def __init__(self, times):
        times = list(times)
        self.packets = [_Packet(t, (0.1 * k, 9.81, 1.0 / 3.0), (0.01, -0.02, 1e-7 * k)) for k, t in enumerate(times)]

    def __repr__(self):
        return 'imu %d' % len(self.packets)


# ---------------------------------------------------------------------------
# The scripted device


class _Queue:
    def __init__(self, device, name):
        self.device = device
        self.name = name
        self.waiting = []
        self.failure = None

    def has(self):
        with self.device.lock:
            if self.failure is not None:
                raise self.failure
            return bool(self.waiting)

    def get(self):
        with self.device.lock:
            if not self.waiting:
                raise RuntimeError('%s: get without a message (a device would wait here)' % self.name)
            self.device.taken += 1
            return self.waiting.pop(0)


class _ControlQueue:
    """Logs each command with how many messages had been taken before it."""

    def __init__(self, device):
        self.device = device

    def send(self, control):
        with self.device.lock:
            self.device.commands.append(tuple(control._manualExposure) + (self.device.taken,))


class ScriptedDevice:
    """The calibration handler of calibration_devices, queues by name that
    hold what `put` puts there, a camera-control stream that logs the
    commands, and a USB speed."""

    def __init__(self, usbSpeed=dai.UsbSpeed.SUPER):
        self.handler = calibration_devices.Handler()
        self.usbSpeed = usbSpeed
        self.lock = threading.Lock()
        self.queues = {}
        self.opened = []
        self.commands = []
        self.taken = 0

    def readCalibration(self):
        return self.handler

    def getUsbSpeed(self):
        return self.usbSpeed

    def getOutputQueue(self, name, maxSize, blocking):
        self.opened.append('%s %r %r' % (name, maxSize, blocking))
        return self.queues.setdefault(name, _Queue(self, name))

    def getInputQueue(self, name):
        self.opened.append(name)
        return _ControlQueue(self)

    def put(self, message):
        with self.lock:
            self.queues.setdefault(PREFIX + message.role, _Queue(self, PREFIX + message.role)).waiting.append(message)

    def put_all(self, messages):
        """Puts every message at once: the reader finds them all there."""
        with self.lock:
            for message in messages:
                self.queues.setdefault(PREFIX + message.role, _Queue(self, PREFIX + message.role)).waiting.append(
                    message)

    def fail(self, stream, error):
        """`has` on that stream raises `error` from now on."""
        self.queues.setdefault(PREFIX + stream, _Queue(self, PREFIX + stream)).failure = error

    def waiting(self):
        with self.lock:
            return sum(len(queue.waiting) for queue in self.queues.values())

    def wait_taken(self, timeout=60.0):
        """Waits (without the interpreter lock) until every message put is
        taken; whether they were."""
        end = time.monotonic() + timeout
        while self.waiting() and time.monotonic() < end:
            time.sleep(0.001)
        return not self.waiting()


def group(device, sequence, roles, sizes=None, keyFrame=True, imu=True, features=40, **picture):
    """Puts the messages of capture `sequence` (group_messages) at once."""
    device.put_all(group_messages(sequence, roles, sizes, keyFrame, imu, features, **picture))


def group_messages(sequence, roles, sizes=None, keyFrame=True, imu=True, features=40, **picture):
    """One capture's messages on the given streams, at 20 Hz,
    after the IMU readings up to it (unless not `imu`): pictures of the
    role's usual size (`sizes` may give others; depth 16-bit, colour 3 bytes
    a pixel), `features` tracked features. The key-frame Scripts' pictures
    are empty (width 0, no data) unless `keyFrame`."""
    t = 0.05 * sequence
    usual = {'primary': MONO, 'secondary': MONO, 'depth': MONO, 'primaryScript': MONO, 'secondaryScript': MONO}
    usual.update(sizes or {})
    messages = [Imu([t - 0.04, t - 0.02, t])] if imu else []
    for role in roles:
        if role == 'trackedFeatures':
            messages.append(Features(sequence, t, features))
            continue
        options = dict(picture)
        size = usual[role]
        bytesPerPixel = 2 if role == 'depth' else 3 if size == COLOR else 1
        if role == 'depth':
            options.setdefault('fill', 8)
        if role.endswith('Script') and not keyFrame:
            size = (0, 0)
            options['data'] = np.zeros(0, np.uint8)
        messages.append(Picture(role, sequence, t, size, bytesPerPixel, **options))
    return messages


# ---------------------------------------------------------------------------
# Hooks


class HookLog:
    """Hooks that log (hook, what the message is) in call order."""

    def __init__(self):
        self.calls = []

    def hook(self, name):
        def called(message):
            self.calls.append('%s %r' % (name, message))
        return called

    def sequence(self, name):
        """A hook that logs (hook, sequence number, number of IMU packets or 0)."""
        def called(message):
            packets = getattr(message, 'packets', None)
            self.calls.append((name, -1 if packets is not None else message.getSequenceNum(),
                               len(packets) if packets is not None else 0))
        return called

    def brightness(self, name):
        """A hook that logs the mean of each picture's pixels."""
        def called(message):
            self.calls.append((name, message.getSequenceNum(), float(np.mean(message.getData()))))
        return called


def raising_hook(after=0, error=ValueError('a hook failed'), gate=None):
    """A hook that raises `error` from call `after` + 1 on. With a `gate`
    (a threading.Event) the first raising call waits for it (two minutes at
    most) first, so that a test can let what must come before the error
    happen whatever the machine's speed."""
    calls = []

    def hook(message):
        calls.append(message)
        if len(calls) > after:
            if gate is not None and len(calls) == after + 1:
                gate.wait(120)
            raise error
    return hook


def raiser(error):
    """A function that raises `error`, whatever it is given."""
    def raising(*arguments):
        raise error
    return raising


def calling_hook(function):
    """A hook that calls `function()` (a native operation) once."""
    done = []

    def hook(message):
        if not done:
            done.append(True)
            function()
    return hook


# ---------------------------------------------------------------------------
# The rendered capture


def rendered_capture(build_dir, seconds):
    folder, why = device_captures.cached_capture(pathlib.Path(build_dir), seconds)
    return ('', why) if folder is None else (str(folder), '')


class _Spy:
    """The device, with its camera-control stream logged: each command with
    how many picture messages had been taken before it."""

    def __init__(self, device):
        self._device = device
        self.commands = []
        self.pictures = 0

    def __getattr__(self, name):
        return getattr(self._device, name)

    def getOutputQueue(self, name, maxSize=16, blocking=True):
        queue = self._device.getOutputQueue(name, maxSize, blocking)
        if name == PREFIX + 'imu':
            return queue
        spy = self

        class Counted:
            def has(self):
                return queue.has()

            def get(self):
                message = queue.get()
                spy.pictures += 1
                return message
        return Counted()

    def getInputQueue(self, name, maxSize=16, blocking=True):
        queue = self._device.getInputQueue(name, maxSize, blocking)
        spy = self

        class Logged:
            def send(self, control):
                spy.commands.append(tuple(control._manualExposure) + (spy.pictures,))
                queue.send(control)
        return Logged()


class _FirstCaptures(sim.CaptureSource):
    def __init__(self, source, count):
        super().__init__(source.calibration, source.monoSize, source.colorSize, usbSpeed=source.usbSpeed)
        self._source = source
        self._count = count

    def captures(self):
        return itertools.islice(self._source.captures(), self._count)


def simulated_device(pipeline, folder, captures=None, usbSpeed=dai.UsbSpeed.SUPER):
    """The simulated device in lockstep on the rendered capture (its first
    `captures` captures when given), behind a spy."""
    source = sim.RecordingSource(folder, usbSpeed=usbSpeed)
    if captures is not None:
        source = _FirstCaptures(source, captures)
    return _Spy(dai.Device(pipeline, source, pace=None))


def paced_device(pipeline, folder, pace):
    """The simulated device on the rendered capture at `pace` (1.0: real
    time), behind a spy."""
    return _Spy(dai.Device(pipeline, sim.RecordingSource(folder), pace=pace))


def dropped_messages(spy):
    """The messages the device's full queues pushed out, over all streams."""
    device = spy._device
    return sum(sim.droppedMessages(device, name) for name in device._outputs)


def wait_for_end(spy, timeout=300.0):
    """Waits until the device has turned every capture into messages and
    the session has taken them."""
    device = spy._device
    if not sim.waitForEnd(device, timeout):
        return False
    end = time.monotonic() + timeout
    while any(queue._messages for queue in device._outputs.values()) and time.monotonic() < end:
        time.sleep(0.002)
    return not any(queue._messages for queue in device._outputs.values())


def captures_produced(spy):
    return sim.producedCaptures(spy._device)


# ---------------------------------------------------------------------------
# The exposure command, written out again


def _needed(correction, frame, exposure):
    change, brightness = correction[0], correction[1]
    target = np.uint32(max(change + brightness, 0))
    exposed = np.uint32((brightness * exposure) % 2**32)
    offset = np.float32(6.9099274)
    value = (np.float32(frame[1]) - offset) * np.float32(frame[0]) * np.float32(target) / (
        np.float32(exposed) + np.float32(0.1)) + offset
    # Half away from zero, as C's round.
    return math.copysign(math.floor(abs(float(value)) + 0.5), float(value))


def exposure_command(correction, frame):
    """correction: (brightness change, brightness, min exposure, max
    exposure, min sensitivity, max sensitivity); frame: (exposure,
    sensitivity). The command (exposure, sensitivity)."""
    _, _, minExposure, maxExposure, minSensitivity, maxSensitivity = correction
    if minExposure > maxExposure:
        exposure = maxExposure
    else:
        lo, hi = minExposure, maxExposure
        while hi >= lo:
            mid = lo + (hi - lo) // 2
            needed = _needed(correction, frame, mid)
            if needed < minSensitivity or needed <= maxSensitivity:
                hi = mid - 1
            else:
                lo = mid + 1
        exposure = minExposure if lo < minExposure else lo if lo <= maxExposure else maxExposure
    sensitivity = min(max(_needed(correction, frame, exposure), minSensitivity), maxSensitivity)
    return exposure, int(sensitivity)
