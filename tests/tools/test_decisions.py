#!/usr/bin/python3
"""Tests of the errors of differences between placements from the region's
batches (tubeflow.batches), of the smooth surface (tubeflow.smooth) and of
the verdicts on pairs (tubeflow.decisions, tubeflow-report --tolerance)."""

import csv
import math
import os
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simulation  # noqa: E402

from tubeflow import batches, decisions, report, smooth  # noqa: E402

REPORT = os.path.join(simulation.TOOLS, "tubeflow-report")


class TestPairedErrorsOverSeeds(unittest.TestCase):
    def test_difference_errors_hold_over_seeds_and_are_far_below_independent_ones(self):
        # Two placements 2 degrees of tilt apart share every molecule: their
        # difference scatters over seeds as its jackknife error says (24
        # seeds: the scatter is known to about 15 %, so within 0.6 to 1.5),
        # and far less than their own errors added (the cells' uniformity:
        # its resampled errors with the batches' correlation). The cheap
        # version of the measurement of 48 seeds in doc/study.md.
        seeds = 24
        found = {name: ([], [], []) for name in ("smooth_uniformity", "mean_flux", "uniformity")}
        with tempfile.TemporaryDirectory() as d:
            for seed in range(seeds):
                text = simulation.parameter_text(20000, [(0, 0, 3), (0, 2, 3)], Seed0=100 + seed,
                                                 Seed1=200 + seed)
                out = simulation.run_tubeflow(os.path.join(d, str(seed)), text,
                                              options=["--threads", "2", "--centre", "3"])
                run = report.read_run(out, centre=3.0, degree=2)
                self.assertIsNotNone(run["batches"])
                a, b = run["rows"]
                for name, (differences, errors, independent) in found.items():
                    pair = report.pair_of(run, name, a, b)
                    self.assertTrue(pair.shared)
                    differences.append(pair.difference)
                    errors.append(pair.difference_se)
                    independent.append(math.hypot(a[name + "_se"], b[name + "_se"]))
        for name, (differences, errors, independent) in found.items():
            scatter = np.std(differences, ddof=1) / math.sqrt(np.mean(np.square(errors)))
            self.assertGreater(scatter, 0.6, name)
            self.assertLess(scatter, 1.5, name)
            self.assertLess(np.mean(errors), (0.5 if name != "uniformity" else 0.7) * np.mean(independent), name)


class TestJackknife(unittest.TestCase):
    def test_jackknife_of_a_share_is_its_binomial_error_and_of_unequal_batches(self):
        # The fraction of the molecules in one cell, n / N: the jackknife over
        # batches (the last of them a third the size of the others) gives the
        # binomial error within the noise of 64 batches (18 %); a difference of
        # a placement with itself has no error.
        rng = np.random.default_rng(7)
        sizes = np.array([3000.0] * 63 + [1000.0])
        counts = rng.binomial(sizes.astype(int), 0.2).astype(float)
        held = batches.Batches(3000, (0, 0, 0, 1), np.stack([counts, counts], axis=1).reshape(64, 2, 1, 1)
                               .repeat(2, axis=3) / 2, sizes, sizes)
        fit = batches.jackknife(held, lambda s: s.counts.sum(axis=(1, 2)) / s.molnum)
        n = sizes.sum()
        binomial = math.sqrt(0.2 * 0.8 / n)
        self.assertAlmostEqual(fit.value[0], counts.sum() / n)
        self.assertLess(abs(fit.se[0] / binomial - 1), 3 * 0.18)
        self.assertEqual(fit.difference(0, 1), (0.0, 0.0))


class TestSmoothSurface(unittest.TestCase):
    def test_smooth_uniformity_recovers_the_surface_and_scatters_less_than_the_cells(self):
        # A quadratic flux over 20 x 20 cells of 100 counts with a spread of
        # 1.3 %, near the noise: over 300 Poisson maps the square of the smooth
        # uniformity averages the surface's own (the noise it keeps is taken
        # out without bias, before the root), and it scatters less than 0.6
        # times as much as the cells' uniformity (0.47 measured).
        rows = columns = 20
        y, x = np.meshgrid(np.linspace(-1, 1, rows), np.linspace(-1, 1, columns), indexing="ij")
        mu = (100 * (1 + 0.3 * (0.06 * x - 0.05 * x * x - 0.04 * y * y))).ravel()
        truth = mu.std(ddof=1) / mu.mean()
        rng = np.random.default_rng(11)
        maps = rng.poisson(mu, size=(300, mu.size)).astype(float)
        tr = 1e7
        squares = np.array([smooth.smooth_uniformity(m, m, tr, rows, columns, 2) for m in maps]) ** 2
        cell_values = batches.cell_uniformity(maps, maps, tr)
        self.assertLess(abs(np.mean(squares) - truth ** 2), 3 * np.std(squares) / math.sqrt(300))
        self.assertLess(np.std(np.sqrt(squares)), 0.6 * np.std(cell_values))
        self.assertEqual(smooth.choose_degree(mu, mu, rows, columns), 2)  # the noise-free quadratic


class TestVerdicts(unittest.TestCase):
    def test_each_verdict_at_its_bounds(self):
        row = lambda n, v: {"placement": n, "smooth_uniformity": v}  # noqa: E731
        tolerance = decisions.Tolerance(0.005, True, False)
        # difference (a - b, lower is better), error: the verdict
        cases = [(-0.010, 0.002, "better"), (-0.001, 0.001, "equivalent"),
                 (-0.002, 0.003, "not resolved"), (0.0, 0.0001, "equivalent")]
        for d, e, verdict in cases:
            pair = decisions.Pair(row(1, 0.02 + d), row(2, 0.02), "smooth_uniformity", d, e, True)
            decisions.judge(pair, 1e6, False, tolerance, 0.95)
            self.assertEqual(pair.verdict, verdict, (d, e, pair.words))
        # Not resolved: the molecules that settle it, never past one run.
        pair = decisions.judge(decisions.Pair(row(1, 0.018), row(2, 0.02), "smooth_uniformity", -0.002, 0.003,
                                              True), 1e6, False, tolerance, 0.95)
        z = 1.6448536
        # Told apart at (z E / D)^2 TR, equivalent within 0.005 at (z E / (T - |D|))^2 TR: the sooner.
        settled = min((z * 0.003 / 0.002) ** 2, (z * 0.003 / 0.003) ** 2)
        self.assertAlmostEqual(pair.more, 1e6 * settled - 1e6, delta=1e3)
        far = decisions.judge(decisions.Pair(row(1, 0.02), row(2, 0.02), "smooth_uniformity", -1e-7, 0.02,
                                             True), 1e6, False, decisions.Tolerance(1e-4, True, False), 0.95)
        self.assertIn("more than one run adds", far.words)
        self.assertIn("tolerance of about", far.words)

    def test_report_writes_every_pair_with_its_verdict(self):
        with tempfile.TemporaryDirectory() as d:
            out = simulation.run_tubeflow(d, simulation.parameter_text(
                20000, [(0, 0, 3), (0, 5, 3), (0, 0, 6)]), options=["--threads", "2", "--centre", "2"])
            done = subprocess.run([REPORT, out, "--centre", "2", "--pairs", "all", "--tolerance", "1%"],
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("from the molecules the placements share", done.stdout)
            self.assertIn("Tolerance 0.01 (--tolerance)", done.stdout)
            with open(os.path.join(out, report.PAIRS_CSV)) as f:
                pairs = list(csv.DictReader(f))
            self.assertEqual(len(pairs), 3)
            self.assertEqual(list(pairs[0]), list(decisions.PAIR_COLUMNS))
            for p in pairs:
                self.assertIn(p["verdict"], ("better", "equivalent", "not resolved"))
                self.assertEqual(p["shared_molecules"], "1")
                self.assertGreater(float(p["difference_se"]), 0)
            # The cells' uniformity over cells of 0.1 radii of two placements
            # that shape the flux alike: noise, which a coarser map resolves.
            fine = simulation.run_tubeflow(os.path.join(d, "fine"), simulation.parameter_text(
                100000, [(8.438, 26.25, 6.125), (10, 25, 6)], TubeLength=10, ExitAngle=20, MapCells=80,
                MapSize=8), options=["--threads", "2", "--centre", "2"])
            coarse = subprocess.run([REPORT, fine, "--centre", "2", "--rank", "uniformity"], capture_output=True,
                                    text=True, timeout=120)
            self.assertEqual(coarse.returncode, 0, coarse.stderr)
            self.assertIn("A map of half the cells per side (MapCells 40, cells of 0.2 radii) would settle",
                          coarse.stdout)
            # Over another region than the batches': independent errors, and why.
            other = subprocess.run([REPORT, out, "--centre", "3"], capture_output=True, text=True, timeout=120)
            self.assertIn("another region", other.stdout)


if __name__ == "__main__":
    unittest.main()
