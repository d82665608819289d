"""A capture source that plays a Velmora stereo recording folder."""

import bisect
import json
import pathlib
import subprocess

import cv2
import numpy as np

from ._capture import Capture, CaptureSource, DeviceCalibration, ImuSample, Truth
from ._enums import CameraBoardSocket, UsbSpeed

_VIDEO_EXTENSIONS = ('mkv', 'mp4', 'mov', 'avi')


def _readJson(path):
    try:
        text = path.read_text()
    except FileNotFoundError:
        raise FileNotFoundError('%s: no such file' % path) from None
    try:
        return json.loads(text)
    except ValueError as error:
        raise ValueError('%s: not JSON: %s' % (path, error)) from None


def _readPicture(path, flags, shape, dtype):
    picture = cv2.imread(str(path), flags)
    if picture is None:
        if not path.exists():
            raise FileNotFoundError('%s: no such file' % path)
        raise ValueError('%s: not a picture OpenCV can read' % path)
    if picture.dtype != dtype or (shape is not None and picture.shape != shape):
        raise ValueError('%s: a %s %s picture, expected %s %s' % (
            path, 'x'.join(map(str, picture.shape)), picture.dtype, 'x'.join(map(str, shape)), np.dtype(dtype)))
    return picture


def _derivedCalibration(calibration, path):
    """A device calibration for a recording that has only calibration.json:
    camera 0 on CAM_B, camera 1 on CAM_C, board name "SIMULATED"."""
    try:
        cameras = calibration['cameras'][:2]
        entries = []
        for index, camera in enumerate(cameras):
            model = camera.get('model')
            coefficients = list(camera.get('distortionCoefficients', []))
            if model == 'pinhole':
                coefficients = []
            elif model != 'brown-conrady' or len(coefficients) != 8:
                raise ValueError('%s: camera %d: a %r camera has no device form (pinhole or brown-conrady with 8 '
                                 'coefficients)' % (path, index, model))
            intrinsics = [[camera['focalLengthX'], 0, camera['principalPointX']],
                          [0, camera['focalLengthY'], camera['principalPointY']], [0, 0, 1]]
            imuToCamera = np.array(camera['imuToCamera'], dtype=np.float64)
            if imuToCamera.shape != (4, 4):
                raise ValueError('%s: camera %d: imuToCamera is not 4 x 4' % (path, index))
            entries.append((camera['imageWidth'], camera['imageHeight'], intrinsics,
                            coefficients + [0.0] * (14 - len(coefficients)), imuToCamera))
    except (KeyError, TypeError, IndexError) as error:
        raise ValueError('%s: missing or malformed %s' % (path, error)) from None
    if len(entries) != 2:
        raise ValueError('%s: a stereo recording needs two cameras' % path)
    leftToRight = entries[1][4] @ np.linalg.inv(entries[0][4])
    leftToRight[:3, 3] *= 100.0
    data = {'boardName': 'SIMULATED', 'cameras': [
        {'socket': 'CAM_B', 'width': entries[0][0], 'height': entries[0][1], 'intrinsics': entries[0][2],
         'distortionCoefficients': entries[0][3],
         'extrinsics': {'toSocket': 'CAM_C', 'rotation': leftToRight[:3, :3].tolist(),
                        'translation': leftToRight[:3, 3].tolist()}},
        {'socket': 'CAM_C', 'width': entries[1][0], 'height': entries[1][1], 'intrinsics': entries[1][2],
         'distortionCoefficients': entries[1][3]}]}
    return DeviceCalibration.fromJson(data, str(path))


def _pose(value, where):
    try:
        position = [float(value['position'][k]) for k in 'xyz']
        w, x, y, z = (float(value['orientation'][k]) for k in 'wxyz')
    except (KeyError, TypeError, ValueError):
        raise ValueError('%s: a pose needs position x, y, z and orientation w, x, y, z' % where) from None
    norm = np.sqrt(w * w + x * x + y * y + z * z)
    w, x, y, z = w / norm, x / norm, y / norm, z / norm
    pose = np.eye(4)
    pose[:3, :3] = [[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
                    [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
                    [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]]
    pose[:3, 3] = position
    return pose


class _VideoStream:
    """Grey pictures of one recorded video, decoded by an ffmpeg child process
    started with an argument list."""

    def __init__(self, ffmpeg, path, width, height):
        self._path = path
        self._size = (height, width)
        try:
            self._process = subprocess.Popen(
                [ffmpeg, '-v', 'error', '-nostdin', '-i', str(path), '-f', 'rawvideo', '-pix_fmt', 'gray', '-'],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
        except OSError as error:
            raise RuntimeError('cannot start %s to decode %s: %s' % (ffmpeg, path, error)) from None
        self._count = 0

    def read(self):
        size = self._size[0] * self._size[1]
        data = self._process.stdout.read(size)
        if len(data) != size:
            self.close()
            message = self._process.stderr.read().decode(errors='replace').strip()
            raise ValueError('%s: ended after %d pictures%s' % (self._path, self._count,
                                                                 ': ' + message if message else ''))
        self._count += 1
        return np.frombuffer(data, np.uint8).reshape(self._size)

    def close(self):
        if self._process.poll() is None:
            self._process.kill()
        self._process.wait()
        self._process.stdout.close()


class RecordingSource(CaptureSource):
    """Captures from a Velmora stereo recording folder: the frame records of
    data.jsonl (cameras 0 and 1 as left and right), their pictures from the
    PNG folders frames1/ and frames2/ or from the videos data.EXT and
    data2.EXT (decoded by `ffmpeg`), the IMU lines (each gyroscope reading
    with the accelerometer interpolated to its time) and the "groundTruth"
    lines. Beside it, when present: device_calibration.json (else a
    calibration made from calibration.json with the board name "SIMULATED",
    for which the IMU-to-camera extrinsics must be given to the plugin),
    color/ (the colour camera's RGB PNG files) and depth/ (16-bit PNG files
    of the left camera's true depth in millimetres).

    Every picture is taken with the given exposure (microseconds) and
    sensitivity (ISO). Missing or malformed files raise errors naming them:
    the folder's own files here, pictures when they are read."""

    def __init__(self, folder, *, exposure=5000, sensitivity=400, usbSpeed=UsbSpeed.SUPER, ffmpeg='ffmpeg'):
        self.folder = pathlib.Path(folder)
        self._exposure = int(exposure)
        self._sensitivity = int(sensitivity)
        self._ffmpeg = ffmpeg
        if not self.folder.is_dir():
            raise FileNotFoundError('%s: no such recording folder' % self.folder)
        self._readDataFile(self.folder / 'data.jsonl')
        device = self.folder / 'device_calibration.json'
        if device.exists():
            calibration = DeviceCalibration.fromJson(_readJson(device), str(device))
        else:
            path = self.folder / 'calibration.json'
            calibration = _derivedCalibration(_readJson(path), path)

        first = self._frames[0][1]
        try:
            monoSize = (int(first[0]['width']), int(first[0]['height']))
        except (KeyError, TypeError, ValueError):
            raise ValueError('%s: the first frame record has no width and height' % (self.folder / 'data.jsonl'))
        self._pictureSources = [self._pictureSource(camera, monoSize) for camera in (0, 1)]

        colorSize = None
        self._colorFolder = self.folder / 'color'
        if (self._colorFolder / '00000000.png').exists():
            if CameraBoardSocket.CAM_A not in calibration.cameras:
                raise ValueError('%s: color/ has pictures but the device calibration has no CAM_A camera' % self.folder)
            height, width = _readPicture(self._colorFolder / '00000000.png', cv2.IMREAD_COLOR, None, np.uint8).shape[:2]
            colorSize = (width, height)
        self._depthFolder = self.folder / 'depth'
        self._hasDepth = (self._depthFolder / '00000000.png').exists()
        super().__init__(calibration, monoSize, colorSize, usbSpeed)

    def _readDataFile(self, path):
        gyroscope, accelerometer = [], []
        self._frames = []
        self._truth = {}
        try:
            lines = path.read_text().splitlines()
        except FileNotFoundError:
            raise FileNotFoundError('%s: no such file' % path) from None
        for number, line in enumerate(lines, 1):
            where = '%s line %d' % (path, number)
            if not line.strip():
                continue
            try:
                record = json.loads(line)
            except ValueError as error:
                raise ValueError('%s: not JSON: %s' % (where, error)) from None
            if not isinstance(record, dict) or 'version' in record:
                continue
            try:
                if 'sensor' in record:
                    sensor = record['sensor']
                    values = tuple(float(v) for v in sensor['values'])
                    if len(values) != 3 and sensor['type'] in ('gyroscope', 'accelerometer'):
                        raise ValueError('three values')
                    if sensor['type'] == 'gyroscope':
                        gyroscope.append((float(record['time']), values))
                    elif sensor['type'] == 'accelerometer':
                        accelerometer.append((float(record['time']), values))
                elif 'frames' in record:
                    entries = sorted(record['frames'], key=lambda entry: entry['cameraInd'])
                    if [entry['cameraInd'] for entry in entries][:2] != [0, 1]:
                        raise ValueError('a stereo frame record with cameras 0 and 1')
                    self._frames.append((float(record['time']), entries))
                elif 'groundTruth' in record:
                    self._truth[float(record['time'])] = _pose(record['groundTruth'], where)
            except (KeyError, TypeError, ValueError) as error:
                raise ValueError('%s: malformed record (%s)' % (where, error)) from None
        if not self._frames:
            raise ValueError('%s: no frame records' % path)
        self._imu = self._pairImu(gyroscope, accelerometer, path)

    @staticmethod
    def _pairImu(gyroscope, accelerometer, path):
        if not gyroscope or not accelerometer:
            return []
        gyroscope.sort(key=lambda s: s[0])
        accelerometer.sort(key=lambda s: s[0])
        times = [t for t, _ in accelerometer]
        samples = []
        for t, rate in gyroscope:
            i = bisect.bisect_left(times, t)
            if i < len(times) and times[i] == t:
                acceleration = accelerometer[i][1]
            elif i == 0 or i == len(times):
                acceleration = accelerometer[min(i, len(times) - 1)][1]
            else:
                (t0, a0), (t1, a1) = accelerometer[i - 1], accelerometer[i]
                u = (t - t0) / (t1 - t0)
                acceleration = tuple(x0 + u * (x1 - x0) for x0, x1 in zip(a0, a1))
            samples.append(ImuSample(t, acceleration, rate))
        return samples

    def _pictureSource(self, camera, size):
        folder = self.folder / ('frames%d' % (camera + 1))
        if (folder / '00000000.png').exists():
            return ('png', folder)
        name = 'data' if camera == 0 else 'data%d' % (camera + 1)
        for extension in _VIDEO_EXTENSIONS:
            video = self.folder / ('%s.%s' % (name, extension))
            if video.exists():
                return ('video', video)
        raise FileNotFoundError('%s: no pictures for camera %d (frames%d/00000000.png or %s.mkv, .mp4, .mov, .avi)'
                                % (self.folder, camera, camera + 1, name))

    def captures(self):
        width, height = self.monoSize
        videos = {}
        try:
            for side, (kind, path) in enumerate(self._pictureSources):
                if kind == 'video':
                    videos[side] = _VideoStream(self._ffmpeg, path, width, height)
            imuIndex = 0
            for index, (time, _) in enumerate(self._frames):
                pictures = []
                for side, (kind, path) in enumerate(self._pictureSources):
                    if kind == 'video':
                        pictures.append(videos[side].read())
                    else:
                        pictures.append(_readPicture(path / ('%08d.png' % index), cv2.IMREAD_GRAYSCALE,
                                                     (height, width), np.uint8))
                color = None
                if self.colorSize is not None:
                    color = _readPicture(self._colorFolder / ('%08d.png' % index), cv2.IMREAD_COLOR,
                                         (self.colorSize[1], self.colorSize[0], 3), np.uint8)
                    color = cv2.cvtColor(color, cv2.COLOR_BGR2RGB)
                imu = []
                while imuIndex < len(self._imu) and self._imu[imuIndex].time <= time:
                    imu.append(self._imu[imuIndex])
                    imuIndex += 1
                truth = None
                pose = self._truth.get(time)
                depth = None
                if self._hasDepth:
                    depth = _readPicture(self._depthFolder / ('%08d.png' % index), cv2.IMREAD_UNCHANGED,
                                         (height, width), np.uint16)
                if pose is not None or depth is not None:
                    truth = Truth(pose, depth)
                yield Capture(time, pictures[0], pictures[1], color=color, exposure=self._exposure,
                              sensitivity=self._sensitivity, imu=imu, truth=truth)
        finally:
            for video in videos.values():
                video.close()
