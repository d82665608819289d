"""The mesh files read by another program: Open3D's OBJ reader.

A test program of the build (velmora-mesh-writer) writes a textured grid
through the library's mesh writer (OBJ, MTL and one PNG page). Open3D must
read the same numbers of vertices and triangles, a normal per vertex, a
texture coordinate per triangle corner and the page at its size, used by
every triangle.
"""

import subprocess

import numpy as np
import pytest

from conftest import BUILD_DIR

o3d = pytest.importorskip('open3d', reason='Open3D (Debian package python3-open3d) is not installed')

WRITER = BUILD_DIR / 'tests' / 'reconstruction' / 'velmora-mesh-writer'


def test_open3d_reads_a_textured_mesh(tmp_path):
    if not WRITER.exists():
        pytest.skip('%s not built (build with VELMORA_BUILD_TESTS=ON)' % WRITER)
    result = subprocess.run([str(WRITER), str(tmp_path)], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    written = {line.split()[0]: [int(v) for v in line.split()[1:]] for line in result.stdout.splitlines()}

    mesh = o3d.io.read_triangle_mesh(str(tmp_path / 'grid.obj'), enable_post_processing=False)
    assert len(mesh.vertices) == written['vertices'][0]
    assert len(mesh.triangles) == written['faces'][0]
    assert len(mesh.vertex_normals) == written['vertices'][0]
    assert len(mesh.triangle_uvs) == 3 * written['faces'][0]
    # Open3D keeps a texture slot for faces without material (empty here):
    # every face refers to the one page, which has the page's size.
    pages = [index for index, texture in enumerate(mesh.textures) if not texture.is_empty()]
    assert len(pages) == 1
    assert np.asarray(mesh.textures[pages[0]]).shape[:2] == (written['page'][1], written['page'][0])
    assert set(np.asarray(mesh.triangle_material_ids).tolist()) == {pages[0]}
    # Texture coordinates stay inside the page.
    uvs = np.asarray(mesh.triangle_uvs)
    assert uvs.min() >= 0 and uvs.max() <= 1
