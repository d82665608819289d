#!/usr/bin/env python3
"""The accelerometer bias over time from a velmora-consistency --trace file:
per run, axis and time window, the true bias, the RMS of the estimate's error,
the RMS of the filter's own sigma, the mean of error^2 / sigma^2 (1 for a
consistent bias block), and the share of outputs within 20 % of the truth.
Then the start of each run: when the zero-velocity hold of the rest ended
(the velocity sigma leaves its rest level) with the velocity error reached
under it, and the bias error in sigmas at a few times.

    bias_consistency.py TRACE_CSV [--png=PATH] [WINDOW_EDGES...]

WINDOW_EDGES are seconds (default 0 10 20 40 60 80). With --png it also
draws, per axis, every run's bias error over time against its +-2 sigma and
against 20 % of the true bias.
"""
import csv
import math
import sys
from collections import OrderedDict

AXES = "xyz"
# A velocity sigma below this (m/s) is the rest's zero-velocity hold.
REST_VELOCITY_STD = 1e-3
SNAPSHOTS = (4, 6, 8, 10, 15, 20, 30)


def value(row, key):
    return float(row[key])


def window_line(rows, axis):
    errors = [value(r, "accelerometer_bias_" + axis) - value(r, "true_accelerometer_bias_" + axis) for r in rows]
    sigmas = [value(r, "accelerometer_bias_std_" + axis) for r in rows]
    truths = [value(r, "true_accelerometer_bias_" + axis) for r in rows]
    count = len(rows)
    rms = math.sqrt(sum(e * e for e in errors) / count)
    sigma = math.sqrt(sum(s * s for s in sigmas) / count)
    normalized = sum((e / s) ** 2 for e, s in zip(errors, sigmas)) / count
    inside = sum(abs(e) <= 0.2 * abs(t) for e, t in zip(errors, truths)) / count
    mean_truth = sum(abs(t) for t in truths) / count
    return (f"|true| {mean_truth:.4f}  error RMS {rms:.4f}  sigma {sigma:.4f}  "
            f"error^2/sigma^2 {normalized:6.2f}  within 20 % {100 * inside:5.1f} %")


def start_line(rows):
    held = [r for r in rows if value(r, "time") > 0.5 and value(r, "velocity_std_z") < REST_VELOCITY_STD]
    parts = []
    if held:
        end = max(value(r, "time") for r in held)
        worst = max(math.sqrt(sum(value(r, "velocity_error_" + a) ** 2 for a in AXES)) for r in held)
        parts.append(f"zero-velocity hold ends {end:.2f} s with a velocity error up to {100 * worst:.1f} cm/s")
    snapshots = []
    for t in SNAPSHOTS:
        if value(rows[-1], "time") < t:
            break
        r = min(rows, key=lambda row: abs(value(row, "time") - t))
        ratios = " ".join(
            "%+5.1f" % ((value(r, "accelerometer_bias_" + a) - value(r, "true_accelerometer_bias_" + a)) /
                        value(r, "accelerometer_bias_std_" + a)) for a in AXES)
        snapshots.append(f"{t} s: {ratios}")
    if snapshots:
        parts.append("bias error / sigma (x y z) " + " | ".join(snapshots))
    return "; ".join(parts)


def plot(runs, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(3, 1, figsize=(11, 9), sharex=True)
    for row, axis in zip(axes, AXES):
        for run, run_rows in runs.items():
            times = [value(r, "time") for r in run_rows]
            errors = [value(r, "accelerometer_bias_" + axis) - value(r, "true_accelerometer_bias_" + axis)
                      for r in run_rows]
            sigmas = [2 * value(r, "accelerometer_bias_std_" + axis) for r in run_rows]
            share = [0.2 * abs(value(r, "true_accelerometer_bias_" + axis)) for r in run_rows]
            line, = row.plot(times, errors, linewidth=0.8, label=f"run {run} error")
            row.fill_between(times, [-v for v in sigmas], sigmas, color=line.get_color(), alpha=0.12)
            row.plot(times, share, color=line.get_color(), linestyle=":", linewidth=0.8)
            row.plot(times, [-v for v in share], color=line.get_color(), linestyle=":", linewidth=0.8)
        row.set_ylabel(f"{axis} (m/s^2)")
        row.set_ylim(-0.08, 0.08)
        row.grid(True, alpha=0.3)
    axes[0].set_title("accelerometer bias error; shaded: +-2 sigma of the filter; dotted: 20 % of the true bias")
    axes[0].legend(loc="upper right", fontsize="small")
    axes[-1].set_xlabel("time (s)")
    figure.tight_layout()
    figure.savefig(path, dpi=110)


def main(argv):
    png = None
    arguments = []
    for argument in argv[1:]:
        if argument.startswith("--png="):
            png = argument[len("--png="):]
        else:
            arguments.append(argument)
    if not arguments:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    argv = [argv[0]] + arguments
    edges = [float(e) for e in argv[2:]] or [0, 10, 20, 40, 60, 80]
    with open(argv[1], newline="") as handle:
        rows = list(csv.DictReader(handle))
    if not rows:
        print(f"bias_consistency.py: no rows in {argv[1]}", file=sys.stderr)
        return 1
    runs = OrderedDict()
    for r in rows:
        runs.setdefault(r["run"], []).append(r)
    for run, run_rows in runs.items():
        print(f"run {run}")
        for axis in AXES:
            truths = [value(r, "true_accelerometer_bias_" + axis) for r in run_rows]
            print(f"  accelerometer bias {axis}: true {truths[0]:+.4f} -> {truths[-1]:+.4f} "
                  f"(range {min(truths):+.4f} .. {max(truths):+.4f}) m/s^2")
            for start, end in zip(edges, edges[1:]):
                window = [r for r in run_rows if start <= value(r, "time") < end]
                if window:
                    print(f"    {start:4.0f} .. {end:4.0f} s: {window_line(window, axis)}")
        print("  " + start_line(run_rows))
    if png:
        plot(runs, png)
        print(f"plot: {png}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
