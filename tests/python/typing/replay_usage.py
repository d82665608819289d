"""A small program written against the module's type stubs; mypy --strict
must accept it (tests/python/test_typing.py). It is only type-checked, never
run."""

import pathlib
from typing import List

import numpy as np
import numpy.typing as npt

import velmora


def positions(folder: pathlib.Path) -> npt.NDArray[np.float64]:
    rows: List[List[float]] = []

    def on_output(output: velmora.VioOutput) -> None:
        if output.status == velmora.TrackingStatus.TRACKING:
            p = output.pose.position
            rows.append([output.pose.time, p.x, p.y, p.z])

    def on_frames(output: velmora.VioOutput, frames: List[velmora.Frame]) -> None:
        for frame in frames:
            image = frame.image
            if image is not None:
                pixels = np.asarray(image)
                assert pixels.shape[0] == image.getHeight()
            world = frame.cameraPose.getCameraToWorldMatrix()
            assert world.shape == (4, 4)

    with velmora.Replay(folder, configuration={'useStereo': True}) as replay:
        replay.setPlaybackSpeed(-1)
        replay.setOutputCallback(on_output)
        replay.setExtendedOutputCallback(on_frames)
        replay.runReplay()
        replay.setOutputCallback(None)
    return np.array(rows, dtype=np.float64)


def pose_round_trip(pose: velmora.Pose) -> velmora.Pose:
    matrix = pose.asMatrix()
    copy = velmora.Pose.fromMatrix(pose.time, matrix.tolist())
    copy.position = velmora.Vector3d(1.0, 2.0, 3.0)
    return copy


def camera_index(frame: velmora.Frame) -> int:
    return frame.index + int(velmora.ColorFormat.GRAY)


def map_points(output: velmora.mapping.MapperOutput) -> npt.NDArray[np.float32]:
    """Every key frame's points in world coordinates, as a mapper callback
    would gather them."""
    clouds: List[npt.NDArray[np.float32]] = [np.zeros((0, 3), dtype=np.float32)]
    for key_frame_id, key_frame in output.map.keyFrames.items():
        assert key_frame.id == key_frame_id
        cloud = key_frame.pointCloud
        primary = key_frame.frameSet.primaryFrame
        if cloud is None or cloud.empty() or primary is None:
            continue
        points = cloud.getPositionData()
        to_world = primary.cameraPose.getCameraToWorldMatrix()
        clouds.append((points @ to_world[:3, :3].T + to_world[:3, 3]).astype(np.float32))
        if cloud.hasColors():
            assert cloud.getRGB24Data().shape == points.shape and len(cloud.getRGB24(0)) == 3
        depth = key_frame.frameSet.depthFrame
        rgb = key_frame.frameSet.rgbFrame
        if depth is not None and rgb is not None and depth.depthScale > 0:
            aligned = key_frame.frameSet.getAlignedDepthFrame(rgb)
            image = aligned.image
            assert image is None or image.getColorFormat() == velmora.ColorFormat.GRAY16
        undistorted = key_frame.frameSet.getUndistortedFrame(primary)
        assert undistorted.cameraPose.camera.getIntrinsicMatrix().shape == (3, 3)
    mesh = output.mesh
    if output.finalMap and mesh is not None and mesh.hasNormals():
        assert mesh.getFaceNormals().shape == mesh.getFaceVertices().shape
    assert all(isinstance(i, int) for i in output.updatedKeyFrames)
    return np.concatenate(clouds)


def mapped_points(folder: pathlib.Path) -> int:
    """A replay with SLAM: every key frame's points of the final map."""
    final: List[npt.NDArray[np.float32]] = []

    def on_mapper_output(output: velmora.mapping.MapperOutput) -> None:
        if output.finalMap:
            final.append(map_points(output))

    with velmora.Replay(folder, on_mapper_output, configuration={'useSlam': True}) as replay:
        replay.runReplay()
    velmora.Replay(folder, mapperCallback=map_points).close()
    velmora.Replay(folder, mapperCallback=None).close()
    return sum(len(points) for points in final)


def speed(replay: velmora.Replay) -> None:
    replay.setPlaybackSpeed(2)
    replay.startReplay()
    replay.close()


if __name__ == '__main__':
    print(positions(pathlib.Path('recording')).shape)
