"""The submodule velmora.mapping over mapping objects made by the engine's own
classes (velmora_test_objects), without SLAM: what each member hands out,
the arrays against what the test put in, undistortion and depth alignment
against OpenCV and numpy references, and bad input. The submodule's
registration (its import, classes, docstrings and missing constructors) is
checked with the module's, in test_module.py."""

import gc
import math
import subprocess
import sys

import numpy as np
import pytest

import velmora
from conftest import BUILD_DIR

GRAY, RGB, GRAY16 = 1, 2, 7
WIDTH, HEIGHT = 64, 48

# Camera-to-world of a camera 1 m up, turned 30 degrees about the vertical.
TURNED = [[math.cos(0.5236), 0.0, math.sin(0.5236), 0.2],
          [0.0, 1.0, 0.0, 1.0],
          [-math.sin(0.5236), 0.0, math.cos(0.5236), -0.3],
          [0.0, 0.0, 0.0, 1.0]]

POSITIONS = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 2.0, 0.0), (1.5, -0.25, 3.0)]
NORMALS = [(0.0, 0.0, 1.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.6, 0.0, 0.8)]
COLORS = [(255, 0, 0), (0, 255, 0), (0, 0, 255), (12, 34, 56)]
GRAYS = [0, 17, 128, 255]

# A square pyramid without its base: four triangles, and per-corner normals.
MESH_VERTICES = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (1.0, 1.0, 0.0), (0.0, 1.0, 0.0), (0.5, 0.5, 2.0)]
MESH_FACES = [(0, 1, 4), (1, 2, 4), (2, 3, 4), (3, 0, 4)]
MESH_NORMALS = [(0.0, -0.97, 0.24), (0.97, 0.0, 0.24), (0.0, 0.97, 0.24), (-0.97, 0.0, 0.24)]
MESH_NORMAL_INDICES = [(0, 0, 0), (1, 1, 1), (2, 2, 2), (3, 3, 3)]


def triangle_area(a, b, c):
    """Half the length of (b - a) x (c - a), in plain Python."""
    u = [b[i] - a[i] for i in range(3)]
    v = [c[i] - a[i] for i in range(3)]
    cross = (u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0])
    return 0.5 * math.sqrt(sum(x * x for x in cross))


def texture(width, height, channels):
    """A smooth pattern with detail at every scale the remap can blur."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    planes = [128 + 90 * np.sin(x / (3.0 + c)) * np.cos(y / (4.0 + c)) + 0.4 * x for c in range(channels)]
    pixels = np.clip(np.stack(planes, axis=-1), 0, 255).astype(np.uint8)
    return pixels[:, :, 0] if channels == 1 else pixels


def bitmap(objects, pixels, color_format):
    return objects.bitmap(pixels.shape[1], pixels.shape[0], color_format, np.ascontiguousarray(pixels).tobytes())


@pytest.fixture(scope='module')
def scene(objects):
    """A stereo key frame with colour, a map of three key frames (ids given
    out of order) and an output with a mesh, all made by the engine's
    classes. Returns the Python objects the tests read."""
    centred = objects.camera(50.0, 50.0, WIDTH // 2, HEIGHT // 2, WIDTH, HEIGHT)
    distorted = objects.camera(52.0, 50.0, 31.3, 23.6, WIDTH, HEIGHT, model='brown-conrady',
                               coefficients=[-0.25, 0.06, 0.002, -0.001, 0.0, 0.0, 0.0, 0.0])
    gray = texture(WIDTH, HEIGHT, 1)
    primary = objects.mappingFrame(distorted, bitmap(objects, gray, GRAY), cameraToWorld=TURNED, time=4.5)
    secondary = objects.mappingFrame(centred, bitmap(objects, gray, GRAY))
    stereo = objects.frameSet(primary, secondary=secondary)
    cloud = objects.pointCloud(POSITIONS, normals=NORMALS, colors=COLORS)
    key_frames = [objects.keyFrame(17, stereo, cloud), objects.keyFrame(-2, stereo),
                  objects.keyFrame(5, objects.frameSet(objects.mappingFrame(centred)), objects.pointCloud([]))]
    mesh = objects.mesh(MESH_VERTICES, MESH_FACES, normals=MESH_NORMALS, normalIndices=MESH_NORMAL_INDICES)
    the_map = objects.map(key_frames)
    return {
        'output': objects.mapperOutput(the_map, updatedKeyFrames=[17, 9, -2], mesh=mesh),
        'final': objects.mapperOutput(objects.map([]), finalMap=True),
        'stereo': stereo, 'primary': primary, 'secondary': secondary, 'gray': gray,
        'centred': centred, 'distorted': distorted,
    }


# --- What the members hand out ---------------------------------------------------------------------------------

def test_mapper_output_members(scene):
    output, final = scene['output'], scene['final']
    assert isinstance(output.map, velmora.mapping.Map)
    assert isinstance(output.mesh, velmora.mapping.Mesh)
    assert output.finalMap is False
    assert output.updatedKeyFrames == [17, 9, -2]
    # New values on every read: nothing is cached on the Python side.
    assert output.updatedKeyFrames is not output.updatedKeyFrames
    assert final.mesh is None
    assert final.finalMap is True
    assert final.map.keyFrames == {}


def test_key_frames_ascending_and_deleted_ids_absent(scene):
    output = scene['output']
    key_frames = output.map.keyFrames
    assert list(key_frames) == [-2, 5, 17]
    assert all(isinstance(k, velmora.mapping.KeyFrame) and k.id == i for i, k in key_frames.items())
    # 9 was deleted: listed as updated, but no key of the map.
    assert 9 in output.updatedKeyFrames and 9 not in key_frames
    assert output.map.keyFrames is not key_frames
    # Key frames 17 and -2 share one native frame set, so one Python object.
    assert key_frames[17].frameSet is key_frames[-2].frameSet
    assert key_frames[-2].pointCloud is None


@pytest.mark.parametrize('member, expected', [
    ('primaryFrame', 'primary'), ('secondaryFrame', 'secondary'), ('rgbFrame', None), ('depthFrame', None),
])
def test_frame_set_members(scene, member, expected):
    frame = getattr(scene['stereo'], member)
    if expected is None:
        assert frame is None
    else:
        # The object the test made is alive, so the same object comes back.
        assert frame is scene[expected]


def test_frame_members(objects, scene):
    primary = scene['primary']
    assert isinstance(primary, velmora.mapping.Frame)
    assert velmora.mapping.Frame is not velmora.Frame
    assert primary.depthScale == -1.0
    image = primary.image
    assert isinstance(image, velmora.Bitmap)
    assert np.array_equal(image.toArray(), scene['gray'])
    assert objects.mappingFrame(scene['centred']).image is None
    depth = objects.mappingFrame(scene['centred'], bitmap(objects, np.zeros((2, 3), np.uint16), GRAY16),
                                 depthScale=0.001)
    assert depth.depthScale == 0.001


def test_camera_pose_is_a_copy(scene):
    primary = scene['primary']
    pose = primary.cameraPose
    assert isinstance(pose, velmora.CameraPose)
    assert pose.pose.time == 4.5
    assert np.allclose(pose.getCameraToWorldMatrix(), TURNED, atol=1e-12)
    assert np.array_equal(pose.camera.getIntrinsicMatrix(), scene['distorted'].getIntrinsicMatrix())
    pose.pose.position = velmora.Vector3d(9.0, 9.0, 9.0)
    assert primary.cameraPose.pose.position.x == pytest.approx(0.2)


def test_point_cloud_single_points(objects):
    cloud = objects.pointCloud(POSITIONS, normals=NORMALS, colors=COLORS)
    assert (cloud.size(), cloud.empty(), cloud.hasNormals(), cloud.hasColors()) == (4, False, True, True)
    for i in range(4):
        p, n = cloud.getPosition(i), cloud.getNormal(i)
        assert isinstance(p, velmora.Vector3f)
        assert (p.x, p.y, p.z) == pytest.approx(POSITIONS[i])
        assert (n.x, n.y, n.z) == pytest.approx(NORMALS[i])
        assert cloud.getRGB24(i) == list(COLORS[i])
    grey = objects.pointCloud(POSITIONS, grays=GRAYS)
    assert [grey.getRGB24(i) for i in range(4)] == [[g, g, g] for g in GRAYS]
    assert (grey.hasNormals(), grey.hasColors()) == (False, True)


# --- Arrays ----------------------------------------------------------------------------------------------------

def float_rows(rows):
    return np.array(rows, dtype=np.float32).reshape(-1, 3)


# (what makes the object, method, expected content, dtype)
ARRAY_CASES = [
    ('cloud', 'getPositionData', float_rows(POSITIONS), np.float32),
    ('cloud', 'getNormalData', float_rows(NORMALS), np.float32),
    ('cloud', 'getRGB24Data', np.array(COLORS, np.uint8), np.uint8),
    ('grey cloud', 'getRGB24Data', np.repeat(np.array(GRAYS, np.uint8)[:, None], 3, axis=1), np.uint8),
    ('grey cloud', 'getNormalData', np.zeros((0, 3), np.float32), np.float32),
    ('bare cloud', 'getRGB24Data', np.zeros((0, 3), np.uint8), np.uint8),
    ('empty cloud', 'getPositionData', np.zeros((0, 3), np.float32), np.float32),
    ('empty cloud', 'getNormalData', np.zeros((0, 3), np.float32), np.float32),
    ('empty cloud', 'getRGB24Data', np.zeros((0, 3), np.uint8), np.uint8),
    ('mesh', 'getPositionData', float_rows(MESH_VERTICES), np.float32),
    ('mesh', 'getNormalData', float_rows(MESH_NORMALS), np.float32),
    ('mesh', 'getFaceVertices', np.array(MESH_FACES, np.uint32), np.uint32),
    ('mesh', 'getFaceNormals', np.array(MESH_NORMAL_INDICES, np.uint32), np.uint32),
    ('bare mesh', 'getNormalData', np.zeros((0, 3), np.float32), np.float32),
    ('bare mesh', 'getFaceNormals', np.zeros((0, 3), np.uint32), np.uint32),
    ('empty mesh', 'getPositionData', np.zeros((0, 3), np.float32), np.float32),
    ('empty mesh', 'getFaceVertices', np.zeros((0, 3), np.uint32), np.uint32),
]


def make(objects, what):
    return {
        'cloud': lambda: objects.pointCloud(POSITIONS, normals=NORMALS, colors=COLORS),
        'grey cloud': lambda: objects.pointCloud(POSITIONS, grays=GRAYS),
        'bare cloud': lambda: objects.pointCloud(POSITIONS),
        'empty cloud': lambda: objects.pointCloud([]),
        'mesh': lambda: objects.mesh(MESH_VERTICES, MESH_FACES, normals=MESH_NORMALS,
                                     normalIndices=MESH_NORMAL_INDICES),
        'bare mesh': lambda: objects.mesh(MESH_VERTICES, MESH_FACES),
        'empty mesh': lambda: objects.mesh([], []),
    }[what]()


@pytest.mark.parametrize('what, method, expected, dtype', ARRAY_CASES,
                         ids=['%s.%s' % (w, m) for w, m, _, _ in ARRAY_CASES])
def test_arrays_hold_what_was_put_in_and_own_it(objects, what, method, expected, dtype):
    owner = make(objects, what)
    array = getattr(owner, method)()
    assert isinstance(array, np.ndarray)
    assert array.dtype == dtype
    assert array.shape == expected.shape
    if array.size:
        # numpy gives the arrays it allocates without elements strides of 0.
        assert array.strides == (3 * array.itemsize, array.itemsize)
    assert array.flags['C_CONTIGUOUS'] and array.flags['OWNDATA'] and array.flags['WRITEABLE']
    assert np.array_equal(array, expected)
    # The array outlives every native owner.
    del owner
    gc.collect()
    assert np.array_equal(array, expected)


@pytest.mark.parametrize('what, counts', [
    ('cloud', (4, False, True, True)),
    ('empty cloud', (0, True, False, False)),
])
def test_point_cloud_counts(objects, what, counts):
    cloud = make(objects, what)
    assert (cloud.size(), cloud.empty(), cloud.hasNormals(), cloud.hasColors()) == counts


@pytest.mark.parametrize('what, counts', [
    ('mesh', (False, True, 5, 4, 4)),
    ('bare mesh', (False, False, 5, 0, 4)),
    ('empty mesh', (True, False, 0, 0, 0)),
])
def test_mesh_counts(objects, what, counts):
    mesh = make(objects, what)
    assert (mesh.empty(), mesh.hasNormals(), mesh.vertexCount(), mesh.normalCount(), mesh.faceCount()) == counts


def test_faces_index_the_positions(objects):
    mesh = make(objects, 'mesh')
    positions, faces = mesh.getPositionData(), mesh.getFaceVertices()
    corners = positions[faces.astype(np.int64)]
    areas = 0.5 * np.linalg.norm(np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0]), axis=1)
    expected = [triangle_area(*(MESH_VERTICES[i] for i in face)) for face in MESH_FACES]
    assert np.allclose(areas, expected, rtol=1e-6)
    normals = mesh.getNormalData()[mesh.getFaceNormals().astype(np.int64)]
    assert np.allclose(normals[:, 0], float_rows(MESH_NORMALS))


def test_arrays_are_independent(objects):
    cloud = make(objects, 'cloud')
    first, second = cloud.getPositionData(), cloud.getPositionData()
    assert first is not second and np.array_equal(first, second)
    first[:] = -7.0
    assert np.array_equal(second, float_rows(POSITIONS))
    assert np.array_equal(cloud.getPositionData(), float_rows(POSITIONS))
    assert cloud.getPosition(0).x == 0.0


def test_numpy_is_imported_on_the_first_array_only():
    code = ('import sys\n'
            'sys.path.insert(0, %r)\n'
            'import velmora, velmora_test_objects as objects\n'
            'cloud = objects.pointCloud([(1.0, 2.0, 3.0)])\n'
            'output = objects.mapperOutput(objects.map([objects.keyFrame(3, None, cloud)]), updatedKeyFrames=[3])\n'
            'assert output.map.keyFrames[3].pointCloud.getPosition(0).z == 3.0\n'
            'assert "numpy" not in sys.modules\n'
            'assert cloud.getPositionData().tolist() == [[1.0, 2.0, 3.0]]\n'
            'assert "numpy" in sys.modules\n') % str(BUILD_DIR / 'tests' / 'python')
    subprocess.run([sys.executable, '-c', code], check=True, timeout=60)


# --- Undistortion and depth alignment -------------------------------------------------------------------------

def intrinsics(camera):
    return np.array(camera.getIntrinsicMatrix(), dtype=np.float64)


@pytest.mark.parametrize('color_format, channels', [(GRAY, 1), (RGB, 3)], ids=['gray', 'rgb'])
def test_undistorted_picture_matches_opencv(objects, scene, color_format, channels):
    cv2 = pytest.importorskip('cv2')
    pixels = texture(WIDTH, HEIGHT, channels)
    frame = objects.mappingFrame(scene['distorted'], bitmap(objects, pixels, color_format), cameraToWorld=TURNED)
    undistorted = scene['stereo'].getUndistortedFrame(frame)
    assert undistorted is not frame
    assert np.allclose(undistorted.cameraPose.getCameraToWorldMatrix(), TURNED, atol=1e-12)
    target = intrinsics(undistorted.cameraPose.camera)
    # A centred pinhole with equal focal lengths.
    assert target[0, 0] == target[1, 1] and (target[0, 2], target[1, 2]) == (WIDTH // 2, HEIGHT // 2)
    image = undistorted.image
    assert (image.getWidth(), image.getHeight(), int(image.getColorFormat())) == (WIDTH, HEIGHT, color_format)

    coefficients = np.array([-0.25, 0.06, 0.002, -0.001, 0.0, 0.0, 0.0, 0.0])
    map_x, map_y = cv2.initUndistortRectifyMap(intrinsics(scene['distorted']), coefficients, None, target,
                                               (WIDTH, HEIGHT), cv2.CV_32FC1)
    reference = cv2.remap(pixels, map_x, map_y, cv2.INTER_LINEAR, borderMode=cv2.BORDER_CONSTANT, borderValue=0)
    difference = np.abs(image.toArray().astype(np.int32) - reference.astype(np.int32))
    assert np.mean(difference <= 1) >= 0.99
    # The remap did move the picture.
    assert np.mean(np.abs(pixels.astype(np.int32) - reference.astype(np.int32)) > 5) > 0.1


def test_undistorted_frame_of_a_centred_pinhole_is_the_frame_itself(scene):
    secondary = scene['secondary']
    assert scene['stereo'].getUndistortedFrame(secondary) is secondary


def pinhole_matrix(f, cx, cy):
    return np.array([[f, 0.0, cx], [0.0, f, cy], [0.0, 0.0, 1.0]])


def test_aligned_depth_matches_the_points_moved_between_the_poses(objects, scene):
    depth_scale = 0.01  # centimetres: neighbouring samples of the plane differ by less than one unit
    depth_k = pinhole_matrix(40.0, 31.5, 23.5)
    depth_camera = objects.camera(40.0, 40.0, 31.5, 23.5, WIDTH, HEIGHT)
    # A plane tilted about the vertical, 1.5 m ahead of the depth camera.
    u = np.arange(WIDTH, dtype=np.float64)[None, :].repeat(HEIGHT, axis=0)
    z = 1.5 + 0.1 * (u - 32.0) / 32.0
    depth_units = np.round(z / depth_scale).astype(np.uint16)
    depth_to_world = np.array(TURNED)
    # The colour camera 5 cm to the side, turned 3 degrees.
    a = math.radians(3.0)
    depth_to_target = np.array([[math.cos(a), 0.0, math.sin(a), -0.05], [0.0, 1.0, 0.0, 0.01],
                                [-math.sin(a), 0.0, math.cos(a), 0.02], [0.0, 0.0, 0.0, 1.0]])
    target_to_world = depth_to_world @ np.linalg.inv(depth_to_target)
    depth = objects.mappingFrame(depth_camera, bitmap(objects, depth_units, GRAY16),
                                 cameraToWorld=depth_to_world.tolist(), depthScale=depth_scale)
    target = objects.mappingFrame(scene['centred'], bitmap(objects, texture(WIDTH, HEIGHT, 3), RGB),
                                  cameraToWorld=target_to_world.tolist())
    frame_set = objects.frameSet(scene['primary'], rgb=target, depth=depth)
    aligned = frame_set.getAlignedDepthFrame(target)
    assert aligned is not depth and aligned.depthScale == depth_scale
    assert np.allclose(aligned.cameraPose.getCameraToWorldMatrix(), target_to_world, atol=1e-9)
    result = aligned.image.toArray()
    assert result.dtype == np.uint16 and result.shape == (HEIGHT, WIDTH)

    # Reference: every depth pixel lifted with its depth, moved into the
    # target camera through the world and projected; nearest wins.
    v = np.arange(HEIGHT, dtype=np.float64)[:, None].repeat(WIDTH, axis=1)
    d = depth_units.astype(np.float64) * depth_scale
    points = np.stack([(u - 31.5) / 40.0 * d, (v - 23.5) / 40.0 * d, d, np.ones_like(d)], axis=-1).reshape(-1, 4)
    moved = (np.linalg.inv(target_to_world) @ depth_to_world @ points.T).T
    target_k = intrinsics(scene['centred'])
    px = target_k[0, 0] * moved[:, 0] / moved[:, 2] + target_k[0, 2]
    py = target_k[1, 1] * moved[:, 1] / moved[:, 2] + target_k[1, 2]
    inside = (px > -1) & (px < WIDTH) & (py > -1) & (py < HEIGHT)
    reference = np.full((HEIGHT, WIDTH), np.inf)
    np.minimum.at(reference, (py[inside].astype(np.int64), px[inside].astype(np.int64)),
                  np.floor(moved[inside, 2] / depth_scale))
    both = (result > 0) & np.isfinite(reference)
    assert both.mean() > 0.5
    assert np.all(np.abs(result[both] - reference[both]) <= 1)


def test_depth_registered_to_the_primary_camera_is_returned_as_is(objects, scene):
    depth = objects.mappingFrame(scene['distorted'], bitmap(objects, np.full((HEIGHT, WIDTH), 1500, np.uint16),
                                                            GRAY16), depthScale=0.001)
    frame_set = objects.frameSet(scene['primary'], depth=depth, depthAlignedToPrimary=True)
    assert frame_set.getAlignedDepthFrame(frame_set.primaryFrame) is depth
    assert frame_set.getAlignedDepthFrame(scene['primary']) is frame_set.depthFrame


# --- Bad input -------------------------------------------------------------------------------------------------

@pytest.mark.parametrize('call, error, text', [
    (lambda s, o: s['stereo'].getUndistortedFrame(None), ValueError,
     'getUndistortedFrame called with null distortedFrame'),
    (lambda s, o: s['stereo'].getUndistortedFrame(o.mappingFrame(s['distorted'])), ValueError,
     'getUndistortedFrame called with null distortedFrame'),
    (lambda s, o: s['stereo'].getAlignedDepthFrame(None), ValueError, 'getAlignedDepthFrame called with null target'),
    (lambda s, o: s['stereo'].getAlignedDepthFrame(s['secondary']), ValueError,
     'getAlignedDepthFrame called with null depth frame'),
    (lambda s, o: o.frameSet(s['primary'], depth=o.mappingFrame(s['centred'], depthScale=0.001))
     .getAlignedDepthFrame(s['secondary']), ValueError, 'getAlignedDepthFrame called with null depth frame'),
    (lambda s, o: o.frameSet(s['primary'], depth=o.mappingFrame(
        s['centred'], o.bitmap(2, 2, GRAY16, bytes(8)), depthScale=0.001)).getAlignedDepthFrame(
        o.mappingFrame(s['distorted'])), ValueError, 'getAlignedDepthFrame called with a target without image'),
    (lambda s, o: s['stereo'].getUndistortedFrame('frame'), TypeError, 'incompatible function arguments'),
    (lambda s, o: s['stereo'].getUndistortedFrame(s['stereo']), TypeError, 'incompatible function arguments'),
    (lambda s, o: o.pointCloud(POSITIONS).getNormal(0), IndexError, 'invalid vector subscript'),
    (lambda s, o: o.pointCloud(POSITIONS, normals=NORMALS).getNormal(4), IndexError, 'invalid vector subscript'),
    (lambda s, o: o.pointCloud(POSITIONS).getPosition(4), IndexError, 'invalid vector subscript'),
    (lambda s, o: o.pointCloud([]).getPosition(0), IndexError, 'invalid vector subscript'),
    (lambda s, o: o.pointCloud(POSITIONS).getRGB24(0), IndexError, 'invalid vector subscript'),
    (lambda s, o: o.pointCloud(POSITIONS, colors=COLORS).getRGB24(4), IndexError, 'invalid vector subscript'),
], ids=['undistort None', 'undistort without image', 'align None', 'align without depth',
        'align depth without image', 'align target without image', 'undistort str', 'undistort FrameSet',
        'normal without normals', 'normal past', 'position past', 'position of empty', 'colour without colours',
        'colour past'])
def test_bad_input_raises(objects, scene, call, error, text):
    with pytest.raises(error) as raised:
        call(scene, objects)
    assert text in str(raised.value)


@pytest.mark.parametrize('index', [-1, 1.0, 2 ** 64, '0', None])
@pytest.mark.parametrize('method', ['getPosition', 'getNormal', 'getRGB24'])
def test_unconvertible_index_never_reaches_native_code(objects, method, index):
    cloud = objects.countingPointCloud(objects.pointCloud(POSITIONS, normals=NORMALS, colors=COLORS))
    with pytest.raises(TypeError, match='incompatible function arguments'):
        getattr(cloud, method)(index)
    assert objects.nativeCalls(cloud) == 0
    getattr(cloud, method)(np.int64(3))
    assert objects.nativeCalls(cloud) >= 1


@pytest.mark.parametrize('owner, member', [
    ('output', 'map'), ('output', 'updatedKeyFrames'), ('output', 'mesh'), ('output', 'finalMap'),
    ('map', 'keyFrames'), ('keyFrame', 'id'), ('keyFrame', 'frameSet'), ('keyFrame', 'pointCloud'),
    ('stereo', 'primaryFrame'), ('stereo', 'depthFrame'), ('primary', 'cameraPose'), ('primary', 'image'),
    ('primary', 'depthScale'),
])
def test_properties_are_read_only(scene, owner, member):
    objects_by_name = {'output': scene['output'], 'map': scene['output'].map,
                       'keyFrame': scene['output'].map.keyFrames[17], 'stereo': scene['stereo'],
                       'primary': scene['primary']}
    target = objects_by_name[owner]
    with pytest.raises(AttributeError):
        setattr(target, member, getattr(target, member))
    with pytest.raises(AttributeError):
        target.somethingElse = 1
