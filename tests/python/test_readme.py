"""The README's Python replay example runs as printed: on a recording with
ground truth it collects the outputs and saves the plot."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parent.parent.parent / 'README.md'


def example():
    text = README.read_text()
    section = text.split('### Replaying from Python', 1)[1]
    return re.search(r'```python\n(.*?)```', section, re.S).group(1)


def test_the_python_replay_example_plots_the_trajectory(recording, tmp_path):
    pytest.importorskip('matplotlib', reason='python3-matplotlib is not installed (scripts/setup.sh installs it)')
    script = tmp_path / 'plot_trajectory.py'
    script.write_text(example())
    result = subprocess.run([sys.executable, str(script), str(recording.folder)], cwd=tmp_path,
                            capture_output=True, text=True, timeout=300,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert result.returncode == 0, result.stderr
    line = result.stdout.strip().splitlines()[-1]
    count, rms = re.fullmatch(r'(\d+) TRACKING outputs, horizontal RMS error (\S+) m, plot in trajectory.png',
                              line).groups()
    assert int(count) > len(recording.frame_times) // 2
    # The rig stands still: the track stays within a few centimetres.
    assert float(rms) < 0.05
    assert (tmp_path / 'trajectory.png').read_bytes()[:8] == b'\x89PNG\r\n\x1a\n'
