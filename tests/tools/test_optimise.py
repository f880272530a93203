#!/usr/bin/python3
"""Tests of tools/tubeflow-optimise: the candidates of a round and how a
round narrows them, when the search stops, bounds in physical units, and
searches whose best placement is known (by symmetry, and by distance)."""

import csv
import math
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir, "plot"))
import fixtures  # noqa: E402
import simulation  # noqa: E402

import numpy as np  # noqa: E402
from tubeflow import optimise, plot, report, surface  # noqa: E402

OPTIMISE = os.path.join(simulation.TOOLS, "tubeflow-optimise")
UNITS = simulation.UNITS_EXAMPLE


def rows_of(uniformities, errors, fluxes=None):
    """Report rows of candidates along one range, in grid order."""
    fluxes = fluxes or [1.0] * len(uniformities)
    return [{"placement": k + 1, "PlacementAngle": 0.0, "TiltAngle": float(k), "Distance": 3.0,
             "uniformity": u, "uniformity_se": e, "mean_flux": f, "mean_flux_se": 0.01}
            for k, (u, e, f) in enumerate(zip(uniformities, errors, fluxes))]


def optimise_command(*options):
    return subprocess.run([OPTIMISE, *options, "--tubeflow", simulation.TUBEFLOW],
                          capture_output=True, text=True, timeout=240)


def csv_rows(file_name):
    with open(file_name) as f:
        return [{k: float(v) for k, v in row.items()} for row in csv.DictReader(f)]


class TestRounds(unittest.TestCase):
    def test_candidates_fill_the_free_ranges_and_narrowing_keeps_the_best(self):
        # (angle, tilt, distance) ranges -> candidates, points per free range
        cases = [
            (((0, 0), (-30, 30), (3, 3)), 29, 29),
            (((-10, 10), (-30, 30), (3, 3)), 25, 5),
            (((-10, 10), (-30, 30), (3, 6)), 27, 3),
            (((0, 0), (0, 0), (3, 3)), 1, 1),
        ]
        for box, count, per in cases:
            with self.subTest(box=box):
                axes = optimise.grid_axes(box)
                points = optimise.grid(axes)
                self.assertEqual(len(points), count)
                for axis, (low, high) in enumerate(box):
                    values = sorted({p[axis] for p in points})
                    self.assertEqual((values[0], values[-1]), (low, high))
                    self.assertEqual(len(values), per if high > low else 1)
        # box, best -> the next box: one step either side (a quarter of the
        # range on a grid of 3, which would not shrink otherwise), within the
        # limits, with the best again among the candidates.
        limits = [(-10, 10), (-30, 30), (3, 6)]
        narrowing = [
            ([(0, 0), (-28, 28), (3, 3)], (0, 2, 3), [(0, 0), (0, 4), (3, 3)]),
            ([(0, 0), (-30, 30), (3, 3)], (0, -30, 3), [(0, 0), (-30, -30 + 60 / 28), (3, 3)]),
            ([(-10, 10), (-30, 30), (3, 6)], (0, 30, 4.5),
             [(-5, 5), (15, 30), (3.75, 5.25)]),
        ]
        for box, best, expected in narrowing:
            with self.subTest(box=box, best=best):
                new = optimise.narrowed(optimise.grid_axes(box), best, limits)
                for (low, high), (el, eh) in zip(new, expected):
                    self.assertAlmostEqual(low, el)
                    self.assertAlmostEqual(high, eh)
                self.assertIn(best, [tuple(round(v, 9) for v in p)
                                     for p in optimise.grid(optimise.grid_axes(new))])

    def test_the_response_surface_places_a_known_optimum_with_honest_errors(self):
        # A quadratic over a 5 x 5 grid of (angle, tilt) with noise of 0.002,
        # independent or with a correlation of 0.8 between candidates (as
        # candidates that share molecules have): over 400 draws the fitted
        # optimum scatters about the true one (6, 3) as its printed error
        # says, and the covariance of shared molecules sharpens it.
        rng = np.random.default_rng(11)
        g = np.linspace(-1, 1, 5)
        points = np.array([(a, t) for a in g for t in g]) * [10, 20] + [5, 0]

        def truth(p):
            a, t = (p[:, 0] - 6) / 10, (p[:, 1] - 3) / 20
            return 0.05 + 0.02 * a * a + 0.03 * t * t + 0.01 * a * t

        medians = {}
        for rho in (0.0, 0.8):
            with self.subTest(correlation=rho):
                V = 0.002 ** 2 * ((1 - rho) * np.eye(len(points)) + rho)
                L = np.linalg.cholesky(V)
                found = [surface.optimum(surface.fit(points, truth(points) + L @ rng.standard_normal(len(points)), V))
                         for _ in range(400)]
                self.assertTrue(all(f is not None for f in found))
                xs = np.array([f["point"] for f in found])
                es = np.array([surface.errors(f) for f in found])
                scatter, printed = xs.std(axis=0, ddof=1), np.median(es, axis=0)
                np.testing.assert_allclose(xs.mean(axis=0), [6, 3], atol=3 * scatter.max() / 20)
                self.assertTrue(np.all((0.85 < scatter / printed) & (scatter / printed < 1.15)),
                                (scatter, printed))
                medians[rho] = printed
        self.assertTrue(np.all(medians[0.8] < 0.6 * medians[0.0]), medians)
        # A saddle has no optimum; too few candidates fix no quadratic.
        y = (points[:, 0] - 5) ** 2 - (points[:, 1]) ** 2
        self.assertIsNone(surface.optimum(surface.fit(points, y, np.eye(len(points)))))
        self.assertIsNone(surface.fit(points[:5], y[:5], np.eye(5)))

    def test_the_optimum_within_a_box_and_a_bound_scatters_as_its_error_says(self):
        # The same quadratic: its least value within the box, with errors from
        # draws of the coefficients, scatters over 40 sets of noise as they
        # say (within 3 standard errors of a scatter from 40 values); with a
        # least flux that rises linearly to 1.02 at angle 1, the optimum lies
        # on that bound, with the angle known as well as the flux there.
        rng = np.random.default_rng(12)
        g = np.linspace(-1, 1, 5)
        points = np.array([(a, t) for a in g for t in g]) * [10, 20] + [5, 0]
        truth = 0.05 + 0.02 * ((points[:, 0] - 6) / 10) ** 2 + 0.03 * ((points[:, 1] - 3) / 20) ** 2
        V = 0.002 ** 2 * np.eye(len(points))
        box = [(-5, 15), (-20, 20)]
        found = [surface.bounded_optimum(surface.fit(points, truth + 0.002 * rng.standard_normal(len(points)), V),
                                         box) for _ in range(40)]
        xs = np.array([f["point"] for f in found])
        ratio = xs.std(axis=0, ddof=1) / np.median([surface.errors(f) for f in found], axis=0)
        self.assertTrue(np.all((0.67 < ratio) & (ratio < 1.33)), ratio)
        flux = 1 - 0.05 * (points[:, 0] - 5) / 10
        bound = surface.fit(points, flux + 1e-4 * rng.standard_normal(len(points)), 1e-8 * np.eye(len(points)))
        fitted = surface.fit(points, truth + 0.002 * rng.standard_normal(len(points)), V)
        on_bound = surface.bounded_optimum(fitted, box, (bound, 1.02))
        self.assertAlmostEqual(on_bound["point"][0], 1.0, delta=3 * 1e-4 / 0.005 * 2)
        self.assertLess(surface.errors(on_bound)[0], 0.1)
        self.assertIsNone(surface.bounded_optimum(fitted, box, (bound, 2.0)))  # no point meets it

    def test_the_final_comparison_draws_the_bound(self):
        # A least mean flux is a vertical line at the bound on the flux axis
        # (physical units scale it as they scale the points), a largest
        # uniformity a horizontal one.
        with tempfile.TemporaryDirectory() as d:
            rng = np.random.default_rng(4)
            fixtures.write_run(d, [rng.poisson(30, (21, 21)), rng.poisson(60, (21, 21))], 5000)
            with open(os.path.join(d, "units.txt"), "w") as f:
                f.write(UNITS)
            for units_file in (None, os.path.join(d, "units.txt")):
                run = report.read_run(d, units_file=units_file)
                row = run["rows"][0]
                x = row["deposition_rate"] if units_file else row["mean_flux"]
                for bound, (xs, ys) in (({"mean_flux": row["mean_flux"]}, ([x, x], None)),
                                        ({"uniformity": 0.05}, (None, [0.05, 0.05]))):
                    with self.subTest(units=bool(units_file), bound=bound):
                        run["bound"] = bound
                        panel = plot.comparison_figure(plot.Run(d, units_file), run).axes[-1]
                        line = [ln for ln in panel.get_lines() if ln.get_label().startswith("bound: ")][0]
                        if xs:
                            np.testing.assert_allclose(line.get_xdata(), xs)
                        else:
                            np.testing.assert_allclose(line.get_ydata(), ys)

    def test_bad_bounds_are_refused_with_one_line(self):
        # options -> status, a text of the one line on standard error
        cases = [
            (["--min-deposition-rate", "0.5nmm/s", "--units", "u.txt"], 2,
             "argument --min-deposition-rate: '0.5nmm/s' is not a unit that can be read: "
             "'nmm' is not defined"),
            (["--min-deposition-rate", "0.5 nm", "--units", "u.txt"], 2,
             "is not a deposition rate (e.g. nm/s)"),
            (["--min-flux", "1e14/cm^2/s"], 2, "(1e+14 1/cm²/s) needs --units FILE"),
            (["--min-flux", "-1"], 2, "not a flux coefficient above 0"),
            (["--criterion", "flux", "--max-uniformity", "five"], 2, "not a uniformity above 0"),
            (["--min-deposition-rate", "0.5nm/s", "--units", "nodeposit.txt"], 1,
             "needs DepositMolarMass and DepositDensity"),
        ]
        with tempfile.TemporaryDirectory() as d:
            with open(os.path.join(d, "u.txt"), "w") as f:
                f.write(UNITS)
            with open(os.path.join(d, "nodeposit.txt"), "w") as f:
                f.write(UNITS.split("StickingCoefficient")[0])
            for options, status, says in cases:
                with self.subTest(options):
                    done = subprocess.run([OPTIMISE, "--from", "tube.txt", "--centre", "4",
                                           "--distance", "3", *options], cwd=d,
                                          capture_output=True, text=True, timeout=60)
                    self.assertEqual(done.returncode, status, done.stderr)
                    self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
                    self.assertIn(says, done.stderr)


class TestSearches(unittest.TestCase):
    def test_most_uniform_tilt_of_a_straight_tube_is_zero(self):
        # A straight tube at placement angle 0: tilting the substrate by +t or
        # -t gives mirror images, so the most uniform tilt is 0.
        simulation.require_tubeflow()
        with tempfile.TemporaryDirectory() as d:
            tube = os.path.join(d, "tube.txt")
            with open(tube, "w") as f:
                f.write(simulation.parameter_text(100000, [(0, 0, 3)]))
            done = optimise_command("--from", tube, "--centre", "4", "--tilt", "-30:30",
                                    "--distance", "3", "--threads", "2",
                                    "--out", os.path.join(d, "search"))
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("Best candidate: PlacementAngle 0, TiltAngle ", done.stdout)
            # The optimum of the fitted surface lies within 3 of its standard
            # errors of tilt 0, and the run at it agrees with the prediction.
            tilt = re.search(r"Optimum of the response surface .*: angle 0° \(fixed\), "
                             r"tilt (-?[\d.]+)° ± ([\d.]+)°, distance 3 radii", done.stdout)
            self.assertIsNotNone(tilt, done.stdout)
            self.assertLess(abs(float(tilt.group(1))), 3 * float(tilt.group(2)), done.stdout)
            self.assertIn(": they agree (", done.stdout)
            self.assertIn("Stopped: ", done.stdout)
            rows = csv_rows(done.stdout.strip().split("\n")[-1])
            u = "smooth_uniformity" if "smooth_uniformity" in rows[0] else "uniformity"  # the ranking's
            best = min(rows, key=lambda r: r[u])
            self.assertIn(f"TiltAngle {best['TiltAngle']:.4g},", done.stdout)
            self.assertLess(abs(best["TiltAngle"]), 5.0, done.stdout)
            # The candidate nearest the known best cannot be told from the best
            # found: within 2 standard errors of it.
            nearest = min(rows, key=lambda r: abs(r["TiltAngle"]))
            difference = nearest[u] - best[u]
            error = math.hypot(nearest[u + "_se"], best[u + "_se"])
            self.assertLessEqual(difference, 2 * error, done.stdout)
            # The same command again reads the finished rounds and adds no
            # molecule; after Ctrl-C it finishes the round with the molecules
            # an uninterrupted search has.
            again = optimise_command("--from", tube, "--centre", "4", "--tilt", "-30:30",
                                     "--distance", "3", "--threads", "2",
                                     "--out", os.path.join(d, "search"))
            self.assertEqual((again.returncode, again.stdout), (0, done.stdout), again.stderr)
            with open(os.path.join(d, "search", "round-1", "Runs.txt")) as f:
                self.assertEqual(len(f.read().strip().split("\n")), 2)  # a header, one run
            # Ctrl-C in a round: tubeflow writes its files, and the same
            # command finishes the round from its next molecule.
            longer = os.path.join(d, "longer.txt")
            with open(longer, "w") as f:
                f.write(simulation.parameter_text(500000, [(0, 0, 3)]))
            command = [OPTIMISE, "--from", longer, "--centre", "4", "--distance", "3",
                       "--threads", "1", "--out", os.path.join(d, "stopped"),
                       "--tubeflow", simulation.TUBEFLOW]
            stopped = subprocess.Popen(command, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, text=True)
            progress = os.path.join(d, "stopped", "round-1", "Progress.txt")
            for _ in range(600):  # until the round's run has begun
                if os.path.exists(progress):
                    break
                time.sleep(0.05)
            stopped.send_signal(signal.SIGINT)
            self.assertEqual(stopped.wait(timeout=120), 130)
            self.assertIn("stopped in round 1; the same command goes on", stopped.stderr.read())
            resumed = subprocess.run(command, capture_output=True, text=True, timeout=240)
            self.assertEqual(resumed.returncode, 0, resumed.stderr)
            with open(os.path.join(d, "stopped", "round-1", "Runs.txt")) as f:
                runs = [line.split("\t") for line in f.read().strip().split("\n")[1:]]
            self.assertEqual(len(runs), 2)  # the interrupted run and the one that finished it
            self.assertEqual(sum(int(run[10]) for run in runs), 500000)
            other = optimise_command("--from", tube, "--centre", "4", "--tilt", "-20:20",
                                     "--distance", "3", "--out", os.path.join(d, "search"))
            self.assertEqual(other.returncode, 1)
            self.assertIn("round-1 holds a round of another search", other.stderr)

    def test_a_flux_bound_moves_the_most_uniform_placement_closer(self):
        # The farther the substrate, the more uniform and the weaker its flux:
        # unbounded, the farthest distance wins; a least deposition rate
        # moves the choice to the farthest candidate that still meets it, the
        # same whether the bound is a rate in nm/s or the flux coefficient of
        # doc/units.md's conversion; a bound above every candidate is refused.
        simulation.require_tubeflow()
        with tempfile.TemporaryDirectory() as d:
            tube = os.path.join(d, "tube.txt")
            with open(tube, "w") as f:
                f.write(simulation.parameter_text(20000, [(0, 0, 3)]))
            units_file = os.path.join(d, "units.txt")
            with open(units_file, "w") as f:
                f.write(UNITS)

            def search(name, *bound):
                done = optimise_command("--from", tube, "--centre", "8", "--distance", "2:9",
                                        "--rounds", "1", "--threads", "2", "--units", units_file,
                                        "--out", os.path.join(d, name), *bound)
                chosen = re.search(r"\(placement (\d+) of ", done.stdout)
                best = (csv_rows(done.stdout.strip().split("\n")[-1])[int(chosen.group(1)) - 1]
                        if done.returncode == 0 else None)
                return done, best

            done, free = search("free")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertGreaterEqual(free["Distance"], 8.0, done.stdout)
            if free["Distance"] == 9.0:
                self.assertIn("Note: Distance 9 is an end of its range (2 to 9)", done.stdout)
            self.assertIn(" nm/s", done.stdout)  # the figures in physical units
            rows = sorted(csv_rows(os.path.join(d, "free", "round-1", "summary.csv")),
                          key=lambda r: r["Distance"])
            # A bound halfway between the rates of the 10th and 11th candidates.
            rate = (rows[9]["deposition_rate"] + rows[10]["deposition_rate"]) / 2
            coefficient = rate * rows[9]["mean_flux"] / rows[9]["deposition_rate"]
            feasible = [r for r in rows if r["deposition_rate"] >= rate]
            expected = min(feasible, key=lambda r: r.get("smooth_uniformity", r["uniformity"]))  # the ranking's
            for name, bound in (("rate", ["--min-deposition-rate", f"{rate:.9g}nm/s"]),
                                ("coefficient", ["--min-flux", f"{coefficient:.9g}"])):
                with self.subTest(name):
                    done, best = search(name, *bound)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(best["Distance"], expected["Distance"], done.stdout)
                    self.assertLessEqual(best["Distance"], 4.5)
            done, _ = search("too-high", "--min-deposition-rate", f"{rows[0]['deposition_rate'] * 2}nm/s")
            self.assertEqual(done.returncode, 1, done.stdout)
            self.assertIn("no candidate of round 1 meets the bound mean deposition rate at least",
                          done.stderr)
            self.assertIn(f"the highest mean deposition rate of its 29 candidates is "
                          f"{rows[0]['deposition_rate']:.4g}", done.stderr)

    def test_a_round_over_several_runs_gives_every_candidate_the_same_molecules(self):
        # 35 tilts split over two runs of the tube (-17..0 and 1..17) and 29
        # in one run: the tilts both rounds hold have the same criteria to
        # the last digit, with rotated copies passed on to every run; the
        # page shows the maps of the best four and every candidate's row.
        simulation.require_tubeflow()
        with tempfile.TemporaryDirectory() as d:
            tube = os.path.join(d, "tube.txt")
            with open(tube, "w") as f:
                f.write(simulation.parameter_text(10000, [(0, 0, 3)]))
            rounds = {}
            for name, tilt, candidates in (("split", "-17:17", "35"), ("one", "-14:14", "29")):
                done = optimise_command("--from", tube, "--centre", "4", "--tilt", tilt,
                                        "--distance", "3", "--rounds", "1", "--threads", "2",
                                        "--copies", "4", "--candidates", candidates, "--html",
                                        "--out", os.path.join(d, name))
                self.assertEqual(done.returncode, 0, done.stderr)
                rounds[name] = {r["TiltAngle"]: r for r in csv_rows(
                    os.path.join(d, name, "round-1", "summary.csv"))}
            split = os.path.join(d, "split", "round-1")
            self.assertEqual(sorted(n for n in os.listdir(split) if n.startswith("placements=")),
                             ["placements=1-18", "placements=19-35"])
            self.assertEqual(len(rounds["split"]), 35)
            for tilt, row in rounds["one"].items():
                for column in ("uniformity", "mean_flux", "region_fraction", "landed"):
                    self.assertEqual(rounds["split"][tilt][column], row[column], (tilt, column))
            self.assertTrue(any(not r["landed"].is_integer() for r in rounds["split"].values()))  # copies of weight 1/4
            with open(os.path.join(split, "report.html")) as f:
                page = f.read()
            self.assertEqual(page.count('alt="substrate_map_Config'), optimise.REPORT_MAPS)
            self.assertEqual(page.split('<table id="placements"')[1].split("</table>")[0]
                             .count("<tr"), 1 + 35)


if __name__ == "__main__":
    unittest.main()
