"""Cost of reading mapping output from Python.

Reports the time of
  - PointCloud.getPositionData of a cloud of a million points (a new
    float32 array of 12 MB, copied from the native buffer),
  - Map.keyFrames of a map of 1000 key frames (a new dict of 1000 KeyFrame
    objects, each sharing its native key frame),
  - MapperOutput.updatedKeyFrames of 1000 ids,
as the median over repeats of the mean over a batch of calls. The objects
are made by the engine's own mapping classes through the tests' object
module, without SLAM.

Run by hand from the source tree after building with tests:
    PYTHONPATH=build/python /usr/bin/python3 bench/python_mapping_arrays.py [--repeats 15]
"""

import argparse
import pathlib
import statistics
import sys
import timeit

BUILD = pathlib.Path(__file__).resolve().parent.parent / 'build'
sys.path.insert(0, str(BUILD / 'tests' / 'python'))

import velmora  # noqa: E402,F401
import velmora_test_objects as objects  # noqa: E402


def median_seconds(call, number, repeats):
    return statistics.median(t / number for t in timeit.repeat(call, number=number, repeat=repeats))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument('--repeats', type=int, default=15)
    arguments = parser.parse_args()

    cloud = objects.rampPointCloud(1_000_000)
    assert cloud.getPositionData().shape == (1_000_000, 3)
    camera = objects.camera(50.0, 50.0, 32, 24, 64, 48)
    frame_set = objects.frameSet(objects.mappingFrame(camera))
    large_map = objects.largeMap(1000, frame_set)
    output = objects.mapperOutput(large_map, updatedKeyFrames=list(range(1000)))
    assert len(large_map.keyFrames) == 1000

    cases = [
        ('PointCloud.getPositionData, 1e6 points', cloud.getPositionData, 10),
        ('Map.keyFrames, 1000 key frames', lambda: large_map.keyFrames, 100),
        ('MapperOutput.updatedKeyFrames, 1000 ids', lambda: output.updatedKeyFrames, 1000),
    ]
    for name, call, number in cases:
        seconds = median_seconds(call, number, arguments.repeats)
        print('%-45s %10.3f ms' % (name, seconds * 1e3))


if __name__ == '__main__':
    main()
