"""A dense reconstruction run's final mesh, read by another program.

A test program of the build (velmora-vio-dense-mesh) feeds rendered RGB-D
frames through velmora::Vio with a mapper callback and dense reconstruction
on, SLAM on its own thread, and leaves the mesh file the engine wrote at
shutdown beside the final mapping output's mesh as the callback received it.
Open3D's OBJ reader must find that very mesh in the file.
"""

import subprocess

import numpy as np
import pytest

from conftest import BUILD_DIR

o3d = pytest.importorskip('open3d', reason='Open3D (Debian package python3-open3d) is not installed')

PROGRAM = BUILD_DIR / 'tests' / 'api' / 'velmora-vio-dense-mesh'


@pytest.fixture(scope='module')
def dense_run(tmp_path_factory):
    if not PROGRAM.exists():
        pytest.skip('%s not built (build with VELMORA_BUILD_TESTS=ON)' % PROGRAM)
    folder = tmp_path_factory.mktemp('vio-dense-mesh')
    result = subprocess.run([str(PROGRAM), str(folder)], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    counts = {line.split()[0]: int(line.split()[1]) for line in result.stdout.splitlines()}
    return folder, counts


def read_final_mesh(path):
    vertices, faces = [], []
    with open(path) as lines:
        for line in lines:
            kind, *values = line.split()
            if kind == 'v':
                vertices.append([float(v) for v in values])
            elif kind == 'f':
                faces.append([int(v) for v in values])
    return np.array(vertices), np.array(faces, dtype=np.int64)


def test_meshes_ride_on_the_mapping_outputs(dense_run):
    _, counts = dense_run
    assert counts['outputs'] >= 3
    assert counts['meshes'] >= 1


def test_the_final_outputs_mesh_is_the_written_file(dense_run):
    folder, _ = dense_run
    vertices, faces = read_final_mesh(folder / 'final_mesh.txt')
    assert len(faces) > 100
    mesh = o3d.io.read_triangle_mesh(str(folder / 'mesh.obj'), enable_post_processing=False)
    read_vertices = np.asarray(mesh.vertices)
    read_faces = np.asarray(mesh.triangles)
    # Open3D makes a vertex of every distinct position and normal pair of a
    # face corner, so the meshes are compared corner by corner.
    assert len(read_faces) == len(faces)
    assert len(read_vertices) >= len(vertices)
    # The file holds six significant digits; coordinates stay within 10 m.
    assert np.abs(read_vertices[read_faces] - vertices[faces]).max() < 1e-4
