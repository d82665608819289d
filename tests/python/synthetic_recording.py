"""A small stereo recording folder written from Python, for replay tests.

A stationary rig looks at a textured plane 2 m ahead: both cameras see the
same blocky random texture, the right one shifted by the plane's disparity,
with fresh sensor noise in every frame (so no two frames are equal). The IMU
is at rest, and a ground-truth line at every frame says so. Camera streams are PNG folders (frames1/, frames2/), so replaying
needs no ffmpeg. The writer knows the folder format on its own; it shares no
code with the engine's recorder.
"""

import json
import pathlib
import struct
import zlib

import numpy as np

WIDTH = 160
HEIGHT = 120
FOCAL_LENGTH = 100.0
BASELINE = 0.1  # metres; the second camera sits to the right of the first
PLANE_DEPTH = 2.0  # metres
FRAME_RATE = 20.0
IMU_RATE = 200.0
GRAVITY = 9.81

# Outputs at every frame whatever the tracking status; no output dropped
# while the caller's callback runs.
CONFIGURATION = 'useStereo: true\ntargetFrameRate: 20\noutputAlways: true\ndropOldestOutputs: false\n'


def write_png(path, image):
    """An 8-bit grey PNG of a 2-D uint8 array."""
    height, width = image.shape
    raw = b''.join(b'\x00' + image[y].tobytes() for y in range(height))

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff)

    header = struct.pack('>IIBBBBB', width, height, 8, 0, 0, 0, 0)
    pathlib.Path(path).write_bytes(b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header)
                                   + chunk(b'IDAT', zlib.compress(raw, 1)) + chunk(b'IEND', b''))


def _camera(x_offset):
    return {
        'model': 'pinhole',
        'focalLengthX': FOCAL_LENGTH, 'focalLengthY': FOCAL_LENGTH,
        'principalPointX': WIDTH / 2, 'principalPointY': HEIGHT / 2,
        'imageWidth': WIDTH, 'imageHeight': HEIGHT,
        'imuToCamera': [[1, 0, 0, x_offset], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]],
    }


class Recording:
    """Where the recording is and what it holds: frame times and the
    pictures of both cameras (frame k of camera c is pictures[c][k])."""

    def __init__(self, folder, frame_times, pictures):
        self.folder = folder
        self.frame_times = frame_times
        self.pictures = pictures


def write_recording(folder, seconds=3.0, seed=7):
    folder = pathlib.Path(folder)
    rng = np.random.default_rng(seed)
    disparity = int(round(FOCAL_LENGTH * BASELINE / PLANE_DEPTH))
    blocks = rng.integers(30, 226, size=(HEIGHT // 6 + 1, (WIDTH + disparity) // 6 + 1))
    texture = np.kron(blocks, np.ones((6, 6)))[:HEIGHT, :WIDTH + disparity]
    # A point at column u of the left image is at u - disparity in the right.
    views = [texture[:, :WIDTH], texture[:, disparity:disparity + WIDTH]]

    folder.mkdir(parents=True)
    (folder / 'calibration.json').write_text(json.dumps({'cameras': [_camera(0.0), _camera(-BASELINE)]}))
    (folder / 'vio_config.yaml').write_text(CONFIGURATION)

    frame_count = int(seconds * FRAME_RATE)
    frame_times = [0.1 + k / FRAME_RATE for k in range(frame_count)]
    imu_times = [k / IMU_RATE for k in range(int((frame_times[-1] + 0.1) * IMU_RATE))]
    pictures = [[], []]
    lines = []
    for t in imu_times:
        # At rest with the camera's y axis pointing down: the accelerometer
        # feels the support pushing up.
        lines.append((t, 0, {'sensor': {'type': 'gyroscope', 'values': [0.0, 0.0, 0.0]}, 'time': t}))
        lines.append((t, 1, {'sensor': {'type': 'accelerometer', 'values': [0.0, -GRAVITY, 0.0]}, 'time': t}))
    for camera in range(2):
        (folder / ('frames%d' % (camera + 1))).mkdir()
    for k, t in enumerate(frame_times):
        for camera in range(2):
            noise = rng.integers(-3, 4, size=(HEIGHT, WIDTH))
            picture = np.clip(views[camera] + noise, 0, 255).astype(np.uint8)
            write_png(folder / ('frames%d' % (camera + 1)) / ('%08d.png' % k), picture)
            pictures[camera].append(picture)
        entries = [{'cameraInd': c, 'colorFormat': 'gray', 'width': WIDTH, 'height': HEIGHT, 'time': t}
                   for c in range(2)]
        lines.append((t, 2, {'frames': entries, 'number': k, 'time': t}))
        # The rig stands still at the origin.
        lines.append((t, 3, {'groundTruth': {'position': {'x': 0.0, 'y': 0.0, 'z': 0.0},
                                             'orientation': {'w': 1.0, 'x': 0.0, 'y': 0.0, 'z': 0.0}}, 'time': t}))
    lines.sort(key=lambda line: line[:2])
    (folder / 'data.jsonl').write_text(''.join(json.dumps(line[2]) + '\n' for line in lines))
    return Recording(folder, frame_times, pictures)


def copy_with_videos(folder, destination):
    """A copy of the recording whose camera streams are lossless videos
    (data.mkv, data2.mkv) instead of PNG folders; needs ffmpeg."""
    import shutil
    import subprocess
    destination = pathlib.Path(destination)
    shutil.copytree(folder, destination, ignore=shutil.ignore_patterns('frames*'))
    for camera, video in ((1, 'data.mkv'), (2, 'data2.mkv')):
        subprocess.run(['ffmpeg', '-v', 'error', '-framerate', str(FRAME_RATE), '-start_number', '0',
                        '-i', str(pathlib.Path(folder) / ('frames%d' % camera) / '%08d.png'),
                        '-c:v', 'ffv1', '-pix_fmt', 'gray', str(destination / video)], check=True, timeout=120)
    return destination
