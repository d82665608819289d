#!/usr/bin/env python3
"""Plots a velmora-consistency run: the run-averaged NEES of the IMU pose,
orientation, position and velocity over time against the 95 % band of a
consistent filter, and the normalized innovation squared (per degree of
freedom) of every accepted visual track.

    plot_consistency.py NEES_CSV INNOVATIONS_CSV OUTPUT_PNG [TITLE]
"""
import csv
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def read_rows(path):
    with open(path, newline="") as handle:
        return list(csv.DictReader(handle))


def main(argv):
    if len(argv) not in (4, 5):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    nees = read_rows(argv[1])
    innovations = read_rows(argv[2])
    if not nees:
        print(f"plot_consistency.py: no rows in {argv[1]}", file=sys.stderr)
        return 1
    column = lambda rows, key: [float(row[key]) for row in rows]
    time = column(nees, "time")
    runs = int(nees[0]["runs"])

    figure, axes = plt.subplots(3, 1, figsize=(10, 11), sharex=True)
    pose = axes[0]
    pose.plot(time, column(nees, "pose_nees"), label="pose (6 dof)")
    pose.axhline(float(nees[0]["pose_lower"]), color="grey", linestyle="--", label="95 % band")
    pose.axhline(float(nees[0]["pose_upper"]), color="grey", linestyle="--")
    pose.axhline(6.0, color="black", linewidth=0.8)
    pose.set_ylabel(f"average NEES over {runs} runs")
    pose.set_yscale("log")
    pose.legend(loc="upper left")

    parts = axes[1]
    for key, label in (("orientation_nees", "orientation"), ("position_nees", "position"),
                       ("velocity_nees", "velocity")):
        parts.plot(time, column(nees, key), label=f"{label} (3 dof)")
    parts.axhline(float(nees[0]["three_lower"]), color="grey", linestyle="--", label="95 % band")
    parts.axhline(float(nees[0]["three_upper"]), color="grey", linestyle="--")
    parts.axhline(3.0, color="black", linewidth=0.8)
    parts.set_ylabel(f"average NEES over {runs} runs")
    parts.set_yscale("log")
    parts.legend(loc="upper left")

    nis = axes[2]
    if innovations:
        nis.scatter(column(innovations, "time"),
                    [float(row["nis"]) / max(1, int(row["dof"])) for row in innovations], s=2, alpha=0.3)
    nis.axhline(1.0, color="black", linewidth=0.8)
    nis.set_ylabel("NIS / dof of accepted tracks")
    nis.set_yscale("log")
    nis.set_xlabel("time (s)")

    figure.suptitle(argv[4] if len(argv) == 5 else "filter consistency")
    figure.tight_layout()
    figure.savefig(argv[3], dpi=100)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
