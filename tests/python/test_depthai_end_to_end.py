"""Runs depthai_end_to_end.py as a user would: the depth-camera plugin on
the simulated device playing the rendered 20 s device capture, and the
replay of the recording the session wrote (a long run)."""

import pathlib
import subprocess
import sys

import pytest

import depthai_end_to_end
from conftest import BUILD_DIR

SCRIPT = pathlib.Path(depthai_end_to_end.__file__)


@pytest.mark.long
def test_a_session_on_the_simulated_device_tracks_records_and_replays(tmp_path):
    if not (BUILD_DIR / 'bin' / 'velmora-replay').exists():
        pytest.skip('velmora-replay is not built')
    result = subprocess.run([sys.executable, str(SCRIPT), '--build', str(BUILD_DIR), '--work', str(tmp_path)],
                            capture_output=True, text=True, timeout=3600)
    print(result.stdout)
    if result.stdout.startswith('skipped: '):
        pytest.skip(result.stdout[len('skipped: '):].strip())
    assert 'replay ATE, position and yaw aligned: ' in result.stdout, result.stdout + result.stderr[-5000:]
    assert result.returncode == 0, result.stdout + result.stderr[-5000:]
