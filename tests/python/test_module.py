"""Import of the module and its table of classes."""

import importlib.machinery
import os
import pathlib
import re
import subprocess
import sys

import pytest

import velmora

ENUM_DOC = 'Members:' + ''.join('\n\n  ' + name for name in ('INIT', 'TRACKING', 'LOST_TRACKING'))

# (name, the docstring the class is registered with; None where it has none
# of its own). The module adds paragraphs after it; an enumeration's doc ends
# with the generated member list.
REGISTERED = [
    ('TrackingStatus', ENUM_DOC),
    ('ColorFormat', 'Members:' + ''.join('\n\n  ' + n for n in ('NONE', 'GRAY', 'RGB', 'RGBA', 'GRAY16'))),
    ('Vector3d', 'Vector in R^3. Can represent, e.g., velocity, position or angular velocity. '
                 'Each property is a ``float``.'),
    ('Vector3f', 'Vector in R^3. Single precision.'),
    ('Quaternion', 'Quaternion representation of a rotation. Hamilton convention. Each property is a ``float``.'),
    ('Pose', 'Represents the pose (position & orientation) of a device at a given time. This typically '
             'corresponds the pose of the IMU (configurable). See :class:`.CameraPose` for exact poses of the '
             'cameras. '),
    ('WgsCoordinates', None),
    ('GnssVioOutput', 'GNSS-VIO output'),
    ('Camera', 'Represents the intrinsic parameters of a particular camera. If the input image is distorted, '
               'the camera and projection matrices correspond to the undistorted / rectified image. '),
    ('CameraPose', 'Represents the pose (position & orientation) and other parameters of a particular camera.'),
    ('VioOutput', 'Main output structure'),
    ('Bitmap', 'Represents a grayscale or RGB bitmap'),
    ('Frame', 'A camera frame with a pose'),
    ('Replay', 'Replay previously recorded data'),
]


def test_module_attributes_are_the_registered_classes_in_order():
    names = [name for name in vars(velmora) if not name.startswith('__')]
    assert names == [name for name, _ in REGISTERED]
    assert velmora.__doc__ is None
    assert not hasattr(velmora, 'INIT')
    assert hasattr(velmora.TrackingStatus, 'INIT')


def documented(actual, registered):
    """Whether a docstring is the registered text, alone or followed by more
    paragraphs; where none is registered, whether there is one at all."""
    if registered is None:
        return bool(actual and actual.strip())
    return actual == registered or actual.startswith(registered + '\n\n')


@pytest.mark.parametrize('name, doc', REGISTERED, ids=[name for name, _ in REGISTERED])
def test_registered_class(name, doc):
    cls = getattr(velmora, name)
    assert isinstance(cls, type)
    assert cls.__module__ == 'velmora'
    assert cls.__name__ == name
    if doc is not None and doc.startswith('Members:'):
        # A description of the enumeration, then pybind11's member list.
        assert cls.__doc__.endswith('\n\n' + doc) and len(cls.__doc__) > len(doc) + 2
    else:
        assert documented(cls.__doc__, doc)
    # No registered class derives from another one.
    assert not any(base.__module__ == 'velmora' for base in cls.__mro__[1:])


@pytest.mark.parametrize('name', ['Quaternion', 'Pose', 'GnssVioOutput', 'Camera', 'CameraPose', 'VioOutput',
                                  'Bitmap', 'Frame'])
def test_class_without_constructor(name):
    with pytest.raises(TypeError) as error:
        getattr(velmora, name)()
    assert str(error.value) == 'velmora.%s: No constructor defined!' % name


def test_no_dynamic_attributes():
    vector = velmora.Vector3d()
    with pytest.raises(AttributeError):
        vector.w = 1.0


def test_signatures_name_only_classes_registered_before_them():
    # CameraPose is registered after GnssVioOutput and before VioOutput.
    assert '-> velmora::CameraPose' in velmora.GnssVioOutput.getEnuCameraPose.__doc__
    assert '-> velmora.CameraPose' in velmora.VioOutput.getCameraPose.__doc__
    assert 'arg1: velmora.WgsCoordinates' in velmora.GnssVioOutput.getEnuCameraPose.__doc__


def test_module_file_is_the_interpreters_extension():
    path = pathlib.Path(velmora.__file__)
    assert path.name == 'velmora' + importlib.machinery.EXTENSION_SUFFIXES[0]
    assert path.parent.name == 'python'


def test_numpy_is_imported_on_the_first_array_only():
    code = ('import sys, velmora\n'
            'assert "numpy" not in sys.modules\n'
            'velmora.Pose.fromMatrix(1.0, [[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]).asMatrix()\n'
            'assert "numpy" in sys.modules\n')
    subprocess.run([sys.executable, '-c', code], check=True, timeout=60)


def needed_libraries(path):
    listing = subprocess.run(['readelf', '-d', str(path)], check=True, capture_output=True, text=True).stdout
    return re.findall(r'\(NEEDED\)\s+Shared library: \[([^\]]+)\]', listing)


def mapped_library(name):
    with open('/proc/self/maps') as maps:
        for line in maps:
            path = line.split()[-1]
            if os.path.basename(path).startswith(name):
                return path
    raise AssertionError('%s is not loaded' % name)


def test_neither_the_library_nor_the_module_links_libpython():
    library = mapped_library('libvelmora.so')
    assert not [n for n in needed_libraries(library) if n.startswith('libpython')]
    module_needs = needed_libraries(velmora.__file__)
    assert not [n for n in module_needs if n.startswith('libpython')]
    assert any(n.startswith('libvelmora.so') for n in module_needs)
    # The module uses the library of its own tree.
    assert pathlib.Path(library).resolve().parent == pathlib.Path(velmora.__file__).resolve().parent.parent


# Public members of each class in registration order, with the docstrings
# they are registered with (None: none of their own, so the module's own).
MEMBERS = {
    'TrackingStatus': [('INIT', None), ('TRACKING', None), ('LOST_TRACKING', None)],
    'ColorFormat': [('NONE', None), ('GRAY', None), ('RGB', None), ('RGBA', None), ('GRAY16', None)],
    'Vector3d': [('x', None), ('y', None), ('z', None)],
    'Vector3f': [('x', None), ('y', None), ('z', None)],
    'Quaternion': [('w', None), ('x', None), ('y', None), ('z', None)],
    'Pose': [
        ('time', '``float`` timestamp in seconds, synchronized with device monotonic time (not host)'),
        ('position', ':class:`.Vector3d` position of the IMU / camera'),
        ('orientation', ':class:`.Quaternion` orientation of the IMU / camera, local-to-world'),
        ('asMatrix', '4x4 matrix that converts homogeneous local coordinates to homogeneous world coordinates'),
        ('fromMatrix', 'Create a pose from a timestamp and 4x4 local-to-world matrix'),
    ],
    'WgsCoordinates': [('latitude', None), ('longitude', None), ('altitude', None)],
    'GnssVioOutput': [
        ('coordinates', 'current :class:`.WgsCoordinates`'),
        ('orientation', 'current :class:`.Quaternion`'),
        ('velocity', 'current :class:`.Vector3d`'),
        ('enuPositionCovariance', 'enu position uncertainty, 3x3 covariance matrix'),
        ('velocityCovariance', 'velocity uncertainty, 3x3 covariance matrix'),
        ('getEnuCameraPose', 'Get the global pose of a particular camera. The "world" coordinate system of the '
                             'camera pose is an East-North-Up system, whose origin is at the given WGS84 '
                             'coordinates.'),
    ],
    'Camera': [
        ('getIntrinsicMatrix', '3x3 intrinsic camera matrix (OpenCV convention, undistorted).'),
        ('getProjectionMatrixOpenGL', '4x4 projection matrix for OpenGL (undistorted)'),
    ],
    'CameraPose': [
        ('pose', 'latest :class:`.Pose`'),
        ('camera', ':class:`.Camera`: camera parameteres'),
        ('getWorldToCameraMatrix', '4x4 homogeneous world-to-camera matrix'),
        ('getCameraToWorldMatrix', '4x4 homogeneous camera-to-world matrix'),
        ('getPosition', ':class:`.Vector3d` position of the camera'),
    ],
    'VioOutput': [
        ('status', 'current :class:`.TrackingStatus`'),
        ('pose', 'latest :class:`.Pose`'),
        ('positionCovariance', 'position uncertainty, 3x3 covariance matrix'),
        ('velocityCovariance', 'velocity uncertainty, 3x3 covariance matrix'),
        ('velocity', 'current velocity (:class:`.Vector3d`)'),
        ('angularVelocity', 'angular velocity vector in SI units (:class:`.Vector3d`)'),
        ('poseTrail', 'trail of smoothed historical poses (list of :class:`.Pose` objects)'),
        ('tag', 'input tag from ``addTrigger``. Set to 0 for other outputs.'),
        ('globalPose', 'Global pose, only returned if GNSS information is provided via '
                       ':class:`.Session`.addGnss(...)'),
        ('getCameraPose', ':class:`.CameraPose` corresponding to a camera whose index is given as the parameter. '
                          'Index 0 corresponds to the *primary* camera and index 1 the *secondary* camera. '),
        ('asJson', 'a JSON representation of this object'),
    ],
    'Bitmap': [
        ('toArray', 'Returns array representation of the bitmap'),
        ('getWidth', '``int`` bitmap width'),
        ('getHeight', '``int`` bitmap height'),
        ('getColorFormat', ':class:`.ColorFormat`'),
    ],
    'Frame': [
        ('index', 'Camera index'),
        ('cameraPose', ':class:`.CameraPose` corresponding this camera'),
        ('image', ":class:`.Bitmap` that will contain bitmap image if it's available"),
    ],
    'Replay': [
        ('setPlaybackSpeed', 'Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, '
                             '-1.0 == unlimited. Defaults to 1.0.'),
        ('startReplay', 'Starts replaying the data in the background until close() is called or entire session '
                        'has been played.'),
        ('runReplay', 'Starts replaying the data and blocks until close() is called or the entire session has '
                      'played out'),
        ('close', 'Closes replay.'),
        ('setOutputCallback', "Set a callback that's called for new output"),
        ('setExtendedOutputCallback', "Set a callback that's called for new output"),
        ('getReport', 'What the replay left out of the recording so far, as a dict.'),
    ],
}

ENUM_MEMBERS = {'name', 'value'}


@pytest.mark.parametrize('name', list(MEMBERS))
def test_members_in_order_with_docstrings(name):
    cls = getattr(velmora, name)
    own = [member for member in vars(cls) if not member.startswith('_') and member not in ENUM_MEMBERS]
    assert own == [member for member, _ in MEMBERS[name]]
    for member, doc in MEMBERS[name]:
        attribute = vars(cls)[member]
        if name in ('TrackingStatus', 'ColorFormat'):
            continue  # enumeration members are values, documented by the class
        if isinstance(attribute, property):
            assert documented(attribute.__doc__, doc), member
        else:
            # pybind11 puts the generated signature first.
            text = getattr(cls, member).__doc__
            assert text.endswith('\n') and documented(text.split('\n\n', 1)[1][:-1], doc), member


@pytest.mark.parametrize('name', [name for name, _ in REGISTERED if name not in ('TrackingStatus', 'ColorFormat')])
def test_every_method_has_a_docstring(name):
    cls = getattr(velmora, name)
    for member, value in vars(cls).items():
        if member.startswith('__') and member not in ('__init__', '__repr__', '__enter__', '__exit__'):
            continue
        if type(value).__name__ == 'wrapper_descriptor':
            continue  # Python's own slot: a class without a constructor
        if callable(value) or isinstance(value, property):
            doc = value.__doc__ or ''
            # pybind11's generated signature alone is no docstring.
            assert '\n\n' in doc.strip() or isinstance(value, property) and doc.strip(), '%s.%s' % (name, member)
