"""velmora.depthai.Configuration: properties, keyword construction, update,
internalParameters and asDict."""

import collections

import numpy as np
import pytest

import velmora
from velmora import depthai as vd

# The properties in registration order, with their defaults.
DEFAULTS = [
    ('useStereo', True), ('useSlam', False), ('useGrayDepth', False), ('mapSavePath', ''), ('mapLoadPath', ''),
    ('useVioAutoExposure', False), ('aprilTagPath', ''), ('useFeatureTracker', True), ('fastVio', False),
    ('forceRectified', False), ('forceUnrectified', False), ('useColor', False), ('meshRectification', False),
    ('depthScaleCorrection', False), ('extendedDisparity', False), ('fastImu', False), ('useReaderThread', True),
    ('imuFrequencyHz', 0), ('accFrequencyHz', 500), ('gyroFrequencyHz', 400),
    ('keyframeCandidateEveryNthFrame', 6), ('ensureSufficientUsbSpeed', True), ('silenceUsbWarnings', False),
    ('monoQueueSize', 8), ('depthQueueSize', 20), ('imuQueueSize', 50), ('inputResolution', '400p'),
    ('recordingFolder', ''), ('recordingOnly', False), ('disableCameras', False), ('imuToGnss', None),
    ('internalParameters', {}),
]


def test_as_dict_of_a_default_configuration_is_every_property_in_order():
    values = vd.Configuration().asDict()
    assert list(values) == [name for name, _ in DEFAULTS]
    assert len(values) == 32
    for name, default in DEFAULTS:
        assert values[name] == default and type(values[name]) is type(default), name


def test_keyword_arguments_equal_assignments_after_default_construction():
    assigned = vd.Configuration()
    assigned.useStereo = False
    assigned.monoQueueSize = 4
    made = vd.Configuration(useStereo=False, monoQueueSize=4)
    assert made.asDict() == assigned.asDict()
    assert made.asDict() != vd.Configuration().asDict()


def test_update_applies_its_names_in_order_and_keeps_them_when_a_later_one_fails():
    configuration = vd.Configuration()
    configuration.update(useSlam=True, mapSavePath='map.bin')
    assert configuration.useSlam and configuration.mapSavePath == 'map.bin'
    with pytest.raises(AttributeError):
        configuration.update(fastVio=True, noSuchField=1, fastImu=True)
    assert configuration.fastVio
    assert not configuration.fastImu
    with pytest.raises(TypeError):
        configuration.update(gyroFrequencyHz=200, imuQueueSize=-5)
    assert configuration.gyroFrequencyHz == 200


@pytest.mark.parametrize('arguments, error', [({'noSuchField': 1}, AttributeError), ({'useStereo': 'no'}, TypeError),
                                              ({'monoQueueSize': 1.5}, TypeError)],
                         ids=['unknown name', 'a string for a flag', 'a float for a queue size'])
def test_the_keyword_constructor_refuses_what_update_refuses(arguments, error):
    with pytest.raises(error):
        vd.Configuration(**arguments)


def test_no_attribute_can_be_added():
    with pytest.raises(AttributeError):
        vd.Configuration().useStereoo = False


# (property, value assigned, value read back or the exception)
ASSIGNMENTS = [
    ('useSlam', None, False),
    ('useSlam', 2, True),
    ('useStereo', 0.0, False),
    ('fastVio', np.bool_(True), True),
    ('useColor', 'yes', TypeError),
    ('monoQueueSize', -1, TypeError),
    ('monoQueueSize', 3.0, TypeError),
    ('monoQueueSize', 2 ** 32, TypeError),
    ('monoQueueSize', 2 ** 32 - 1, 2 ** 32 - 1),
    ('depthQueueSize', np.uint16(7), 7),
    ('keyframeCandidateEveryNthFrame', -1, -1),
    ('keyframeCandidateEveryNthFrame', 2 ** 31, TypeError),
    ('keyframeCandidateEveryNthFrame', -2 ** 31, -2 ** 31),
    ('mapSavePath', 'kartta/äö.bin', 'kartta/äö.bin'),
    ('mapLoadPath', b'map.bin', 'map.bin'),
    ('recordingFolder', bytearray(b'rec'), 'rec'),
    ('inputResolution', 800, TypeError),
    ('imuToGnss', None, None),
    ('imuToGnss', (1.0, 2.0, 3.0), TypeError),
]


@pytest.mark.parametrize('name, value, expected', ASSIGNMENTS,
                         ids=['%s = %r' % (name, value) for name, value, _ in ASSIGNMENTS])
def test_property_assignment(name, value, expected):
    configuration = vd.Configuration()
    if isinstance(expected, type) and issubclass(expected, Exception):
        before = getattr(configuration, name)
        with pytest.raises(expected):
            setattr(configuration, name, value)
        assert getattr(configuration, name) == before
    else:
        setattr(configuration, name, value)
        assert getattr(configuration, name) == expected
        assert type(getattr(configuration, name)) is type(expected)


def test_a_string_that_is_not_utf8_fails_when_read():
    configuration = vd.Configuration()
    configuration.mapSavePath = b'\xffmap'
    with pytest.raises(UnicodeDecodeError):
        configuration.mapSavePath


def test_imu_to_gnss_shares_the_assigned_vector():
    configuration = vd.Configuration()
    vector = velmora.Vector3d()
    vector.x = 0.5
    configuration.imuToGnss = vector
    vector.y = -2.0
    read = configuration.imuToGnss
    assert (read.x, read.y, read.z) == (0.5, -2.0, 0.0)
    read.z = 4.0
    assert vector.z == 4.0
    assert configuration.asDict()['imuToGnss'].z == 4.0
    configuration.imuToGnss = None
    assert configuration.imuToGnss is None


class Text:
    def __str__(self):
        return 'from __str__'


class Unprintable:
    def __str__(self):
        raise ValueError('no text')


def test_internal_parameters_become_text_in_key_order():
    configuration = vd.Configuration()
    configuration.internalParameters = {'b': True, 'a': 1, 'c': [640, 320], 'd': Text(), 'e': 0.25}
    assert configuration.internalParameters == {'a': '1', 'b': 'True', 'c': '[640, 320]', 'd': 'from __str__',
                                                'e': '0.25'}
    assert list(configuration.internalParameters) == ['a', 'b', 'c', 'd', 'e']
    # A second assignment replaces them all; bytes keys are keys too.
    configuration.internalParameters = collections.OrderedDict([(b'f', 'x')])
    assert configuration.internalParameters == {'f': 'x'}


def test_the_internal_parameters_read_are_a_copy():
    configuration = vd.Configuration()
    configuration.internalParameters = {'a': 'x'}
    read = configuration.internalParameters
    read['a'] = 'y'
    read['b'] = 'z'
    assert configuration.internalParameters == {'a': 'x'}
    assert configuration.asDict()['internalParameters'] == {'a': 'x'}


@pytest.mark.parametrize('value, error, kept', [
    ([('a', '1')], TypeError, {'old': '1'}),
    ({'a': 1, 2: 'two', 'z': 3}, RuntimeError, {'a': '1'}),
    ({'a': 1, 'b': Unprintable(), 'z': 3}, ValueError, {'a': '1'}),
], ids=['not a dict', 'a key that is not text', "a value whose str() raises"])
def test_internal_parameters_refused(value, error, kept):
    configuration = vd.Configuration()
    configuration.internalParameters = {'old': 1}
    with pytest.raises(error) as raised:
        configuration.internalParameters = value
    if error is RuntimeError:
        assert str(raised.value).startswith('Unable to cast Python instance to C++ type')
    if error is ValueError:
        assert str(raised.value) == 'no text'
    # Emptied first: what was stored before the failing entry stays.
    assert configuration.internalParameters == kept


def test_the_april_tag_path_documents_the_marker_file_and_forcing_slam():
    doc = vd.Configuration.aprilTagPath.__doc__
    assert doc.startswith('Path to .json file with AprilTag information. AprilTag detection is enabled when not '
                          'empty. For the file format see: ')
    assert doc.endswith('. Note: sets useSlam=true')
