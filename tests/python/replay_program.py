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
            try:
                record = json.loads(line)
            except ValueError:
                continue  # a damaged line, as the replay skips it
            if isinstance(record, dict) and 'groundTruth' in record:
                p = record['groundTruth']['position']
                rows.append((record['time'], p['x'], p['y'], p['z']))
    rows.sort()
    return np.array(rows)


def tracked_outputs(output_path, truth_rows):
    """All outputs of an output file, and the TRACKING ones within the ground
    truth's time span: their times, positions and the truth there."""
    outputs = [json.loads(line) for line in open(output_path)]
    tracked = [o for o in outputs if o['status'] == 'TRACKING'
               and truth_rows[0, 0] <= o['time'] <= truth_rows[-1, 0]]
    times = np.array([o['time'] for o in tracked])
    estimate = np.array([[o['position'][k] for k in 'xyz'] for o in tracked])
    truth = np.stack([np.interp(times, truth_rows[:, 0], truth_rows[:, 1 + k]) for k in range(3)], axis=1)
    return outputs, times, estimate, truth


def kabsch(estimate, truth):
    """Rotation R and translation t minimising |R estimate + t - truth|."""
    mu_e, mu_t = estimate.mean(axis=0), truth.mean(axis=0)
    u, _, vt = np.linalg.svd((truth - mu_t).T @ (estimate - mu_e))
    d = np.eye(len(mu_e))
    d[-1, -1] = np.sign(np.linalg.det(u @ vt))
    r = u @ d @ vt
    return r, mu_t - r @ mu_e


def align_position_and_yaw(estimate, truth):
    """A yaw rotation (3x3) and a shift taking `estimate` onto `truth`: a 2-D
    rotation of the horizontal coordinates; the vertical needs only its shift."""
    r2, _ = kabsch(estimate[:, :2], truth[:, :2])
    rotation = np.eye(3)
    rotation[:2, :2] = r2
    return rotation, truth.mean(axis=0) - rotation @ estimate.mean(axis=0)


def rms_after_alignment(estimate, truth):
    """The RMS position error (m) of `estimate` against `truth` after the
    position-and-yaw alignment: the replay summary's ATE measure."""
    rotation, shift = align_position_and_yaw(estimate, truth)
    return float(np.sqrt(np.mean(np.sum((estimate @ rotation.T + shift - truth) ** 2, axis=1))))
