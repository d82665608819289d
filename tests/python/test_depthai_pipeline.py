"""velmora.depthai.Pipeline and Hooks on the simulated depthai package: the
constructor overloads, the hooks, the IMU-to-camera matrix, the
configuration text and the device-node properties."""

import gc
import weakref

import numpy as np
import pytest

import depthai as dai
from velmora import depthai as vd

DEFAULT_TEXT = 'depthErrorScale: 0.1\nparameterSets: [wrapper-base,oak-d,live]\n'


def on_map(output):
    pass


# (what is passed after the depthai pipeline, keyword arguments, the
# configuration text made or the exception raised)
OVERLOADS = [
    ('nothing', (), {}, DEFAULT_TEXT),
    ('a Configuration', (vd.Configuration(useStereo=False),), {},
     'useStereo: False\ndepthErrorScale: 0.1\nparameterSets: [wrapper-base,oak-d,live]\n'),
    ('a Configuration and None', (vd.Configuration(),), {'third': None}, DEFAULT_TEXT),
    ('a Configuration and a mapper callback', (vd.Configuration(),), {'third': on_map},
     'depthErrorScale: 0.1\nuseSlam: True\nkeyframeCandidateInterval: 0\nparameterSets: [wrapper-base,oak-d,live]\n'),
    ('keywords', (), {'useFeatureTracker': False, 'fastVio': True}, 'parameterSets: [wrapper-base,oak-d,live,fast-vio]\n'),
    ('a Configuration and keywords', (vd.Configuration(),), {'useStereo': False}, TypeError),
    ('an unknown keyword', (), {'useStereoo': False}, AttributeError),
    ('a keyword value the setter refuses', (), {'monoQueueSize': -1}, TypeError),
    ('something else than a Configuration', ({'useStereo': False},), {}, TypeError),
    ('a third argument that is not callable', (vd.Configuration(),), {'third': 5}, TypeError),
    ('a mapper callback with a bad configuration',
     (vd.Configuration(keyframeCandidateEveryNthFrame=0),), {'third': on_map}, RuntimeError),
]


@pytest.mark.parametrize('arguments, keywords, expected', [row[1:] for row in OVERLOADS],
                         ids=[row[0] for row in OVERLOADS])
def test_constructor_overloads(arguments, keywords, expected):
    keywords = dict(keywords)
    if 'third' in keywords:
        arguments = arguments + (keywords.pop('third'),)
    if isinstance(expected, str):
        pipeline = vd.Pipeline(dai.Pipeline(), *arguments, **keywords)
        assert pipeline.velmoraConfigurationYAML == expected
    else:
        with pytest.raises(expected):
            vd.Pipeline(dai.Pipeline(), *arguments, **keywords)


def test_the_keyword_constructor_goes_through_the_configurations_update(monkeypatch):
    calls = []
    update = vd.Configuration.update

    def spy(self, **kwargs):
        calls.append(kwargs)
        update(self, **kwargs)
    monkeypatch.setattr(vd.Configuration, 'update', spy)
    pipeline = vd.Pipeline(dai.Pipeline(), useStereo=False)
    assert calls == [{'useStereo': False}]
    assert pipeline.velmoraConfigurationYAML.startswith('useStereo: False\n')


def test_the_pipeline_keeps_its_own_copy_of_the_configuration():
    configuration = vd.Configuration()
    pipeline = vd.Pipeline(dai.Pipeline(), configuration)
    configuration.useStereo = False
    assert pipeline.velmoraConfigurationYAML == DEFAULT_TEXT
    assert pipeline.monoLeft is not None


HOOKS = ['imu', 'monoPrimary', 'monoSecondary', 'depth', 'color', 'trackedFeatures']


@pytest.mark.parametrize('name', HOOKS)
def test_a_hook_is_unreadable_until_assigned_then_the_same_object(name):
    hooks = vd.Pipeline(dai.Pipeline()).hooks
    with pytest.raises(TypeError) as error:
        getattr(hooks, name)
    assert str(error.value).startswith('Unable to convert function return value to a Python type! The signature was')

    def hook(message):
        pass
    setattr(hooks, name, hook)
    assert getattr(hooks, name) is hook
    setattr(hooks, name, None)
    assert getattr(hooks, name) is None


def test_hooks_belong_to_their_pipeline_and_keep_it_alive():
    pipeline = vd.Pipeline(dai.Pipeline())
    first, second = pipeline.hooks, pipeline.hooks

    def hook(message):
        pass
    first.depth = hook
    assert second.depth is hook
    with pytest.raises(AttributeError):
        pipeline.hooks = first
    # The hooks object keeps the pipeline: it stays usable after the last
    # other reference goes.
    held = weakref.ref(hook)
    del pipeline, second, hook
    gc.collect()
    assert first.depth is held()
    first.imu = print
    assert first.imu is print
    del first
    gc.collect()
    assert held() is None


def test_imu_to_camera_left_is_a_new_4x4_list_and_takes_4x4_sequences():
    pipeline = vd.Pipeline(dai.Pipeline())
    read = pipeline.imuToCameraLeft
    assert read == [[0.0] * 4 for _ in range(4)]
    assert all(type(value) is float for row in read for value in row)
    read[3][3] = 1.0
    assert pipeline.imuToCameraLeft[3][3] == 0.0
    matrix = np.arange(16, dtype=float).reshape(4, 4)
    pipeline.imuToCameraLeft = matrix
    assert pipeline.imuToCameraLeft == matrix.tolist()
    pipeline.imuToCameraLeft = [(1, 0, 0, 0.5), [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    assert pipeline.imuToCameraLeft[0] == [1.0, 0.0, 0.0, 0.5]
    for wrong in ([[0.0] * 4] * 3, [[0.0] * 3] * 4, [[0.0] * 4] * 3 + [[0.0] * 5], 'matrix'):
        with pytest.raises(TypeError):
            pipeline.imuToCameraLeft = wrong
    assert pipeline.imuToCameraLeft[0] == [1.0, 0.0, 0.0, 0.5]


def test_the_configuration_text_takes_str_and_bytes():
    pipeline = vd.Pipeline(dai.Pipeline())
    pipeline.velmoraConfigurationYAML = 'maxSuccessfulVisualUpdates: 5\n'
    assert pipeline.velmoraConfigurationYAML == 'maxSuccessfulVisualUpdates: 5\n'
    pipeline.velmoraConfigurationYAML = 'cameraName: kamera ä\n'.encode()
    assert pipeline.velmoraConfigurationYAML == 'cameraName: kamera ä\n'
    pipeline.velmoraConfigurationYAML = b'\xff'
    with pytest.raises(UnicodeDecodeError):
        pipeline.velmoraConfigurationYAML


NODES = ['imu', 'monoLeft', 'monoRight', 'monoPrimary', 'monoSecondary', 'color', 'stereo', 'featureTracker',
         'xoutImu', 'xoutLeft', 'xoutRight', 'xoutFeatures', 'xoutDepth']

# The nodes each configuration makes (by the simulated package's class
# names, the streams of its XLinkOut nodes); the others read None.
MADE = [
    ('stereo with the feature tracker', {},
     {'imu': '_IMU', 'monoLeft': '_MonoCamera', 'monoRight': '_MonoCamera', 'monoPrimary': 'monoLeft',
      'monoSecondary': 'monoRight', 'stereo': '_StereoDepth', 'featureTracker': '_FeatureTracker',
      'xoutImu': 'velmora_imu', 'xoutFeatures': 'velmora_trackedFeatures', 'xoutDepth': 'velmora_depth'}),
    ('one camera', {'useStereo': False},
     {'imu': '_IMU', 'monoRight': '_MonoCamera', 'monoPrimary': 'monoRight', 'featureTracker': '_FeatureTracker',
      'xoutImu': 'velmora_imu', 'xoutRight': 'velmora_primary', 'xoutFeatures': 'velmora_trackedFeatures'}),
    ('stereo frames', {'useFeatureTracker': False},
     {'imu': '_IMU', 'monoLeft': '_MonoCamera', 'monoRight': '_MonoCamera', 'monoPrimary': 'monoLeft',
      'monoSecondary': 'monoRight', 'stereo': '_StereoDepth', 'xoutImu': 'velmora_imu',
      'xoutLeft': 'velmora_primary', 'xoutRight': 'velmora_secondary'}),
    ('the colour camera', {'useColor': True},
     {'imu': '_IMU', 'monoLeft': '_MonoCamera', 'monoRight': '_MonoCamera', 'monoPrimary': 'monoLeft',
      'monoSecondary': 'monoRight', 'color': '_ColorCamera', 'stereo': '_StereoDepth',
      'featureTracker': '_FeatureTracker', 'xoutImu': 'velmora_imu', 'xoutFeatures': 'velmora_trackedFeatures',
      'xoutDepth': 'velmora_depth'}),
    ('the IMU only', {'disableCameras': True}, {'imu': '_IMU', 'xoutImu': 'velmora_imu'}),
]


@pytest.mark.parametrize('keywords, made', [row[1:] for row in MADE], ids=[row[0] for row in MADE])
def test_node_properties_read_the_nodes_made_or_none(keywords, made):
    pipeline = vd.Pipeline(dai.Pipeline(), **keywords)
    for name in NODES:
        node = getattr(pipeline, name)
        expected = made.get(name)
        if expected is None:
            assert node is None, name
        elif expected.startswith('velmora_'):
            assert type(node).__name__ == '_XLinkOut' and node._streamName == expected, name
        elif expected in NODES:
            assert node is getattr(pipeline, expected), name  # a second handle on the same node
        else:
            assert type(node).__name__ == expected, name


def test_a_node_property_reads_back_what_was_assigned():
    pipeline = vd.Pipeline(dai.Pipeline(), useStereo=False)
    marker = object()
    pipeline.xoutDepth = marker
    assert pipeline.xoutDepth is marker
    pipeline.stereo = None
    assert pipeline.stereo is None
    replaced = pipeline.monoRight
    pipeline.monoRight = 'another'
    assert pipeline.monoRight == 'another'
    assert pipeline.monoPrimary is replaced
