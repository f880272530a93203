#!/usr/bin/python3
"""Tests of tools/tubeflow-optimise: the candidates of a round and how a
round narrows them, and a search whose best placement is known by symmetry."""

import csv
import math
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simulation  # noqa: E402

from tubeflow import optimise  # noqa: E402

OPTIMISE = os.path.join(simulation.TOOLS, "tubeflow-optimise")


class TestOptimise(unittest.TestCase):
    def test_candidates_fill_the_free_ranges(self):
        # (angle, tilt, distance) ranges -> candidates, points per free range
        cases = [
            (((0, 0), (-30, 30), (3, 3)), 30, 30),
            (((-10, 10), (-30, 30), (3, 3)), 25, 5),
            (((-10, 10), (-30, 30), (3, 6)), 27, 3),
            (((0, 0), (0, 0), (3, 3)), 1, 1),
        ]
        for box, count, per in cases:
            with self.subTest(box=box):
                points = optimise.grid(box)
                self.assertEqual(len(points), count)
                for axis, (low, high) in enumerate(box):
                    values = sorted({p[axis] for p in points})
                    self.assertEqual((values[0], values[-1]), (low, high))
                    self.assertEqual(len(values), per if high > low else 1)
        # One grid step either side of the best, kept within the limits.
        box = [(0, 0), (-30, 30), (3, 6)]
        self.assertEqual(optimise.narrowed(box, (0, -30, 4.5), box, count=9),
                         [(0, 0), (-30, 0), (3.0, 6)])

    def test_most_uniform_tilt_of_a_straight_tube_is_zero(self):
        # A straight tube at placement angle 0: tilting the substrate by +t or
        # -t gives mirror images, so the most uniform tilt is 0.
        simulation.require_tubeflow()
        with tempfile.TemporaryDirectory() as d:
            tube = os.path.join(d, "tube.txt")
            with open(tube, "w") as f:
                f.write(simulation.parameter_text(100000, [(0, 0, 3)]))
            out = os.path.join(d, "search")
            done = subprocess.run([OPTIMISE, "--from", tube, "--centre", "4", "--tilt", "-30:30",
                                   "--distance", "3", "--threads", "2", "--out", out,
                                   "--tubeflow", simulation.TUBEFLOW],
                                  capture_output=True, text=True, timeout=240)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("Best placement: PlacementAngle 0, TiltAngle ", done.stdout)
            final = done.stdout.strip().split("\n")[-1]
            with open(final) as f:
                rows = list(csv.DictReader(f))
            best = min(rows, key=lambda r: float(r["uniformity"]))
            tilt = float(best["TiltAngle"])
            self.assertIn(f"TiltAngle {tilt:.4g},", done.stdout)
            self.assertLess(abs(tilt), 5.0, done.stdout)
            # The candidate nearest the known best cannot be told from the best
            # found: within 2 standard errors of it.
            nearest = min(rows, key=lambda r: abs(float(r["TiltAngle"])))
            difference = float(nearest["uniformity"]) - float(best["uniformity"])
            error = math.hypot(float(nearest["uniformity_se"]), float(best["uniformity_se"]))
            self.assertLessEqual(difference, 2 * error, done.stdout)


if __name__ == "__main__":
    unittest.main()
