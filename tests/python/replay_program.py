"""What the tests of the replay program share: running it, reading its
summary, and reading a recording's ground truth."""

import json
import subprocess

import numpy as np


def run(arguments, cwd=None, timeout=300):
    return subprocess.run([str(a) for a in arguments], cwd=cwd, capture_output=True, text=True, timeout=timeout)


def summary_of(stdout):
    values = {}
    for line in stdout.splitlines():
        name, _, value = line.partition(': ')
        values[name] = value
    return values


def metres(text):
    assert text.endswith(' m'), text
    return float(text[:-2])


def ground_truth(folder):
    """Rows (time, x, y, z) of the recording's ground-truth lines, by time."""
    rows = []
    with open(folder / 'data.jsonl') as lines:
        for line in lines:
            record = json.loads(line)
            if isinstance(record, dict) and 'groundTruth' in record:
                p = record['groundTruth']['position']
                rows.append((record['time'], p['x'], p['y'], p['z']))
    rows.sort()
    return np.array(rows)
