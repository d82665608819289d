"""The sample tool's flight and loop clips, made and replayed as a user does."""

import shutil
import subprocess

import pytest

from conftest import BUILD_DIR

REPLAY = BUILD_DIR / 'bin' / 'velmora-replay'
MAKE_SAMPLE = BUILD_DIR / 'bin' / 'velmora-make-sample'


def run(arguments):
    return subprocess.run([str(a) for a in arguments], capture_output=True, text=True, timeout=300)


def require_tools():
    if not REPLAY.exists() or not MAKE_SAMPLE.exists():
        pytest.skip('velmora-replay and velmora-make-sample are not built')
    if shutil.which('ffmpeg') is None:
        pytest.skip('ffmpeg is not installed')


# flight: 2 s on the floor and the first second of the take-off; loop: 2 s at
# rest and the first second of the walk.
@pytest.mark.parametrize('kind', ['--flight', '--loop'])
def test_sample_is_made_and_replays(tmp_path, kind):
    require_tools()
    assert kind in run([MAKE_SAMPLE, '-h']).stdout

    made = run([MAKE_SAMPLE, tmp_path / 'sample', kind, '--duration=3'])
    assert made.returncode == 0, made.stderr
    replayed = run([REPLAY, tmp_path / 'sample', '-o=%s' % (tmp_path / 'outputs.jsonl')])
    assert replayed.returncode == 0, replayed.stderr
    summary = dict(line.partition(': ')[::2] for line in replayed.stdout.splitlines())
    assert int(summary['frames fed']) == 61
    assert int(summary['ground-truth pairs']) > 0


def test_flight_and_loop_exclude_each_other(tmp_path):
    require_tools()
    refused = run([MAKE_SAMPLE, tmp_path / 'both', '--loop', '--flight'])
    assert refused.returncode == 2
    assert '--flight and --loop' in refused.stderr
    assert not (tmp_path / 'both').exists()
