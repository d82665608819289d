"""Value types and outputs as Python sees them."""

import gc
import json
import math
import pickle
import struct

import numpy as np
import pytest

import velmora
from conftest import CAMERA0_TO_OUTPUT, CAMERA1_TO_OUTPUT, INTRINSICS, STEREO

TrackingStatus = velmora.TrackingStatus
ColorFormat = velmora.ColorFormat


def rotation_matrix(x, y, z, w):
    """Rotation of a unit Hamilton quaternion, written out."""
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
        [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
        [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)],
    ])


def homogeneous(rotation, translation):
    m = np.eye(4)
    m[:3, :3] = rotation
    m[:3, 3] = translation
    return m


def single(value):
    return struct.unpack('f', struct.pack('f', value))[0]


# 40 degrees about a tilted axis.
AXIS = np.array([0.3, -0.5, 0.8]) / np.linalg.norm([0.3, -0.5, 0.8])
QUATERNION = tuple(np.append(AXIS * math.sin(0.35), math.cos(0.35)))
POSITION = (1.5, -2.0, 0.25)
POSE = (12.5, POSITION, QUATERNION)
COVARIANCE = [[0.04, 0.001, 0.0], [0.001, 0.05, 0.002], [0.0, 0.002, 0.06]]
TRAIL = [(12.4, (1.4, -2.0, 0.2), (0.0, 0.0, 0.0, 1.0)), (12.3, (1.3, -2.1, 0.2), (0.0, 0.0, 0.6, 0.8))]
GNSS = ((60.1699, 24.9384, 15.0), (10.0, -20.0, 1.5), (0.5, 0.25, 0.0), COVARIANCE, [[0.01, 0, 0], [0, 0.02, 0],
                                                                                    [0, 0, 0.03]])


@pytest.fixture
def output(objects):
    return objects.output(status=1, pose=POSE, velocity=(0.5, 0.25, -0.125), angularVelocity=(0.0, 0.1, 0.2),
                          positionCovariance=COVARIANCE, velocityCovariance=[[0.1, 0, 0], [0, 0.2, 0], [0, 0, 0.3]],
                          poseTrail=TRAIL, tag=7, cameras=STEREO, gnss=GNSS)


# Enumerations

@pytest.mark.parametrize('enum, members', [
    (TrackingStatus, [('INIT', 0), ('TRACKING', 1), ('LOST_TRACKING', 2)]),
    (ColorFormat, [('NONE', 0), ('GRAY', 1), ('RGB', 2), ('RGBA', 3), ('GRAY16', 7)]),
])
def test_enumeration_members(enum, members):
    assert [(name, member.value) for name, member in enum.__members__.items()] == members
    for name, value in members:
        member = getattr(enum, name)
        assert member.name == name
        assert int(member) == value and member.__index__() == value
        assert enum(value) == member and enum(value=value) == member
        assert hash(member) == hash(value)
        assert str(member) == '%s.%s' % (enum.__name__, name)
        assert repr(member) == '<%s.%s: %d>' % (enum.__name__, name, value)
        assert pickle.loads(pickle.dumps(member)) == member


@pytest.mark.parametrize('expression, expected', [
    (lambda: TrackingStatus.TRACKING == 1, False),
    (lambda: TrackingStatus.TRACKING != 1, True),
    (lambda: int(TrackingStatus.TRACKING) == 1, True),
    (lambda: TrackingStatus(2) == TrackingStatus.LOST_TRACKING, True),
    (lambda: str(ColorFormat.GRAY16), 'ColorFormat.GRAY16'),
    (lambda: ColorFormat.GRAY16.value, 7),
    # Same value, different enumerations.
    (lambda: ColorFormat.GRAY == TrackingStatus.TRACKING, False),
    (lambda: TrackingStatus.INIT == None, False),  # noqa: E711
    # A value without a member keeps its number.
    (lambda: (ColorFormat(8).value, ColorFormat(8).name), (8, '???')),
])
def test_enumeration_semantics(expression, expected):
    assert expression() == expected


def test_enumerations_have_no_ordering_or_arithmetic():
    with pytest.raises(TypeError):
        TrackingStatus.INIT < TrackingStatus.TRACKING
    with pytest.raises(TypeError):
        TrackingStatus.TRACKING + 1


# Vectors, quaternions, coordinates

@pytest.mark.parametrize('cls, arguments, expected', [
    (velmora.Vector3d, (), (0.0, 0.0, 0.0)),
    (velmora.Vector3d, (1, 2, 3), (1.0, 2.0, 3.0)),
    (velmora.Vector3d, (0.1, 0.2, 0.3), (0.1, 0.2, 0.3)),
    (velmora.Vector3f, (), (0.0, 0.0, 0.0)),
    (velmora.Vector3f, (0.1, 0.2, 0.3), (single(0.1), single(0.2), single(0.3))),
    (velmora.Vector3f, (1e40, -1e-50, 3), (math.inf, -0.0, 3.0)),
])
def test_vector_construction(cls, arguments, expected):
    vector = cls(*arguments)
    assert (vector.x, vector.y, vector.z) == expected
    assert all(type(component) is float for component in (vector.x, vector.y, vector.z))


def test_vector3f_rounds_on_assignment_and_vector3d_does_not():
    f, d = velmora.Vector3f(), velmora.Vector3d()
    f.y = d.y = 0.1
    assert f.y == 0.10000000149011612
    assert d.y == 0.1


@pytest.mark.parametrize('call', [
    lambda: velmora.Vector3d(x=1, y=2, z=3),
    lambda: velmora.Vector3d(1, 2),
    lambda: velmora.Vector3d('1', 2, 3),
    lambda: velmora.Vector3f(1, 2, 3, 4),
    lambda: velmora.WgsCoordinates(1, 2, 3),
])
def test_vector_arguments_refused(call):
    with pytest.raises(TypeError):
        call()


def test_wgs_coordinates():
    coordinates = velmora.WgsCoordinates()
    assert (coordinates.latitude, coordinates.longitude, coordinates.altitude) == (0.0, 0.0, 0.0)
    coordinates.latitude, coordinates.longitude, coordinates.altitude = 60.5, 24.25, -3.0
    assert (coordinates.latitude, coordinates.longitude, coordinates.altitude) == (60.5, 24.25, -3.0)


# Pose

def test_pose_members_are_references_into_the_pose(output):
    pose = output.pose
    pose.position.x = 5.0
    pose.orientation.w = 0.5
    assert pose.position.x == 5.0 and pose.orientation.w == 0.5
    position = pose.position
    del pose
    gc.collect()
    # The member keeps its pose alive.
    assert position.x == 5.0 and position.y == POSITION[1]


def test_pose_assignment_copies(output):
    pose = output.pose
    vector = velmora.Vector3d(7, 8, 9)
    pose.position = vector
    vector.x = 100.0
    assert (pose.position.x, pose.position.y, pose.position.z) == (7.0, 8.0, 9.0)
    pose.time = 3.25
    assert pose.time == 3.25


def test_pose_as_matrix(output):
    matrix = output.pose.asMatrix()
    assert isinstance(matrix, np.ndarray)
    assert matrix.dtype == np.float64 and matrix.shape == (4, 4) and matrix.flags.c_contiguous
    np.testing.assert_allclose(matrix, homogeneous(rotation_matrix(*QUATERNION), POSITION), atol=1e-15)
    assert output.pose.asMatrix() is not matrix


@pytest.mark.parametrize('convert', [np.asarray, lambda m: m.tolist(), lambda m: tuple(map(tuple, m.tolist()))],
                         ids=['ndarray', 'lists', 'tuples'])
def test_pose_from_matrix_of_as_matrix(output, convert):
    pose = velmora.Pose.fromMatrix(99.0, convert(output.pose.asMatrix()))
    assert pose.time == 99.0
    assert (pose.position.x, pose.position.y, pose.position.z) == POSITION
    q = (pose.orientation.x, pose.orientation.y, pose.orientation.z, pose.orientation.w)
    sign = 1.0 if q[3] * QUATERNION[3] > 0 else -1.0
    np.testing.assert_allclose(np.multiply(sign, q), QUATERNION, atol=1e-12)


@pytest.mark.parametrize('matrix', [
    [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0]],
    [[1, 0, 0], [0, 1, 0], [0, 0, 1], [0, 0, 0]],
    np.eye(4)[:3],
    [1.0] * 16,
    '1234',
    [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1, 0]],
    [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 'x']],
], ids=['3x4', '4x3', 'ndarray 3x4', 'flat', 'string', 'long row', 'text element'])
def test_pose_from_matrix_refuses_other_shapes(matrix):
    with pytest.raises(TypeError):
        velmora.Pose.fromMatrix(1.0, matrix)


# Outputs: every property is a copy of the shared output

COPIED_MEMBERS = [
    ('pose', lambda v: setattr(v.position, 'x', 1e6), lambda o: o.pose.position.x),
    ('pose.orientation', lambda v: setattr(v, 'w', 1e6), lambda o: o.pose.orientation.w),
    ('velocity', lambda v: setattr(v, 'x', 1e6), lambda o: o.velocity.x),
    ('angularVelocity', lambda v: setattr(v, 'z', 1e6), lambda o: o.angularVelocity.z),
    ('positionCovariance', lambda v: v.fill(1e6), lambda o: o.positionCovariance[0][0]),
    ('velocityCovariance', lambda v: v.fill(1e6), lambda o: o.velocityCovariance[2][2]),
    ('poseTrail', lambda v: setattr(v[0], 'time', 1e6), lambda o: o.poseTrail[0].time),
    ('poseTrail list', lambda v: v.clear(), lambda o: len(o.poseTrail)),
    ('globalPose.coordinates', lambda v: setattr(v, 'latitude', 1e6), lambda o: o.globalPose.coordinates.latitude),
    ('globalPose.orientation', lambda v: setattr(v, 'x', 1e6), lambda o: o.globalPose.orientation.x),
    ('globalPose.velocity', lambda v: setattr(v, 'y', 1e6), lambda o: o.globalPose.velocity.y),
    ('globalPose.enuPositionCovariance', lambda v: v[0].__setitem__(0, 1e6),
     lambda o: o.globalPose.enuPositionCovariance[0][0]),
    ('getCameraPose', lambda v: setattr(v.pose.position, 'x', 1e6), lambda o: o.getCameraPose(0).pose.position.x),
]


def read_member(output, path):
    value = output
    for name in path.split(' ')[0].split('.'):
        value = value.getCameraPose(0) if name == 'getCameraPose' else getattr(value, name)
    return value


@pytest.mark.parametrize('path, change, observe', COPIED_MEMBERS, ids=[m[0] for m in COPIED_MEMBERS])
def test_output_members_are_copies(output, path, change, observe):
    before = observe(output)
    first = read_member(output, path)
    change(first)
    assert observe(output) == before
    assert read_member(output, path) is not first


@pytest.mark.parametrize('cls, names', [
    (velmora.VioOutput, ['status', 'pose', 'positionCovariance', 'velocityCovariance', 'velocity',
                         'angularVelocity', 'poseTrail', 'tag', 'globalPose']),
    (velmora.GnssVioOutput, ['coordinates', 'orientation', 'velocity', 'enuPositionCovariance',
                             'velocityCovariance']),
    (velmora.CameraPose, ['pose', 'camera']),
])
def test_read_only_properties(output, cls, names):
    target = {velmora.VioOutput: output, velmora.GnssVioOutput: output.globalPose,
              velmora.CameraPose: output.getCameraPose(0)}[cls]
    for name in names:
        with pytest.raises(AttributeError):
            setattr(target, name, getattr(target, name))


def test_output_values(output):
    assert output.status == TrackingStatus.TRACKING
    assert output.tag == 7
    assert output.pose.time == 12.5
    v, w = output.velocity, output.angularVelocity
    assert (v.x, v.y, v.z, w.x, w.y, w.z) == (0.5, 0.25, -0.125, 0.0, 0.1, 0.2)
    covariance = output.positionCovariance
    assert isinstance(covariance, np.ndarray) and covariance.dtype == np.float64 and covariance.shape == (3, 3)
    assert covariance.tolist() == COVARIANCE
    assert output.velocityCovariance.tolist() == [[0.1, 0, 0], [0, 0.2, 0], [0, 0, 0.3]]
    trail = output.poseTrail
    assert isinstance(trail, list)
    assert [(p.time, (p.position.x, p.position.y, p.position.z),
             (p.orientation.x, p.orientation.y, p.orientation.z, p.orientation.w)) for p in trail] == TRAIL
    global_pose = output.globalPose
    assert isinstance(global_pose, velmora.GnssVioOutput)
    assert global_pose.enuPositionCovariance == COVARIANCE
    assert global_pose.velocityCovariance == GNSS[4]
    assert type(global_pose.velocityCovariance) is list


def test_output_json_carries_the_values(output):
    text = output.asJson()
    assert isinstance(text, str) and '\n' not in text
    document = json.loads(text)
    assert document['status'] == 'TRACKING'
    assert document['time'] == 12.5
    assert document['position'] == dict(zip('xyz', POSITION))
    assert document['velocity'] == {'x': 0.5, 'y': 0.25, 'z': -0.125}
    coordinates = output.globalPose.coordinates
    assert document['globalPose']['coordinates'] == {
        'latitude': coordinates.latitude, 'longitude': coordinates.longitude, 'altitude': coordinates.altitude}


@pytest.mark.parametrize('status', [0, 1, 2])
def test_output_status(objects, status):
    assert objects.output(status=status).status == TrackingStatus(status)


def test_output_without_gnss_has_no_global_pose(objects):
    assert objects.output().globalPose is None


@pytest.mark.parametrize('index, camera_to_output', [(0, CAMERA0_TO_OUTPUT), (1, CAMERA1_TO_OUTPUT)])
def test_camera_pose(output, index, camera_to_output):
    camera_pose = output.getCameraPose(index)
    expected = homogeneous(rotation_matrix(*QUATERNION), POSITION) @ np.array(camera_to_output)
    camera_to_world = camera_pose.getCameraToWorldMatrix()
    assert camera_to_world.shape == (4, 4) and camera_to_world.dtype == np.float64
    np.testing.assert_allclose(camera_to_world, expected, atol=1e-12)
    np.testing.assert_allclose(camera_pose.getWorldToCameraMatrix(), np.linalg.inv(expected), atol=1e-12)
    position = camera_pose.getPosition()
    np.testing.assert_allclose([position.x, position.y, position.z], expected[:3, 3], atol=1e-12)
    assert camera_pose.pose.time == 12.5
    np.testing.assert_array_equal(camera_pose.camera.getIntrinsicMatrix(), INTRINSICS)


def test_camera_pose_members_are_references_into_it(output):
    camera_pose = output.getCameraPose(0)
    camera_pose.pose.position.x = 42.0
    assert camera_pose.pose.position.x == 42.0
    pose, camera = camera_pose.pose, camera_pose.camera
    del camera_pose, output
    gc.collect()
    assert pose.position.x == 42.0
    assert camera.getIntrinsicMatrix()[0][0] == 450.0


@pytest.mark.parametrize('cameras, index', [(STEREO, -1), (STEREO, 2), (STEREO, 2**31 - 1), ([], 0)])
def test_camera_index_outside_the_cameras(objects, cameras, index):
    output = objects.output(cameras=cameras, gnss=GNSS)
    with pytest.raises(IndexError, match='^invalid vector subscript$'):
        output.getCameraPose(index)
    with pytest.raises(IndexError, match='^invalid vector subscript$'):
        output.globalPose.getEnuCameraPose(index, velmora.WgsCoordinates())


@pytest.mark.parametrize('index', [0.0, '0', 2**31, None])
def test_camera_index_must_be_an_int(output, index):
    with pytest.raises(TypeError):
        output.getCameraPose(index)


def test_projection_matrix_takes_single_precision_planes(output):
    camera = output.getCameraPose(0).camera
    projection = camera.getProjectionMatrixOpenGL(0.1, 100)
    assert projection.shape == (4, 4) and projection.dtype == np.float64
    near, far = single(0.1), single(100.0)
    assert np.array_equal(projection, camera.getProjectionMatrixOpenGL(near, far))

    def device(point):
        clip = projection @ np.append(point, 1.0)
        return clip[:3] / clip[3]

    assert device([0, 0, near])[2] == pytest.approx(-1, abs=1e-12)
    assert device([0, 0, far])[2] == pytest.approx(1, abs=1e-12)
    # With the double 0.1 as near plane the depth would be off by about 3e-8.
    assert abs(device([0, 0, 0.1])[2] + 1) > 1e-9
    # A pixel column u lands at 2u/W - 1, a row v at 1 - 2v/H.
    point = np.array([0.4, -0.3, 2.0])
    u = 450.0 * point[0] / point[2] + 319.5
    v = 460.0 * point[1] / point[2] + 239.5
    np.testing.assert_allclose(device(point)[:2], [2 * u / 640 - 1, 1 - 2 * v / 480], atol=1e-12)


def test_enu_camera_pose(output):
    global_pose = output.globalPose
    # Around its own coordinates the output frame sits at the ENU origin.
    camera_pose = global_pose.getEnuCameraPose(1, global_pose.coordinates)
    expected = homogeneous(rotation_matrix(*QUATERNION), [0, 0, 0]) @ np.array(CAMERA1_TO_OUTPUT)
    np.testing.assert_allclose(camera_pose.getCameraToWorldMatrix(), expected, atol=1e-6)
    assert camera_pose.pose.time == 12.5
    assert isinstance(camera_pose, velmora.CameraPose)


def test_enu_camera_pose_after_its_output_is_gone(objects):
    output = objects.output(cameras=STEREO, gnss=GNSS)
    global_pose = output.globalPose
    del output
    gc.collect()
    assert global_pose.coordinates.latitude != 0
    with pytest.raises(RuntimeError):
        global_pose.getEnuCameraPose(0, velmora.WgsCoordinates())


# Texts of repr: the values as Python writes floats, with their names, so
# that a printed output can be read (and its vectors evaluated back).

def test_repr_of_vectors_quaternions_and_coordinates(output):
    assert repr(velmora.Vector3d(1, -2.5, 1e-20)) == 'Vector3d(x=1.0, y=-2.5, z=1e-20)'
    assert repr(velmora.Vector3f(0.1, 0, 0)) == 'Vector3f(x=%r, y=0.0, z=0.0)' % single(0.1)
    assert eval(repr(velmora.Vector3d(0.1, 0.2, 0.3)), {'Vector3d': lambda **k: k}) == {'x': 0.1, 'y': 0.2, 'z': 0.3}
    x, y, z, w = QUATERNION
    assert repr(output.pose.orientation) == 'Quaternion(w=%r, x=%r, y=%r, z=%r)' % (w, x, y, z)
    coordinates = velmora.WgsCoordinates()
    coordinates.latitude, coordinates.longitude, coordinates.altitude = 60.1699, 24.9384, 15.0
    assert repr(coordinates) == 'WgsCoordinates(latitude=60.1699, longitude=24.9384, altitude=15.0)'


def test_repr_of_poses_and_outputs(output):
    x, y, z, w = QUATERNION
    pose = 'Pose(time=12.5, position=(1.5, -2.0, 0.25), orientation=(w=%r, x=%r, y=%r, z=%r))' % (w, x, y, z)
    assert repr(output.pose) == pose
    assert repr(output) == 'VioOutput(status=TrackingStatus.TRACKING, tag=7, pose=%s)' % pose
    camera_pose = output.getCameraPose(0)
    assert repr(camera_pose.camera) == 'Camera(fx=450.0, fy=460.0, ppx=319.5, ppy=239.5)'
    assert repr(camera_pose) == 'CameraPose(pose=%r, camera=%r)' % (camera_pose.pose, camera_pose.camera)
    global_pose = output.globalPose
    c = global_pose.coordinates
    assert repr(global_pose) == ('GnssVioOutput(latitude=%r, longitude=%r, altitude=%r, orientation=%s, '
                                 'velocity=(0.5, 0.25, 0.0))'
                                 % (c.latitude, c.longitude, c.altitude, repr(global_pose.orientation)[10:]))


def test_repr_of_bitmaps_and_frames(objects, output):
    bitmap = objects.bitmap(4, 2, 2, bytes(24))
    assert repr(bitmap) == 'Bitmap(width=4, height=2, colorFormat=ColorFormat.RGB)'
    assert repr(objects.bitmap(1, 1, 8, bytes(4))) == 'Bitmap(width=1, height=1, colorFormat=ColorFormat.GRAY32F)'
    frame = objects.frame(output, 1, bitmap)
    assert repr(frame) == 'Frame(index=1, cameraPose=%r, image=%r)' % (frame.cameraPose, bitmap)
    assert repr(objects.frame(output, 0)).endswith(', image=None)')
