"""The replay program and the sample tool, run as a user runs them.

The trajectory error the program prints is checked against a computation of
its own here (numpy, SVD alignments), from the program's output file and the
recording's ground-truth lines.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import time

import numpy as np
import pytest

from conftest import BUILD_DIR, MAKE_SAMPLE, REPLAY, require_sample_tools
from replay_program import align_position_and_yaw, ground_truth, kabsch, metres, run, summary_of, tracked_outputs
import sample_cache

SAMPLE_SECONDS = 5


@pytest.fixture(scope='module')
def recordings():
    require_sample_tools()
    return {name: sample_cache.made_sample(BUILD_DIR, ['--duration=%d' % SAMPLE_SECONDS] + extra, name=name)
            for name, extra in (('stereo', []), ('mono', ['--mono']))}


@pytest.fixture(scope='module')
def stereo_run(recordings, tmp_path_factory):
    output = tmp_path_factory.mktemp('outputs') / 'outputs.jsonl'
    result = run([REPLAY, recordings['stereo'], '-o=%s' % output])
    assert result.returncode == 0, result.stderr
    return summary_of(result.stdout), output


def rms(values):
    return float(np.sqrt(np.mean(np.sum(values ** 2, axis=1))))


def independent_ate(output_path, folder):
    outputs, times, estimate, truth = tracked_outputs(output_path, ground_truth(folder))
    rotation, shift = align_position_and_yaw(estimate, truth)
    r3, t3 = kabsch(estimate, truth)
    return len(times), rms(estimate @ rotation.T + shift - truth), rms(estimate @ r3.T + t3 - truth), len(outputs)


def test_ate_equals_an_independent_computation(stereo_run, recordings):
    summary, output = stereo_run
    pairs, yaw_ate, se3_ate, lines = independent_ate(output, recordings['stereo'])
    assert int(summary['outputs']) == lines
    assert int(summary['ground-truth pairs']) == pairs > 0
    assert abs(metres(summary['ATE, position and yaw aligned']) - yaw_ate) < 1e-6
    assert abs(metres(summary['ATE, SE(3) aligned']) - se3_ate) < 1e-6
    # A rendered room with a good stereo pair is tracked closely.
    assert yaw_ate < 0.05
    assert se3_ate <= yaw_ate + 1e-9


def test_summary_counts_what_was_fed(stereo_run):
    summary, _ = stereo_run
    assert int(summary['frames fed']) == SAMPLE_SECONDS * 20 + 1
    assert summary['TRACKING share'].endswith(' %')
    assert summary['recording'].endswith('stereo')
    for name in ('time span', 'path length', 'last position', 'wall time', 'per frame set', 'real-time factor'):
        assert summary[name] not in ('', '-'), name


def test_front_end_replay_answers_at_frame_times(recordings, stereo_run, tmp_path):
    # With the front end the outputs are its answers at the frame times,
    # dead-reckoned from the newest back-end output: as many, as close.
    output = tmp_path / 'front-end.jsonl'
    result = run([REPLAY, recordings['stereo'], '-useFrontend=true', '-o=%s' % output])
    assert result.returncode == 0, result.stderr
    summary = summary_of(result.stdout)
    pairs, yaw_ate, _, lines = independent_ate(output, recordings['stereo'])
    assert int(summary['outputs']) == lines > 0
    assert pairs >= 0.9 * independent_ate(stereo_run[1], recordings['stereo'])[0]
    assert yaw_ate < 0.05
    times = [json.loads(line)['time'] for line in open(output)]
    assert times == sorted(times)


def test_mono_and_png_folder_forms(recordings, tmp_path):
    # The mono sample, and the stereo sample with its videos turned into PNG
    # folders (numbered from 00000000.png, as the reader expects).
    png = tmp_path / 'png'
    shutil.copytree(recordings['stereo'], png, ignore=shutil.ignore_patterns('*.mkv'))
    for index, video in ((1, 'data.mkv'), (2, 'data2.mkv')):
        frames = png / ('frames%d' % index)
        frames.mkdir()
        converted = run(['ffmpeg', '-v', 'error', '-i', recordings['stereo'] / video, '-start_number', '0',
                         '-pix_fmt', 'gray', frames / '%08d.png'])
        assert converted.returncode == 0, converted.stderr
    for folder in (recordings['mono'], png):
        result = run([REPLAY, folder])
        assert result.returncode == 0, result.stderr
        summary = summary_of(result.stdout)
        assert int(summary['frames fed']) == SAMPLE_SECONDS * 20 + 1
        assert int(summary['ground-truth pairs']) > 0
        assert metres(summary['ATE, position and yaw aligned']) < 0.2


def test_arguments_reach_the_replay(recordings, stereo_run, tmp_path):
    options = tmp_path / 'options.json'
    options.write_text('{"maxFrames": "12"}')
    for arguments, frames in ((['-maxFrames=20'], 20), (['--options-file=%s' % options], 12),
                              (['--options-file=%s' % options, '-frames=7'], 7)):
        result = run([REPLAY, recordings['stereo']] + arguments)
        assert result.returncode == 0, result.stderr
        assert int(summary_of(result.stdout)['frames fed']) == frames, arguments

    # -useStereo=false replays the left camera alone: other outputs.
    mono_output = tmp_path / 'left.jsonl'
    result = run([REPLAY, recordings['stereo'], '-useStereo=false', '-o=%s' % mono_output])
    assert result.returncode == 0, result.stderr
    assert mono_output.read_text() != stereo_run[1].read_text()


def test_help_lists_the_options_the_program_takes(recordings):
    listing = run([REPLAY, '-h'])
    assert listing.returncode == 0
    assert run([REPLAY, '--help']).stdout == listing.stdout
    assert '-o PATH, -o=PATH' in listing.stdout
    rows = [row for row in listing.stdout.split('Developer options:\n', 1)[1].splitlines() if row.strip()]
    # "-name[, -alias]  help [default]", the help texts in one column.
    assert '  -maxFrames, -frames  ' in listing.stdout and rows[0].startswith('  -outputPath, -o  ')
    columns = {re.match(r'  (-[^,\s]+(, -[^,\s]+)?) +', row).end() for row in rows}
    assert len(columns) == 1, rows
    assert all(row.rstrip().endswith(']') for row in rows)
    for hidden in ('-displayVideo', '-c,', 'window', 'visualize', '-inputPath'):
        assert hidden not in listing.stdout.split('Developer options:', 1)[1], hidden


def test_output_path_forms(recordings, stereo_run, tmp_path):
    for index, arguments in enumerate((['-o', 'PATH'], ['--o', 'PATH'], ['-outputPath', 'PATH'], ['-o=PATH'])):
        written = tmp_path / ('outputs %d.jsonl' % index)  # with a blank
        result = run([REPLAY, recordings['stereo'], '-maxFrames=10'] + [str(written) if a == 'PATH' else
                                                                      a.replace('PATH', str(written))
                                                                      for a in arguments])
        assert result.returncode == 0, (arguments, result.stderr)
        assert summary_of(result.stdout)['outputs written to'] == str(written)
        assert len(written.read_text().splitlines()) == int(summary_of(result.stdout)['outputs'])


def test_bad_usage_exits_2_with_a_message(recordings, tmp_path):
    cases = [
        ([], 'no recording folder'),
        (['-o=%s' % (tmp_path / 'x.jsonl')], 'no recording folder'),
        ([recordings['stereo'], recordings['mono']], 'one recording folder at a time'),
        ([recordings['stereo'], '-noSuchParameter=1'], 'noSuchParameter'),
        ([recordings['stereo'], '-maxFrames=many'], 'many'),
        ([recordings['stereo'], '--speed=fast'], 'fast'),
        ([recordings['stereo'], '--speed'], '--speed needs a number'),
        ([recordings['stereo'], '-'], 'invalid parameter'),
        ([recordings['stereo'], '-o'], '-o needs a path'),
        ([recordings['stereo'], '-o='], '-o needs a path'),
        ([recordings['stereo'], '-o', '-maxFrames=3'], '-o needs a path'),
        ([recordings['stereo'], '-c'], 'velmora-replay has no windows: -c is not supported'),
        ([recordings['stereo'], '-displayPose=true'], 'velmora-replay has no windows: -displayPose is not supported'),
        ([recordings['stereo'], '-visualizeOrbs'], 'has no windows'),
        ([recordings['stereo'], '-windowScale=2'], 'has no windows'),
        ([recordings['stereo'], '-i=video.mp4'], 'does not use -i'),
        ([recordings['stereo'], '-o=%s' % (recordings['stereo'] / 'data.jsonl')], 'inside the recording folder'),
        ([recordings['stereo'], '-o', str(recordings['stereo'] / '..' / 'stereo' / 'out.jsonl')],
         'inside the recording folder'),
    ]
    for arguments, message in cases:
        result = run([REPLAY] + arguments)
        assert result.returncode == 2, (arguments, result.stderr)
        assert message in result.stderr, (arguments, result.stderr)
        assert 'usage: velmora-replay' in result.stderr
        assert 'velmora-replay: velmora-replay' not in result.stderr
    assert (recordings['stereo'] / 'data.jsonl').stat().st_size > 0
    assert not (recordings['stereo'] / 'out.jsonl').exists()
    # A negative speed may follow as its own argument.
    result = run([REPLAY, recordings['stereo'], '--speed', '-1', '-maxFrames=3'])
    assert result.returncode == 0, result.stderr


def broken_copies(stereo, root):
    """Recordings with one fault each (folder, text in the error), and a bad option file."""
    cases = []
    missing = root / 'no-data'
    shutil.copytree(stereo, missing)
    (missing / 'data.jsonl').unlink()
    cases.append((missing, 'data.jsonl'))

    calibration = root / 'bad-calibration'
    shutil.copytree(stereo, calibration)
    (calibration / 'calibration.json').write_text('{"cameras": [')
    cases.append((calibration, 'calibration'))

    # Valid JSON, but a camera model given the wrong number of coefficients.
    coefficients = root / 'bad-coefficients'
    shutil.copytree(stereo, coefficients)
    rig = json.loads((coefficients / 'calibration.json').read_text())
    rig['cameras'][1].update({'model': 'brown-conrady', 'distortionCoefficients': [-0.28, 0.07, 0.0002, 0.00002]})
    (coefficients / 'calibration.json').write_text(json.dumps(rig))
    cases.append((coefficients, 'distortionCoefficients'))

    # A stereo recording whose calibration describes one camera.
    one_camera = root / 'one-camera'
    shutil.copytree(stereo, one_camera)
    rig = json.loads((one_camera / 'calibration.json').read_text())
    rig['cameras'] = rig['cameras'][:1]
    (one_camera / 'calibration.json').write_text(json.dumps(rig))
    cases.append((one_camera, 'calibration.json describes 1 camera'))

    options = root / 'bad-options.json'
    options.write_text('{"noSuchOption": "1"}')
    return cases, options


def test_bad_input_is_an_error_not_a_crash(recordings, tmp_path):
    cases, options = broken_copies(recordings['stereo'], tmp_path)
    for folder, text in cases:
        result = run([REPLAY, folder])
        assert result.returncode == 1, (folder, result.returncode, result.stderr)
        assert text in result.stderr, result.stderr
        assert not list(folder.glob('core*'))
    windowed = tmp_path / 'windowed-options.json'
    windowed.write_text('{"displayVideo": "true"}')
    for arguments in (['--options-file=%s' % options], ['--options-file=%s' % (tmp_path / 'none.json')],
                      ['--options-file', str(windowed)]):
        result = run([REPLAY, recordings['stereo']] + arguments)
        assert result.returncode == 1, result.stderr


def test_truncated_recording_replays_up_to_the_cut(recordings, tmp_path):
    cut = tmp_path / 'cut'
    shutil.copytree(recordings['stereo'], cut)
    text = (cut / 'data.jsonl').read_text()
    (cut / 'data.jsonl').write_text(text[:len(text) // 2])
    result = run([REPLAY, cut])
    # Replayed up to the cut, and said to be incomplete after the summary.
    assert result.returncode == 3, result.stderr
    assert 'Velmora WARN' in result.stderr
    summary = summary_of(result.stdout)
    fed = int(summary['frames fed'])
    assert 0 < fed < SAMPLE_SECONDS * 20 + 1
    assert summary['data.jsonl cut short'] == 'yes'
    assert summary['recording replayed completely'] == 'no'
    # Cut at a line's end: the recorder's end line is missing.
    lines = text.splitlines(keepends=True)
    (cut / 'data.jsonl').write_text(''.join(lines[:len(lines) // 2]))
    result = run([REPLAY, cut])
    assert result.returncode == 3, result.stderr
    assert 'ends without its end line (recordingEnd)' in result.stderr
    summary = summary_of(result.stdout)
    assert (summary['data.jsonl lines skipped'], summary['data.jsonl cut short']) == ('0', 'yes')


def test_developer_file_beside_the_working_directory_is_ignored(recordings, tmp_path):
    (tmp_path / 'data').mkdir()
    (tmp_path / 'data' / 'cmd.json').write_text('{"maxFrames": "3", "noSuchOption": "1"}')
    (tmp_path / 'work').mkdir()
    result = run([REPLAY, recordings['stereo'], '-maxFrames=30'], cwd=tmp_path / 'work')
    assert result.returncode == 0, result.stderr
    assert int(summary_of(result.stdout)['frames fed']) == 30


def test_interrupted_sample_leaves_nothing(tmp_path):
    if not MAKE_SAMPLE.exists():
        pytest.skip('velmora-make-sample is not built')
    destination = tmp_path / 'sample'
    child = subprocess.Popen([str(MAKE_SAMPLE), str(destination), '--duration=60'],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    # Wait until the recording has begun, then interrupt it.
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and not list(tmp_path.glob('.sample.partial-*/data.jsonl')):
        time.sleep(0.05)
    assert list(tmp_path.glob('.sample.partial-*/data.jsonl')), 'the recording never started'
    child.send_signal(signal.SIGINT)
    _, stderr = child.communicate(timeout=120)
    assert child.returncode == 1, stderr
    assert 'interrupted' in stderr
    assert os.listdir(tmp_path) == []


# ------------------------------------------------------------ damaged recordings

# The frame records a damage takes out of the motion (which starts 2 s in):
# 0.5 s of pictures.
GAP = range(50, 60)
PNG_SECONDS = 4
FRAMES = {'stereo': SAMPLE_SECONDS * 20 + 1, 'png': PNG_SECONDS * 20 + 1}


@pytest.fixture(scope='module')
def png_recording():
    if not MAKE_SAMPLE.exists():
        pytest.skip('velmora-make-sample is not built')
    # One camera: PNG pictures of the noisy room are slow to write.
    return sample_cache.made_sample(BUILD_DIR, ['--png', '--mono', '--duration=%d' % PNG_SECONDS], name='png')


def reencode(folder, video_filter, *options):
    """data.mkv re-encoded through the filter, every picture it passes kept."""
    source = folder / 'source.mkv'
    (folder / 'data.mkv').rename(source)
    result = run(['ffmpeg', '-v', 'error', '-i', source, '-vf', video_filter, '-fps_mode', 'passthrough'] +
                 list(options) + ['-c:v', 'libx264', '-crf', '15', folder / 'data.mkv'])
    assert result.returncode == 0, result.stderr
    source.unlink()


def without_gap_pictures(folder):
    # The pictures of GAP cut out, as an editor's cut does: the time stamps of
    # the others kept, and a key picture after the cut.
    reencode(folder, "select='not(between(n,%d,%d))'" % (GAP.start, GAP.stop - 1),
             '-force_key_frames', 'expr:eq(n,%d)' % GAP.start)


def without_gap_pictures_retimed(folder):
    # The same cut with new time stamps that run on over it: they no longer
    # say which pictures are missing.
    reencode(folder, "select='not(between(n,%d,%d))',setpts=N/FRAME_RATE/TB" % (GAP.start, GAP.stop - 1))


def without_gap_files(folder):
    for number in GAP:
        (folder / 'frames1' / ('%08d.png' % number)).unlink()


def change_line(folder, matching, change):
    """Applies `change` to the middle line among those containing `matching`;
    returns its line number."""
    lines = (folder / 'data.jsonl').read_text().split('\n')
    candidates = [i for i, line in enumerate(lines) if matching in line]
    index = candidates[len(candidates) // 2]
    lines[index] = change(lines[index])
    (folder / 'data.jsonl').write_text('\n'.join(lines))
    return index + 1


def nan_in_a_line(folder):
    # As some writers put it: no JSON.
    return change_line(folder, '"gyroscope"', lambda line: re.sub(r'"values":\[[^,]*', '"values":[NaN', line))


def null_in_a_line(folder):
    # As the recorder writes a NaN.
    return change_line(folder, '"gyroscope"', lambda line: re.sub(r'"values":\[[^,]*', '"values":[null', line))


def cut_frame_line(folder):
    return change_line(folder, '"frames"', lambda line: line[:len(line) // 2])


def truncated_last_line(folder):
    data = folder / 'data.jsonl'
    text = data.read_text()
    data.write_text(text[:len(text) - 40])
    return len(text.splitlines())


def without_second_stream(folder):
    (folder / 'data2.mkv').unlink()


ABSENT = 'no stream file data2.mkv (or .mov, .avi, .mp4, or a PNG folder frames2)'
GAP_TEXT = '%d-%d' % (GAP.start, GAP.stop - 1)
ALL = None  # every frame record: FRAMES of the recording

# (name, recording, damage, frame records skipped, the summary's line for
# them, frame records fed, data.jsonl lines skipped and the reason, cut short)
DAMAGES = [
    ('intact video', 'stereo', None, 0, None, ALL, None, False),
    ('intact png', 'png', None, 0, None, ALL, None, False),
    ('video lacks pictures', 'stereo', without_gap_pictures, len(GAP),
     '  camera 0, frames %s: picture missing from data.mkv (%d)' % (GAP_TEXT, len(GAP)), -len(GAP), None, False),
    ('video lacks pictures, retimed', 'stereo', without_gap_pictures_retimed, ALL,
     '  camera 0, frames 0-{last}: data.mkv lacks pictures that its time stamps do not place (re-encoded?) ({all})',
     0, None, False),
    ('png folder with a gap', 'png', without_gap_files, len(GAP),
     '  camera 0, frames %s: picture missing from frames1 (%d)' % (GAP_TEXT, len(GAP)), -len(GAP), None, False),
    ('NaN in a line', 'stereo', nan_in_a_line, 0, None, ALL, 'not valid JSON', False),
    ('null in a line', 'stereo', null_in_a_line, 0, None, ALL, 'sensor.values[0]: expected a number, got null',
     False),
    ('cut line', 'stereo', cut_frame_line, 0, None, -1, 'not valid JSON', False),
    ('truncated last line', 'stereo', truncated_last_line, 0, None, ALL, 'cut short: the file ends inside it', True),
    ('missing stream file', 'stereo', without_second_stream, ALL, '  camera 1, frames 0-{last}: %s ({all})' % ABSENT,
     0, None, False),
]


def replay_with_outputs(folder, output):
    result = run([REPLAY, folder, '-o=%s' % output])
    return result, summary_of(result.stdout)


@pytest.fixture(scope='module')
def intact_runs(recordings, png_recording, tmp_path_factory):
    """Each intact recording replayed: its folder, the run and its outputs."""
    runs = {}
    for name, folder in (('stereo', recordings['stereo']), ('png', png_recording)):
        output = tmp_path_factory.mktemp('intact') / 'outputs.jsonl'
        runs[name] = (folder, replay_with_outputs(folder, output), output)
    return runs


@pytest.mark.parametrize('name, source, damage, skipped, frame_line, fed, line_reason, cut_short', DAMAGES,
                         ids=[row[0] for row in DAMAGES])
def test_damaged_recording_is_replayed_as_far_as_it_can_be(
        name, source, damage, skipped, frame_line, fed, line_reason, cut_short, intact_runs, tmp_path):
    if shutil.which('ffmpeg') is None:
        pytest.skip('ffmpeg is not installed')
    frames = FRAMES[source]
    skipped = frames if skipped is ALL else skipped
    fed = frames if fed is ALL else (frames + fed if fed < 0 else fed)
    line_number = None
    if damage is None:
        folder, (result, summary), output = intact_runs[source]
    else:
        folder = tmp_path / 'recording'
        shutil.copytree(intact_runs[source][0], folder)
        line_number = damage(folder)
        output = tmp_path / 'outputs.jsonl'
        result, summary = replay_with_outputs(folder, output)
    complete = damage is None
    # The summary first, then the exit status that tells an incomplete replay.
    assert result.returncode == (0 if complete else 3), result.stderr
    assert summary['recording replayed completely'] == ('yes' if complete else 'no')
    assert result.stdout.rstrip('\n').splitlines()[-1].startswith('outputs written to: ')
    assert ('was not replayed completely' in result.stderr) != complete
    assert int(summary['frames fed']) == fed
    assert int(summary['frame records skipped']) == skipped
    if frame_line:
        expected = frame_line.format(last=frames - 1, all=frames)
        assert expected in result.stdout.splitlines(), result.stdout
    assert int(summary['data.jsonl lines skipped']) == (1 if line_reason else 0)
    if line_reason:
        assert '  line %d: %s' % (line_number, line_reason) in result.stdout.splitlines(), result.stdout
        assert 'data.jsonl line %d: %s' % (line_number, line_reason) in result.stderr
    assert ('data.jsonl cut short' in summary) == cut_short

    # What was processed is tracked as well as the whole recording is: no
    # picture went onto a wrong frame record.
    if fed == 0:
        assert not [line for line in output.read_text().splitlines() if json.loads(line)['status'] == 'TRACKING']
        return
    pairs, yaw_ate, _, _ = independent_ate(output, folder)
    assert pairs > 0
    assert abs(metres(summary['ATE, position and yaw aligned']) - yaw_ate) < 1e-6
    intact_summary = intact_runs[source][1][1]
    intact_ate = metres(intact_summary['ATE, position and yaw aligned'])
    assert yaw_ate <= 2 * intact_ate + 0.01, (yaw_ate, intact_ate)
