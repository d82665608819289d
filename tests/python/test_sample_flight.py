"""The sample tool's flight and loop clips, made and replayed as a user does."""

import pytest

from conftest import MAKE_SAMPLE, REPLAY, require_sample_tools
from replay_program import run


# flight: 2 s on the floor and the first second of the take-off; loop: 2 s at
# rest and the first second of the walk.
@pytest.mark.parametrize('kind', ['--flight', '--loop'])
def test_sample_is_made_and_replays(tmp_path, kind):
    require_sample_tools()
    assert kind in run([MAKE_SAMPLE, '-h']).stdout

    made = run([MAKE_SAMPLE, tmp_path / 'sample', kind, '--duration=3'])
    assert made.returncode == 0, made.stderr
    replayed = run([REPLAY, tmp_path / 'sample', '-o=%s' % (tmp_path / 'outputs.jsonl')])
    assert replayed.returncode == 0, replayed.stderr
    summary = dict(line.partition(': ')[::2] for line in replayed.stdout.splitlines())
    assert int(summary['frames fed']) == 61
    assert int(summary['ground-truth pairs']) > 0


def test_flight_and_loop_exclude_each_other(tmp_path):
    require_sample_tools()
    refused = run([MAKE_SAMPLE, tmp_path / 'both', '--loop', '--flight'])
    assert refused.returncode == 2
    assert '--flight and --loop' in refused.stderr
    assert not (tmp_path / 'both').exists()
