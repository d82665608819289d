"""velmora.Replay: construction, the configuration text, callbacks on the
engine's threads, errors raised by callbacks, and the interpreter lock.

The recording is the small stereo one of synthetic_recording (60 frames, 3 s).
"""

import contextlib
import gc
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest
import yaml

import velmora
from conftest import BUILD_DIR

CAST_ERROR = ('Unable to cast Python instance to C++ type '
              '(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)')
REPLAY_PROGRAM = BUILD_DIR / 'bin' / 'velmora-replay'


def played(folder, **callbacks):
    """Replays the folder to its end at full speed in this thread with the
    given setters."""
    replay = velmora.Replay(str(folder))
    replay.setPlaybackSpeed(-1)
    for setter, callback in callbacks.items():
        getattr(replay, setter)(callback)
    replay.runReplay()
    return replay


def json_lines(folder):
    lines = []
    replay = velmora.Replay(folder)
    replay.setPlaybackSpeed(-1)
    replay.setOutputCallback(lambda output: lines.append(output.asJson()))
    replay.runReplay()
    return lines


class Failure(Exception):
    pass


# One output per frame: the replay hands over every output its engine made
# before runReplay returns (or a background replay ends), however loaded the
# machine.
def assert_every_frame(count, recording):
    assert count == len(recording.frame_times)


# ---------------------------------------------------------------------------
# Construction


@pytest.mark.parametrize('arguments, keywords', [
    ((), {}),
    ((None,), {}),  # overload 2 with no mapper callback
    ((), {'mapperCallback': None}),
    ((), {'configuration': {}}),
    ((None,), {'configuration': {}}),
], ids=['folder', 'positional-none', 'keyword-none', 'empty-configuration', 'overload-2-configuration'])
def test_constructor_forms_that_build(recording, arguments, keywords):
    replay = velmora.Replay(str(recording.folder), *arguments, **keywords)
    assert isinstance(replay, velmora.Replay)


class FolderPath:
    """An os.PathLike that is neither str nor pathlib."""

    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize('convert', [str, lambda p: str(p).encode(), lambda p: bytearray(str(p).encode()),
                                     lambda p: p, lambda p: FolderPath(str(p)), lambda p: FolderPath(str(p).encode())],
                         ids=['str', 'bytes', 'bytearray', 'pathlib', 'pathlike-str', 'pathlike-bytes'])
def test_folder_as_text_bytes_or_path_plays(recording, convert):
    assert_every_frame(len(json_lines(convert(recording.folder))), recording)


@pytest.mark.parametrize('folder', [FolderPath(42), 'a\0b', b'a\0b', FolderPath('a\0b')],
                         ids=['fspath-not-text', 'nul-str', 'nul-bytes', 'nul-pathlike'])
def test_folders_that_are_not_paths_match_no_overload(folder):
    with pytest.raises(TypeError, match='incompatible constructor arguments'):
        velmora.Replay(folder)


def test_an_undecodable_file_name_is_found(recording, tmp_path):
    # A name that is not UTF-8 reaches Python as text with surrogates.
    folder = tmp_path / os.fsdecode(b'recording-\xff')
    shutil.copytree(recording.folder, folder)
    assert_every_frame(len(json_lines(folder)), recording)


@pytest.mark.parametrize('arguments, keywords', [
    (('FOLDER', None, {}), {}),  # configuration is keyword-only
    (('FOLDER',), {'configuration': [('useStereo', True)]}),
    (('FOLDER',), {'mapperCallback': 5}),
    (('FOLDER', 5), {}),
    ((42,), {}),
], ids=['positional-configuration', 'not-a-dict', 'keyword-not-callable', 'positional-not-callable', 'folder-int'])
def test_arguments_that_match_no_overload(recording, arguments, keywords):
    arguments = tuple(str(recording.folder) if a == 'FOLDER' else a for a in arguments)
    with pytest.raises(TypeError, match='incompatible constructor arguments'):
        velmora.Replay(*arguments, **keywords)


def test_a_folder_without_a_recording_raises(tmp_path):
    with pytest.raises(RuntimeError, match='data.jsonl'):
        velmora.Replay(str(tmp_path))


def test_constructor_docstrings():
    doc = velmora.Replay.__init__.__doc__
    first = doc.index('Build a replay from a given folder containing the dataset\n')
    second = doc.index('Build a replay from a given folder containing the dataset with a mapping callback')
    assert first < second


# ---------------------------------------------------------------------------
# Configuration text


class Spelled:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def test_configuration_lines_of_ordinary_values(objects):
    text = objects.configurationYaml({'a': True, 'b': 0.5, 'c': 'x y', 'd': None})
    assert text == 'a: True\nb: 0.5\nc: x y\nd: None\n'


def test_configuration_keeps_insertion_order_and_accepts_dict_subclasses(objects):
    class Settings(dict):
        pass

    assert objects.configurationYaml(Settings([('z', 1), ('a', 2)])) == 'z: 1\na: 2\n'
    assert objects.configurationYaml({b'bytes': 1}) == 'bytes: 1\n'


# Keys and values that, pasted into the text, would add entries or structure.
INJECTIONS = [
    ({'c': 'x\nd: 1'}),
    ({'c': 'x: y'}),
    ({'c': '# comment'}),
    ({'c': '- item'}),
    ({'c': '{d: 1}'}),
    ({'c': '[1, 2]'}),
    ({'c': '&anchor x'}),
    ({'c': '*alias'}),
    ({'c': '!!map {}'}),
    ({'c': '"quoted'}),
    ({'c': "it's"}),
    ({'c': ' leading and trailing '}),
    ({'c': ''}),
    ({'c': 'tab\there'}),
    ({'c': '---\nd: 1'}),
    ({'c': 'x\r\nd: 1'}),
    ({'c\nd': 1}),
    ({'c: 1\nd': 2}),
    ({'? c': 1}),
    ({'c': Spelled('x\n  d: 1')}),
]


@pytest.mark.parametrize('configuration', INJECTIONS, ids=[repr(c) for c in INJECTIONS])
def test_configuration_keys_and_values_cannot_add_entries(objects, configuration):
    text = objects.configurationYaml(configuration)
    # Read back with every scalar as text: the same keys, each with the str()
    # of its value, and nothing else.
    assert yaml.load(text, Loader=yaml.BaseLoader) == {k: str(v) for k, v in configuration.items()}
    assert text.endswith('\n')


def test_configuration_lists_stay_lists_of_scalars(objects):
    configuration = {'targetFrameWidth': [640, 320], 'parameterSets': ('a\nb: 1',), 'e': []}
    text = objects.configurationYaml(configuration)
    assert text.startswith('targetFrameWidth: [640, 320]\n')
    assert yaml.load(text, Loader=yaml.BaseLoader) == {'targetFrameWidth': ['640', '320'],
                                                       'parameterSets': ['a\nb: 1'], 'e': []}


@pytest.mark.parametrize('configuration', [{1: 'x'}, {'a': 1, 2.5: 3}, {None: 1}, {('a',): 1}])
def test_a_key_that_is_not_text_raises_the_cast_error(objects, recording, configuration):
    with pytest.raises(RuntimeError) as error:
        objects.configurationYaml(configuration)
    assert str(error.value) == CAST_ERROR
    with pytest.raises(RuntimeError) as error:
        velmora.Replay(str(recording.folder), configuration=configuration)
    assert str(error.value) == CAST_ERROR


def test_an_error_of_a_value_str_propagates_unchanged(recording):
    class Unprintable:
        def __str__(self):
            raise Failure('no text')

    with pytest.raises(Failure, match='no text'):
        velmora.Replay(str(recording.folder), configuration={'useStereo': Unprintable()})


def test_configuration_reaches_the_engine(recording):
    # Pasted, the value's second line would be a key the engine does not
    # know, which fails the build; emitted, it stays inside the string.
    with pytest.raises(RuntimeError, match='notAParameter'):
        velmora.Replay(str(recording.folder), configuration={'notAParameter': 1})
    velmora.Replay(str(recording.folder), configuration={'videoEncoderOptions': 'ffv1\nnotAParameter: 1'})
    # And it changes what the engine does: mono processing of the stereo
    # recording gives outputs with one camera.
    cameras = []

    def count_cameras(output):
        try:
            output.getCameraPose(1)
            cameras.append(2)
        except IndexError:
            cameras.append(1)

    replay = velmora.Replay(str(recording.folder), configuration={'useStereo': False})
    replay.setPlaybackSpeed(-1)
    replay.setOutputCallback(count_cameras)
    replay.runReplay()
    assert cameras and set(cameras) == {1}


# ---------------------------------------------------------------------------
# Outputs and frames


def test_runreplay_returns_none_and_delivers_one_output_per_frame(recording):
    outputs = []
    replay = velmora.Replay(str(recording.folder))
    replay.setPlaybackSpeed(-1)
    replay.setOutputCallback(outputs.append)
    assert replay.runReplay() is None
    assert_every_frame(len(outputs), recording)
    assert all(isinstance(o, velmora.VioOutput) for o in outputs)
    assert [o.pose.time for o in outputs] == pytest.approx(recording.frame_times, abs=1e-9)
    # The rig is at rest: the filter starts and then tracks.
    assert outputs[-1].status == velmora.TrackingStatus.TRACKING


def frame_index(recording, time):
    index = min(range(len(recording.frame_times)), key=lambda k: abs(recording.frame_times[k] - time))
    assert math.isclose(recording.frame_times[index], time, abs_tol=1e-9)
    return index


def test_extended_callback_gets_both_camera_pictures_of_each_output(recording):
    delivered = []
    played(recording.folder, setExtendedOutputCallback=lambda output, frames: delivered.append((output, frames)))
    assert_every_frame(len(delivered), recording)
    for output, frames in delivered:
        assert isinstance(frames, list)
        assert [frame.index for frame in frames] == [0, 1]
        k = frame_index(recording, output.pose.time)
        for frame in frames:
            picture = frame.image.toArray()
            np.testing.assert_array_equal(picture, recording.pictures[frame.index][k])
            expected = output.getCameraPose(frame.index).getPosition()
            position = frame.cameraPose.getPosition()
            assert (position.x, position.y, position.z) == (expected.x, expected.y, expected.z)


def blue_of(k):
    """The blue level of colour frame k: tells the frames apart."""
    return 20 + 3 * k


@pytest.fixture(scope='module')
def colour_recording(recording, tmp_path_factory):
    """The stereo recording with an auxiliary colour camera: rgb_video.mp4
    (frame k: the left picture as red and green, blue_of(k) as blue) and its
    camera in calibration.json, at the left camera's place."""
    if shutil.which('ffmpeg') is None:
        pytest.skip('ffmpeg is not installed')
    folder = tmp_path_factory.mktemp('colour') / 'stereo-rgb'
    shutil.copytree(recording.folder, folder)
    height, width = recording.pictures[0][0].shape
    frames = []
    for k, picture in enumerate(recording.pictures[0]):
        frames.append(np.dstack([picture, picture, np.full_like(picture, blue_of(k))]))
    encoder = subprocess.run(['ffmpeg', '-v', 'error', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-s', '%dx%d' % (width, height),
                              '-r', '20', '-i', '-', '-c:v', 'libx264', '-qp', '0', '-pix_fmt', 'yuv444p',
                              str(folder / 'rgb_video.mp4')],
                             input=b''.join(f.tobytes() for f in frames), capture_output=True, timeout=120)
    assert encoder.returncode == 0, encoder.stderr
    calibration = json.loads((folder / 'calibration.json').read_text())
    left = calibration['cameras'][0]
    calibration['auxiliary'] = [{
        'rgbToPrimary': [[1, 0, 0], [0, 1, 0], [0, 0, 1]],
        'imageWidth': width, 'imageHeight': height,
        'focalLengthX': left['focalLengthX'], 'focalLengthY': left['focalLengthY'],
        'principalPointX': left['principalPointX'], 'principalPointY': left['principalPointY'],
    }]
    (folder / 'calibration.json').write_text(json.dumps(calibration))
    return folder, frames


def test_colour_stream_frames_come_with_each_output(recording, colour_recording):
    folder, colour_frames = colour_recording
    delivered = []
    with velmora.Replay(folder) as replay:
        replay.setPlaybackSpeed(-1)
        replay.setExtendedOutputCallback(lambda output, frames: delivered.append((output, frames)))
        replay.runReplay()
    assert_every_frame(len(delivered), recording)
    for output, frames in delivered:
        assert [frame.index for frame in frames] == [2, 0, 1]
        k = frame_index(recording, output.pose.time)
        colour = frames[0]
        assert colour.image.getColorFormat() == velmora.ColorFormat.RGB
        pixels = np.asarray(colour.image).astype(int)
        assert pixels.shape == colour_frames[k].shape
        # Encoded without loss in YUV: the colour conversions leave a
        # level or two.
        assert np.abs(pixels - colour_frames[k]).mean() < 2.0
        assert abs(pixels[:, :, 2].mean() - blue_of(k)) < 1.0
        # The colour camera sits at the left camera's place.
        np.testing.assert_allclose(colour.cameraPose.getCameraToWorldMatrix(),
                                   output.getCameraPose(0).getCameraToWorldMatrix(), atol=1e-12)
        assert colour.cameraPose.camera.getIntrinsicMatrix()[0][0] == 100.0


def test_output_and_extended_callbacks_see_the_same_outputs(recording):
    plain, extended = [], []
    played(recording.folder, setOutputCallback=lambda o: plain.append(o.asJson()),
           setExtendedOutputCallback=lambda o, frames: extended.append(o.asJson()))
    # Both run for each output, one after the other.
    assert plain == extended
    assert_every_frame(len(plain), recording)


@pytest.mark.parametrize('setter, callback', [
    ('setOutputCallback', lambda calls: lambda output: calls.append(output)),
    ('setExtendedOutputCallback', lambda calls: lambda output, frames: calls.append(output)),
])
def test_none_clears_a_callback(recording, setter, callback):
    calls = []
    replay = velmora.Replay(str(recording.folder))
    replay.setPlaybackSpeed(-1)
    getattr(replay, setter)(callback(calls))
    getattr(replay, setter)(None)
    replay.runReplay()
    assert calls == []


def test_a_context_manager_closes_the_replay(recording):
    outputs = []
    with velmora.Replay(recording.folder) as replay:
        assert isinstance(replay, velmora.Replay)
        replay.setPlaybackSpeed(1.0)
        replay.setOutputCallback(outputs.append)
        replay.startReplay()
        wait_for(lambda: outputs)
    # Leaving the block closed it: the background replay stopped early.
    assert 0 < len(outputs) < len(recording.frame_times)
    assert repr(replay) == 'velmora.Replay(%r)' % str(recording.folder)


def test_a_context_manager_raises_a_kept_callback_error(recording):
    raised = []
    with unraisable_caught(), pytest.raises(Failure) as error:
        with velmora.Replay(recording.folder) as replay:
            replay.setPlaybackSpeed(-1)
            replay.setOutputCallback(raising_callbacks(raised)['setOutputCallback'])
            replay.startReplay()
            wait_for(lambda: raised)
    assert error.value is raised[0]


def test_help_explains_the_callbacks_and_their_threads():
    doc = velmora.Replay.__doc__
    assert doc.startswith('Replay previously recorded data\n\n')
    for text in ('output thread', 'interpreter lock', 'setExtendedOutputCallback', 'One reader at a time',
                 'KeyboardInterrupt', 'context manager'):
        assert text in doc, text


def test_playback_speed_accepts_numbers_only(recording):
    replay = velmora.Replay(str(recording.folder))
    replay.setPlaybackSpeed(2)
    replay.setPlaybackSpeed(0.5)
    with pytest.raises(TypeError):
        replay.setPlaybackSpeed('fast')


@pytest.mark.skipif(not REPLAY_PROGRAM.exists(), reason='velmora-replay is not built in this tree (%s)' % REPLAY_PROGRAM)
def test_json_lines_equal_those_of_the_replay_program(recording, tmp_path):
    written = tmp_path / 'outputs.jsonl'
    result = subprocess.run([str(REPLAY_PROGRAM), str(recording.folder), '-o=%s' % written],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    program_lines = written.read_text().splitlines()
    lines = json_lines(str(recording.folder))
    assert_every_frame(len(program_lines), recording)
    assert lines == program_lines


def test_report_says_what_was_left_out(recording, tmp_path):
    intact = velmora.Replay(str(recording.folder))
    assert intact.getReport()['complete'] is False, 'not played yet'
    intact.setPlaybackSpeed(-1)
    intact.runReplay()
    assert intact.getReport() == {'complete': True, 'playedToEnd': True, 'cutShort': False, 'linesSkipped': 0,
                                  'framesSkipped': 0, 'framesWithoutPictures': 0, 'skipped': []}

    damaged = tmp_path / 'damaged'
    shutil.copytree(recording.folder, damaged)
    (damaged / 'frames1' / '00000010.png').unlink()
    lines = (damaged / 'data.jsonl').read_text().splitlines(keepends=True)
    lines.insert(5, '{"sensor":{"type":"gyroscope","values":[NaN,0,0]},"time":0.02}\n')
    (damaged / 'data.jsonl').write_text(''.join(lines))
    replay = played(damaged)
    report = replay.getReport()
    assert (report['complete'], report['playedToEnd'], report['cutShort']) == (False, True, False)
    assert (report['linesSkipped'], report['framesSkipped'], report['framesWithoutPictures']) == (1, 1, 0)
    assert report['skipped'] == [
        {'camera': -1, 'reason': 'not valid JSON', 'count': 1, 'which': '6', 'declared': False},
        {'camera': 0, 'reason': 'picture missing from frames1', 'count': 1, 'which': '10', 'declared': False}]


# ---------------------------------------------------------------------------
# Errors raised by callbacks


def raising_callbacks(raised):
    """An output callback and an extended one that raise a new Failure at
    every call; both run for each output, so the second error of an output
    always finds the first one waiting."""

    def fail(*_):
        error = Failure(len(raised))
        raised.append(error)
        raise error

    return {'setOutputCallback': fail, 'setExtendedOutputCallback': fail}


@contextlib.contextmanager
def unraisable_caught():
    """What reaches sys.unraisablehook inside the block (set in the test's
    body: pytest sets its own hook around it)."""
    caught = []
    previous = sys.unraisablehook
    sys.unraisablehook = caught.append
    try:
        yield caught
    finally:
        sys.unraisablehook = previous


def wait_for(condition):
    deadline = time.monotonic() + 60
    while not condition():
        assert time.monotonic() < deadline, 'timed out'
        time.sleep(0.001)


def test_runreplay_raises_the_first_callback_error(recording):
    raised = []
    with unraisable_caught() as unraisable, pytest.raises(Failure) as error:
        played(recording.folder, **raising_callbacks(raised))
    assert error.value is raised[0]
    # Later errors went to sys.unraisablehook, and the replay stopped early.
    assert [u.exc_value for u in unraisable] == raised[1:]
    assert len(unraisable) >= 1
    assert len(raised) < len(recording.frame_times)


def test_close_raises_the_first_error_of_a_background_replay_once(recording):
    raised = []
    replay = velmora.Replay(str(recording.folder))
    replay.setPlaybackSpeed(-1)
    for setter, callback in raising_callbacks(raised).items():
        getattr(replay, setter)(callback)
    with unraisable_caught() as unraisable, pytest.raises(Failure) as error:
        replay.startReplay()
        wait_for(lambda: raised)
        replay.close()
    assert error.value is raised[0]
    assert [u.exc_value for u in unraisable] == raised[1:]
    assert replay.close() is None


def test_an_error_kept_by_a_dropped_replay_goes_to_the_unraisable_hook(recording):
    raised = []
    replay = velmora.Replay(str(recording.folder))
    replay.setPlaybackSpeed(-1)
    replay.setOutputCallback(raising_callbacks(raised)['setOutputCallback'])
    with unraisable_caught() as unraisable:
        replay.startReplay()
        wait_for(lambda: raised)
        del replay
    # Later errors as they happened, then the kept first one when the
    # replay went.
    assert raised and [u.exc_value for u in unraisable] == raised[1:] + raised[:1]


def test_close_from_a_callback_neither_raises_nor_takes_the_error(recording):
    raised = []
    closes = []

    def fail_then_close(output):
        if not raised:
            raised.append(Failure())
            raise raised[0]
        closes.append(replay.close())

    replay = velmora.Replay(str(recording.folder))
    replay.setPlaybackSpeed(-1)
    replay.setOutputCallback(fail_then_close)
    replay.setExtendedOutputCallback(lambda output, frames: fail_then_close(output))
    with unraisable_caught() as unraisable, pytest.raises(Failure) as error:
        replay.runReplay()
    assert error.value is raised[0]
    assert closes and set(closes) == {None}
    assert unraisable == []


# ---------------------------------------------------------------------------
# Mapper callback: four seconds of the sample tool's room (two of them at
# rest), in which SLAM makes a few key frames; the stationary recording
# above makes none.

MAKE_SAMPLE = BUILD_DIR / 'bin' / 'velmora-make-sample'
MOVING_SECONDS = 4


@pytest.fixture(scope='module')
def moving_recording(sample_clip):
    if not MAKE_SAMPLE.exists():
        pytest.skip('velmora-make-sample is not built')
    if shutil.which('ffmpeg') is None:
        pytest.skip('ffmpeg is not installed (the sample tool records through an engine, which needs it)')
    # The same clip as the SLAM misuse tests'.
    return sample_clip(['--png', '--duration=%d' % MOVING_SECONDS], timeout=600)


@pytest.fixture(scope='module')
def mapped(moving_recording):
    """Every mapper output of one replay (the callback given positionally),
    kept after the replay was closed and dropped, and the threads that
    delivered them."""
    outputs, threads = [], set()

    def on_mapper_output(output):
        threads.add(threading.get_ident())
        outputs.append(output)

    replay = velmora.Replay(str(moving_recording), on_mapper_output)
    replay.setPlaybackSpeed(-1)
    assert replay.runReplay() is None
    replay.close()
    del replay, on_mapper_output
    gc.collect()
    return outputs, threads


def test_the_mapper_callback_gets_each_mapping_output_on_an_engine_thread(mapped):
    outputs, threads = mapped
    assert len(outputs) >= 3
    assert all(type(output) is velmora.mapping.MapperOutput for output in outputs)
    assert threading.get_ident() not in threads
    # The final map once, last: it comes while the engine is released, before
    # runReplay returns.
    assert [output.finalMap for output in outputs] == [False] * (len(outputs) - 1) + [True]
    assert outputs[-1].map.keyFrames
    # Updated ids are key frames of that output's map, or ones gone for good.
    gone = set()
    for output in outputs:
        ids = set(output.map.keyFrames)
        assert not ids & gone
        gone |= set(output.updatedKeyFrames) - ids


def test_mapping_outputs_outlive_their_replay(mapped, moving_recording):
    outputs, _ = mapped
    calibration = json.loads((moving_recording / 'calibration.json').read_text())
    width, height = calibration['cameras'][0]['imageWidth'], calibration['cameras'][0]['imageHeight']
    pictures = 0
    for output in outputs:
        assert output.mesh is None
        for key_frame in output.map.keyFrames.values():
            primary = key_frame.frameSet.primaryFrame
            assert all(math.isfinite(v) for v in primary.cameraPose.getCameraToWorldMatrix().flat)
            if primary.image is not None:
                assert np.asarray(primary.image).shape == (height, width)
                pictures += 1
            if key_frame.pointCloud is not None:
                points = key_frame.pointCloud.getPositionData()
                assert points.shape == (key_frame.pointCloud.size(), 3) and np.isfinite(points).all()
    assert pictures > 0


@pytest.mark.parametrize('ending', ['runReplay', 'close after startReplay'])
def test_a_raising_mapper_callback_stops_the_replay_and_is_raised(moving_recording, ending):
    raised, finals, outputs = [], [], []

    def fail(output):
        error = Failure(len(raised))
        raised.append(error)
        finals.append(output.finalMap)
        raise error

    replay = velmora.Replay(str(moving_recording), mapperCallback=fail)
    replay.setPlaybackSpeed(-1)
    replay.setOutputCallback(outputs.append)
    with unraisable_caught() as unraisable, pytest.raises(Failure) as error:
        if ending == 'runReplay':
            replay.runReplay()
        else:
            replay.startReplay()
            wait_for(lambda: raised)
            replay.close()
    assert error.value is raised[0]
    # The first failure (a map while playing) stopped the replay; the final
    # map still came when the engine went, and its failure, like any later
    # one, went to sys.unraisablehook.
    assert finals[0] is False and finals[-1] is True and finals.count(True) == 1
    assert [u.exc_value for u in unraisable] == raised[1:]
    assert len(outputs) < MOVING_SECONDS * 20
    assert replay.close() is None


# ---------------------------------------------------------------------------
# Interpreter lock and signals


def test_other_python_threads_run_while_runreplay_plays(recording):
    count = [0]
    stop = threading.Event()

    def counter():
        while not stop.is_set():
            count[0] += 1

    seen = []
    thread = threading.Thread(target=counter)
    thread.start()
    try:
        played(recording.folder, setOutputCallback=lambda output: seen.append((count[0], threading.get_ident())))
    finally:
        stop.set()
        thread.join()
    counts = [c for c, _ in seen]
    assert counts == sorted(counts) and counts[-1] > counts[0]
    # Callbacks run on the engine's output thread.
    assert {ident for _, ident in seen} == {seen[0][1]} != {threading.get_ident()}


def test_close_from_another_thread_ends_runreplay(recording):
    outputs = []
    replay = velmora.Replay(str(recording.folder))
    replay.setPlaybackSpeed(1.0)
    first = threading.Event()
    replay.setOutputCallback(lambda output: (outputs.append(output), first.set()))
    closer = threading.Thread(target=lambda: (first.wait(60), replay.close()))
    closer.start()
    assert replay.runReplay() is None
    closer.join()
    assert 0 < len(outputs) < len(recording.frame_times)


def test_an_interrupt_stops_runreplay_after_the_current_record(recording):
    outputs = []
    replay = velmora.Replay(str(recording.folder))
    replay.setPlaybackSpeed(1.0)  # three seconds
    replay.setOutputCallback(outputs.append)
    previous = signal.signal(signal.SIGALRM, signal.default_int_handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.3)
        with pytest.raises(KeyboardInterrupt):
            replay.runReplay()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert len(outputs) < len(recording.frame_times)
    replay.close()


def run_script(script, folder):
    return subprocess.run([sys.executable, '-c', textwrap.dedent(script), str(folder)],
                          capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


# A background replay whose callbacks wait on the interpreter lock.
BACKGROUND = '''
    import sys, time, velmora
    replay = velmora.Replay(sys.argv[1])
    outputs = []
    replay.setOutputCallback(lambda output: (outputs.append(output), time.sleep(0.002)))
    replay.startReplay()
    while not outputs:
        time.sleep(0.01)
'''


@pytest.mark.parametrize('ending, printed', [
    ('del replay\nprint("deleted")', 'deleted\n'),
    ('print("leaving")', 'leaving\n'),  # the interpreter exits with the replay running
], ids=['del', 'exit'])
def test_a_running_background_replay_can_be_dropped(recording, ending, printed):
    result = run_script(BACKGROUND + textwrap.indent(ending, '    '), recording.folder)
    assert result.returncode == 0, result.stderr
    assert result.stdout == printed
