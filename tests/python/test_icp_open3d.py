"""Key-frame cloud alignment against Open3D's point-to-plane ICP.

A test program of the build (velmora-icp-scenes) writes seeded scenes (a
room corner with 2 mm noise, the test renderer's room with estimated
normals): both prepared clouds in map coordinates and the transform this
library finds. Open3D aligns the same clouds from the identity with the same
correspondence distance; the two transforms must agree within 2 mm and
0.1 degrees.
"""

import pathlib
import subprocess

import numpy as np
import pytest

from conftest import BUILD_DIR

o3d = pytest.importorskip('open3d', reason='Open3D (Debian package python3-open3d) is not installed')

WRITER = BUILD_DIR / 'tests' / 'slam' / 'velmora-icp-scenes'
SCENES = ['corner_translation', 'corner_tilted', 'rendered']


@pytest.fixture(scope='module')
def scene_folder(tmp_path_factory):
    if not WRITER.exists():
        pytest.skip('%s not built (build with VELMORA_BUILD_TESTS=ON)' % WRITER)
    folder = tmp_path_factory.mktemp('icp_scenes')
    result = subprocess.run([str(WRITER), str(folder)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    return folder


def point_cloud(path):
    values = np.loadtxt(path)
    cloud = o3d.geometry.PointCloud()
    cloud.points = o3d.utility.Vector3dVector(values[:, :3])
    cloud.normals = o3d.utility.Vector3dVector(values[:, 3:])
    return cloud


@pytest.mark.parametrize('name', SCENES)
def test_agrees_with_open3d_point_to_plane(scene_folder, name):
    ours_text = (scene_folder / (name + '_ours.txt')).read_text().split('\n')
    ours = np.array([[float(v) for v in line.split()] for line in ours_text[:4]])
    max_distance = float(ours_text[4])
    target = point_cloud(scene_folder / (name + '_a.txt'))
    source = point_cloud(scene_folder / (name + '_b.txt'))
    criteria = o3d.pipelines.registration.ICPConvergenceCriteria(
        relative_fitness=1e-10, relative_rmse=1e-10, max_iteration=200)
    theirs = o3d.pipelines.registration.registration_icp(
        source, target, max_distance, np.eye(4),
        o3d.pipelines.registration.TransformationEstimationPointToPlane(), criteria).transformation

    difference = np.linalg.inv(ours) @ theirs
    angle = np.degrees(np.arccos(np.clip((np.trace(difference[:3, :3]) - 1) / 2, -1, 1)))
    translation = np.linalg.norm(ours[:3, 3] - theirs[:3, 3])
    assert translation < 0.002, (name, translation)
    assert angle < 0.1, (name, angle)
