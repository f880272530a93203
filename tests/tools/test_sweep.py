#!/usr/bin/python3
"""Tests of tools/tubeflow-sweep: a sweep of two values run end to end,
interrupted with SIGINT while its runs go, and resumed by the same command."""

import contextlib
import csv
import fcntl
import io
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simulation  # noqa: E402

SWEEP = os.path.join(simulation.TOOLS, "tubeflow-sweep")
from tubeflow import report, sweep  # noqa: E402
from tubeflow import open_run as tubeflow_run  # noqa: E402

TARGET = 1500000  # on one thread a run: long enough to be interrupted, short enough to finish soon after


def transmitted(run_dir):
    with open(os.path.join(run_dir, "Statistics_export_Config1.txt")) as f:
        return int(float(f.read().split("\n")[1].split(" ")[0]))


class TestSweep(unittest.TestCase):
    def test_runs_stop_at_the_target_error_over_the_region(self):
        # tubeflow --target-error with the sweep's region: each run ends long
        # before its TargetTransmitted, on the report's criterion.
        simulation.require_tubeflow()
        with tempfile.TemporaryDirectory() as d:
            base = os.path.join(d, "base.txt")
            with open(base, "w") as f:
                f.write(simulation.parameter_text(2000000, [(0, 0, 3)]))
            out = os.path.join(d, "sweep")
            done = subprocess.run([SWEEP, "--from", base, "--set", "TubeLength=2,4", "--out", out,
                                   "--threads", "1", "--centre", "2", "--target-error", "5%",
                                   "--tubeflow", simulation.TUBEFLOW],
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            for name in ("TubeLength=2", "TubeLength=4"):
                count = transmitted(os.path.join(out, name))
                self.assertGreater(count, 0)
                self.assertLess(count, 2000000)
                with open(os.path.join(out, name, "tubeflow.log")) as f:
                    self.assertIn("standard error of the uniformity", f.read())
            self.assertNotIn("before their target error", done.stdout)
            # A bound of 2000 transmitted molecules ends both runs first: the
            # sweep says so, run by run.
            with open(base, "w") as f:
                f.write(simulation.parameter_text(2000, [(0, 0, 3)]))
            bound = subprocess.run([SWEEP, "--from", base, "--set", "TubeLength=2,4", "--out",
                                    os.path.join(d, "bound"), "--threads", "1", "--centre", "2",
                                    "--target-error", "0.1%", "--tubeflow", simulation.TUBEFLOW],
                                   capture_output=True, text=True, timeout=120)
            self.assertEqual(bound.returncode, 0, bound.stderr)
            self.assertIn("TargetTransmitted ended these runs before their target error", bound.stdout)
            for name in ("TubeLength=2", "TubeLength=4"):
                self.assertIn(f"{name}: TargetTransmitted ended the run after 2000 transmitted molecules, "
                              "before the target error", bound.stdout)

    def test_sweep_is_interrupted_resumed_and_summarised(self):
        simulation.require_tubeflow()
        with tempfile.TemporaryDirectory() as d:
            base = os.path.join(d, "base.txt")
            with open(base, "w") as f:
                f.write(simulation.parameter_text(TARGET, [(0, 0, 3), (30, 0, 4)],
                                                  TubeLength=10))
            out = os.path.join(d, "sweep")
            command = [SWEEP, "--from", base, "--set", "ExitAngle=0,30", "--out", out,
                       "--jobs", "2", "--threads", "1", "--centre", "2",
                       "--tubeflow", simulation.TUBEFLOW]
            names = ["ExitAngle=0", "ExitAngle=30"]
            runs = [os.path.join(out, name) for name in names]

            # Interrupt once both runs have started (tubeflow opens its progress
            # file first thing).
            sweep = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
            deadline = time.monotonic() + 60
            while not all(os.path.exists(os.path.join(r, "Progress.txt")) for r in runs):
                self.assertLess(time.monotonic(), deadline, "the runs did not start")
                time.sleep(0.02)
            time.sleep(0.2)
            sweep.send_signal(signal.SIGINT)
            _, err = sweep.communicate(timeout=60)
            self.assertEqual(sweep.returncode, 130, err)
            self.assertIn("interrupted; 2 running run(s) stopped", err)
            done = [transmitted(r) for r in runs]
            for count in done:
                self.assertGreater(count, 0)
                self.assertLess(count, TARGET)

            result = subprocess.run(command, capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            for run, count in zip(runs, done):
                self.assertEqual(transmitted(run), TARGET)
                with open(os.path.join(run, "sweep-segments.txt")) as f:
                    segments = f.read().split("\n")[:-1]
                self.assertEqual(len(segments), 2)
                self.assertIn(f"--threads 1, from {count} to {TARGET} transmitted,", segments[1])
                # The parallel mode continues at the next molecule of
                # Molecules.txt, with the same seeds and without a repeat.
                self.assertEqual(segments[0].split("seeds")[1], segments[1].split("seeds")[1])
                with open(os.path.join(run, "tubeflow.log")) as f:
                    log = f.read()
                self.assertIn("is continued", log)
                self.assertNotIn("Seed0 to Seed3 are those of the earlier run", log)
                with open(os.path.join(run, "Molecules.txt")) as f:
                    next_molecule = int(f.read().split("Next molecule: ")[1])
                with open(os.path.join(run, "Statistics_export_Config1.txt")) as f:
                    self.assertEqual(next_molecule, int(float(f.read().split("\n")[1].split(" ")[6])))

            with open(os.path.join(out, "summary.csv")) as f:
                rows = list(csv.DictReader(f))
            self.assertEqual([(r["ExitAngle"], r["placement"]) for r in rows],
                             [("0", "1"), ("0", "2"), ("30", "1"), ("30", "2")])
            for row in rows:
                run_dir = os.path.join(out, row["run"])
                want = report.read_run(run_dir, centre=2.0)["rows"][int(row["placement"]) - 1]
                self.assertEqual(int(row["transmitted"]), TARGET)
                for name in ("mean_flux", "mean_flux_se", "uniformity", "LOS"):
                    self.assertAlmostEqual(float(row[name]), want[name],
                                           delta=1e-7 * abs(want[name]))
            with open(os.path.join(out, "summary.png"), "rb") as f:
                self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")

            # Given again, the finished sweep runs nothing.
            result = subprocess.run(command, capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            for run in runs:
                with open(os.path.join(run, "sweep-segments.txt")) as f:
                    self.assertEqual(len(f.read().split("\n")[:-1]), 2)

            # The same directory with another value of an unswept parameter
            # is refused before anything runs.
            with open(base, "w") as f:
                f.write(simulation.parameter_text(TARGET, [(0, 0, 3), (30, 0, 4)],
                                                  TubeLength=10, MapSize=12))
            result = subprocess.run(command, capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 1)
            self.assertIn("ExitAngle=0/SimulationParameters/parameters.txt: MapSize is 10, "
                          "this sweep gives it 12", result.stderr)

    def test_reference_mode_run_is_continued_in_the_parallel_mode(self):
        # The reference mode would start its streams from the same seeds again
        # and repeat its molecules; the parallel mode's own streams do not.
        simulation.require_tubeflow()
        with tempfile.TemporaryDirectory() as d:
            base = os.path.join(d, "base.txt")
            out = os.path.join(d, "sweep")
            run = os.path.join(out, "TubeLength=3")
            for target in (2000, 5000):
                with open(base, "w") as f:
                    f.write(simulation.parameter_text(target, [(0, 0, 3)]))
                result = subprocess.run([SWEEP, "--from", base, "--set", "TubeLength=3",
                                         "--out", out, "--reference",
                                         "--tubeflow", simulation.TUBEFLOW],
                                        capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(transmitted(run), target)
            with open(os.path.join(run, "sweep-segments.txt")) as f:
                first, second = f.read().split("\n")[:-1]
            self.assertIn("reference mode, from 0 to 2000 transmitted,", first)
            self.assertIn("--threads 1, from 2000 to 5000 transmitted,", second)
            self.assertEqual(first.split("seeds")[1], second.split("seeds")[1])
            with open(os.path.join(run, "tubeflow.log")) as f:
                self.assertIn("this run starts at molecule 0", f.read())

    def test_a_second_sweep_of_one_directory_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            base = os.path.join(d, "base.txt")
            with open(base, "w") as f:
                f.write(simulation.parameter_text(10, [(0, 0, 3)]))
            out = os.path.join(d, "sweep")
            os.mkdir(out)
            # The lock as a running sweep holds it.
            with open(os.path.join(out, "tubeflow.lock"), "w") as lock:
                lock.write("4321\n")
                lock.flush()
                fcntl.flock(lock, fcntl.LOCK_EX)
                result = subprocess.run([SWEEP, "--from", base, "--set", "TubeLength=3", "--out", out],
                                        capture_output=True, text=True, timeout=60)
            self.assertEqual(result.returncode, 1)
            self.assertIn("another sweep (process 4321) is running in", result.stderr)
            self.assertEqual(os.listdir(out), ["tubeflow.lock"])

    def test_sets_of_copies_of_both_kinds_are_summarised_as_the_engine_counts_them(self):
        # Copies made at the exit (a straight exit) and copies that walk (a
        # face cut at 20 degrees, where TR is a sum of copy weights): the
        # sweep's transmitted is TR in full, and its transmission error, as
        # that of tubeflow-report and of the Python interface, the one
        # Statistics_Tube.txt prints (from TR2 where the copies walk).
        simulation.require_tubeflow()
        with tempfile.TemporaryDirectory() as d:
            base = os.path.join(d, "base.txt")
            with open(base, "w") as f:
                f.write(simulation.parameter_text(3000, [(0, 0, 3)], TubeLength=4))
            out = os.path.join(d, "sweep")
            done = subprocess.run([SWEEP, "--from", base, "--set", "ExitAngle=0,20", "--out", out,
                                   "--threads", "2", "--copies", "16", "--tubeflow", simulation.TUBEFLOW],
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(out, "summary.csv")) as f:
                rows = {row["run"]: row for row in csv.DictReader(f)}
            for name, walking in (("ExitAngle=0", False), ("ExitAngle=20", True)):
                with self.subTest(name):
                    run_dir = os.path.join(out, name)
                    with open(os.path.join(run_dir, "Statistics_export_Config1.txt")) as f:
                        tr = f.read().split("\n")[1].split(" ")[0]
                    with open(os.path.join(run_dir, "Statistics_Tube.txt")) as f:
                        line = next(l for l in f if l.startswith("Transmission Coefficient = "))
                    printed = float(line.split(" ste ")[1].split()[0])
                    self.assertEqual("." in tr, walking)
                    self.assertEqual(rows[name]["transmitted"], tr)
                    own = tubeflow_run(run_dir).transmission[1]
                    for se in (float(rows[name]["transmission_se"]), own):
                        self.assertAlmostEqual(se, printed, delta=1e-5 * printed)


class TestSummaryFigure(unittest.TestCase):
    def test_every_axis_has_its_unit_and_every_panel_a_legend(self):
        # TubeLength 4, 6, 8 times a grid of two distances at two angles: one
        # run of 4 placements per length.
        rows = []
        for length in ("4", "6", "8"):
            for k, (angle, distance) in enumerate(((0, 3), (0, 5), (10, 3), (10, 5)), start=1):
                rows.append({"TubeLength": length, "run": f"TubeLength={length}", "placement": k,
                             "PlacementAngle": float(angle), "TiltAngle": 0.0,
                             "Distance": float(distance), "transmission": 0.3 - 0.01 * int(length),
                             "transmission_se": 0.001, "uniformity": 0.1 + 0.01 * k,
                             "uniformity_se": 0.01, "mean_flux": 0.05 / distance,
                             "mean_flux_se": 0.0004})
        grid = [["0", "0", "3"], ["0", "0", "5"], ["10", "0", "3"], ["10", "0", "5"]]
        args = type("Args", (), {"placement_grid": grid})
        words = sweep.sweep_words([("TubeLength", ["4", "6", "8"])], args, rows)
        self.assertEqual(words, "sweep of TubeLength (3 values) × a grid of 4 placements: "
                                "12 placements in 3 runs")
        fig = sweep.summary_figure(rows, ["TubeLength"], ["PlacementAngle", "Distance"], words)
        left, flux = [ax for ax in fig.axes if ax.get_xlabel()]
        self.assertEqual((left.get_xlabel(), flux.get_xlabel()),
                         ("TubeLength (tube radii)", "PlacementAngle (degrees)"))
        for ax in (left, flux):
            self.assertIn("(no unit)", ax.get_ylabel())
            self.assertIsNotNone(ax.get_legend())
        self.assertEqual(len(flux.get_legend().get_texts()), 6)  # 2 distances x 3 lengths
        self.assertIn("Distance 3 radii, TubeLength 4 radii", [t.get_text() for t in flux.get_legend().get_texts()])
        table = [ax for ax in fig.axes if ax.tables][0].tables[0]
        cells = table.get_celld()
        self.assertEqual(max(r for r, _ in cells) + 1, 1 + 3)  # a header and one row a length
        self.assertEqual(cells[(1, 0)].get_text().get_text(), "4")
        self.assertEqual(cells[(1, 2)].get_text().get_text(), "0° / 0° / 3")


class TestProgress(unittest.TestCase):
    def test_the_bar_never_goes_back_when_runs_go_on_to_the_other_groups_count(self):
        # Two groups of a grid with a target error: A stopped at 30, B at 80
        # of the bound 100; A then goes on to 80. The bar counted both as
        # complete (200), and adds the 50 that A still needs.
        class FakeRun:
            def __init__(self, name, done):
                self.name, self.target, self.status, self.done = name, 100, 0, done
                self.combination = []

            def transmitted(self):
                return float(self.done), True

            def transmitted_so_far(self):
                return float(self.done)

        a, b = FakeRun("placements=1-16", 30), FakeRun("placements=17-31", 80)
        with contextlib.redirect_stderr(io.StringIO()):
            progress = sweep.Progress([a, b])
            progress.refresh([a, b])
            shown = [progress.bar.n]
            self.assertEqual(sweep.runs_behind([a, b]), [a])
            progress.extend([a, b], [a])
            for done in (30, 55, 80):
                a.done = done
                progress.refresh([a, b])
                shown.append(progress.bar.n)
            total, description = progress.bar.total, progress.bar.desc
            progress.close()
        self.assertEqual(shown, [200, 200, 225, 250])
        self.assertEqual(total, 250)
        self.assertIn("1 run going on to the count of the grid's other groups", description)


class TestPlacementGrid(unittest.TestCase):
    def test_grid_text(self):
        cases = [  # (arguments, placements as (angle, tilt, distance) or the refusal's words)
            (["ANGLE=0:30:10", "TILT=0:10:10", "DISTANCE=5,8"],
             [(a, t, d) for a in ("0", "10", "20", "30") for t in ("0", "10") for d in ("5", "8")]),
            (["DISTANCE=4"], [("0", "0", "4")]),
            (["DISTANCE=0.1:0.3:0.1"], [("0", "0", "0.1"), ("0", "0", "0.2"), ("0", "0", "0.3")]),
            (["TILT=-10:5:7", "DISTANCE=3"], [("0", "-10", "3"), ("0", "-3", "3"), ("0", "4", "3")]),
            (["ANGLE=0:30:0", "DISTANCE=5"], "--placement-grid ANGLE=0:30:0: START:STOP:STEP needs a STEP above 0"),
            (["ANGLE=30:0:5", "DISTANCE=5"], "STOP not below START"),
            (["ANGLE=0:30", "DISTANCE=5"], "--placement-grid ANGLE=0:30: not START:STOP:STEP or a list"),
            (["DISTANCE=5,x"], "--placement-grid DISTANCE=5,x: not START:STOP:STEP or a list"),
            (["DISTANCE=5,,8"], "not START:STOP:STEP or a list"),
            (["DISTANCE=inf"], "not START:STOP:STEP or a list"),
            (["DISTANCE=5,5.0"], "--placement-grid DISTANCE=5,5.0: a value given twice"),
            (["SPIN=1", "DISTANCE=5"], "--placement-grid SPIN=1: not ANGLE=..., TILT=... or DISTANCE=..."),
            (["DISTANCE=5", "DISTANCE=6"], "--placement-grid DISTANCE=6: DISTANCE given twice"),
            (["ANGLE=0,10"], "give DISTANCE=... too"),
            (["ANGLE=0:100:1", "TILT=0:100:1", "DISTANCE=5"], "10201 placements; at most 3000"),
        ]
        for items, want in cases:
            with self.subTest(items=items):
                if isinstance(want, str):
                    with self.assertRaises(sweep.GridError) as caught:
                        sweep.placement_grid(items)
                    self.assertIn(want, str(caught.exception))
                else:
                    self.assertEqual([tuple(p) for p in sweep.placement_grid(items)], want)
        # Over 30, as even as can be, every placement once and in order.
        for count, sizes in ((30, [30]), (31, [16, 15]), (61, [21, 20, 20])):
            groups = sweep.placement_groups(list(range(count)))
            self.assertEqual([len(g) for _, g in groups], sizes)
            self.assertEqual([first for first, _ in groups],
                             [1 + sum(sizes[:k]) for k in range(len(sizes))])
            self.assertEqual(sum((g for _, g in groups), []), list(range(count)))

    def test_bad_grid_is_refused_in_one_line_with_status_2(self):
        result = subprocess.run([SWEEP, "--placement-grid", "ANGLE=0:30:-5", "DISTANCE=5"],
                                capture_output=True, text=True, timeout=60)
        self.assertEqual(result.returncode, 2)
        self.assertEqual(result.stderr, "tubeflow-sweep: --placement-grid ANGLE=0:30:-5: "
                                        "START:STOP:STEP needs a STEP above 0 and STOP not "
                                        "below START\n")

    def test_grid_of_31_placements_split_over_two_runs_sees_the_same_molecules(self):
        # The target error stops the run of placements 17-31 at 17000
        # transmitted molecules, 1000 before that of 1-16, and the sweep
        # continues it to 18000. Then the placements of both runs have
        # received the same molecules: the rows of the last placement of the
        # first run and the first of the second equal those of one run of
        # these two placements alone with the same seeds, but for DB, whose
        # desorption trials draw from each molecule's streams after those of
        # the placements before it.
        simulation.require_tubeflow()
        with tempfile.TemporaryDirectory() as d:
            base = os.path.join(d, "base.txt")
            with open(base, "w") as f:
                f.write(simulation.parameter_text(100000, [(0, 0, 3)]))
            out = os.path.join(d, "sweep")
            done = subprocess.run([SWEEP, "--from", base, "--placement-grid", "ANGLE=0:30:1",
                                   "DISTANCE=3", "--out", out, "--centre", "2",
                                   "--target-error", "3%", "--tubeflow", simulation.TUBEFLOW],
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn("31 placements, most uniform first (the first 10; all in summary.csv)",
                          done.stdout)
            with open(os.path.join(out, "placements=17-31", "sweep-segments.txt")) as f:
                self.assertIn("from 17000 to 18000 transmitted", f.read())
            # The verdicts end the output; the two runs hold the same molecules
            # (their batches alike), so no pair takes independent errors.
            self.assertIn("Verdicts on the placements ranked next to each other", done.stdout)
            self.assertNotIn("errors as if independent", done.stdout)
            self.assertTrue(done.stdout.rstrip().split("\n")[-1].endswith("."), done.stdout[-300:])
            with open(os.path.join(out, "summary.csv")) as f:
                rows = list(csv.DictReader(f))
            self.assertEqual([(r["run"], r["placement"], r["PlacementAngle"], r["transmitted"])
                              for r in rows],
                             [(f"placements={'1-16' if k < 16 else '17-31'}",
                               str(k + 1 if k < 16 else k - 15), str(k), "18000") for k in range(31)])
            alone = simulation.run_tubeflow(os.path.join(d, "alone"), simulation.parameter_text(
                18000, [(15, 0, 3), (16, 0, 3)]), options=["--threads", "2", "--centre", "2"])
            # With the region, so that its errors come from batches as the sweep's do.
            alone_rows = report.read_run(alone, centre=2.0)["rows"]
            for row, want in zip(rows[15:17], alone_rows):
                for name in report.COLUMN_NAMES:
                    if name not in ("placement", "DB", "DB_se"):
                        self.assertEqual(row[name], report.cell_text(name, want[name]), name)

    def test_a_grid_of_walking_copies_keeps_the_region_second_moment_in_every_group(self):
        # As above with copies that walk (a face cut at 20 degrees): the run
        # of placements 17-31, which the target error stopped first, is taken
        # on to the count of the other over the same region with an error it
        # does not reach, so that its set keeps R2, the second moment of the
        # region, as the other does (before, that run went on without the
        # region and its set dropped R2: the errors of its mean flux were
        # the upper bound, 3.5 times the exact ones of the other group's).
        simulation.require_tubeflow()
        with tempfile.TemporaryDirectory() as d:
            base = os.path.join(d, "base.txt")
            with open(base, "w") as f:
                f.write(simulation.parameter_text(100000, [(0, 0, 3)], ExitAngle=20))
            out = os.path.join(d, "sweep")
            done = subprocess.run([SWEEP, "--from", base, "--placement-grid", "ANGLE=0:30:1",
                                   "DISTANCE=3", "--out", out, "--centre", "2", "--target-error", "3%",
                                   "--copies", "16", "--tubeflow", simulation.TUBEFLOW],
                                  capture_output=True, text=True, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(os.path.join(out, "placements=17-31", "sweep-segments.txt")) as f:
                self.assertEqual(len(f.read().split("\n")[:-1]), 2)  # stopped first, then taken on
            for group in ("placements=1-16", "placements=17-31"):
                with open(os.path.join(out, group, "Squares_Config1.txt")) as f:
                    self.assertEqual(len(f.read().split("\n")[1].split(" ")), 9, group)  # ... R2 and its cells
            with open(os.path.join(out, "summary.csv")) as f:
                rows = list(csv.DictReader(f))
            self.assertEqual(len({r["transmitted"] for r in rows}), 1)
            target = int(float(rows[0]["transmitted"]))
            alone = simulation.run_tubeflow(
                os.path.join(d, "alone"), simulation.parameter_text(target, [(15, 0, 3), (16, 0, 3)], ExitAngle=20),
                options=["--threads", "2", "--copies", "16", "--target-error", sweep.UNREACHED_ERROR,
                         "--centre", "2"])
            # With the region, so that its errors come from batches as the sweep's do.
            alone_rows = report.read_run(alone, centre=2.0)["rows"]
            for row, want in zip(rows[15:17], alone_rows):
                for name in report.COLUMN_NAMES:
                    if name not in ("placement", "DB", "DB_se"):
                        self.assertEqual(row[name], report.cell_text(name, want[name]), name)

    def test_both_ways_of_sharing_the_cores_give_the_same_files(self):
        # Two runs of unequal length on three cores: shared, the short run
        # ends first and the long one is stopped and continued on all three
        # (a restart, whatever its time to go); queued, each runs on all
        # three in turn.
        simulation.require_tubeflow()
        with tempfile.TemporaryDirectory() as d:
            base = os.path.join(d, "base.txt")
            with open(base, "w") as f:
                f.write(simulation.parameter_text(300000, [(0, 0, 3), (20, 10, 4)]))
            saved = sweep.cores, sweep.RESTART_WORTH
            sweep.cores, sweep.RESTART_WORTH = (lambda: 3), 0.0
            try:
                for policy in ("share", "queue"):
                    with contextlib.redirect_stdout(io.StringIO()), \
                            contextlib.redirect_stderr(io.StringIO()):
                        status = sweep.main([SWEEP, "--from", base, "--set", "TubeLength=1,8",
                                            "--placement-grid", "TILT=0,20", "DISTANCE=3",
                                            "--out", os.path.join(d, policy), "--cores", policy,
                                            "--tubeflow", simulation.TUBEFLOW])
                    self.assertEqual(status, 0)
            finally:
                sweep.cores, sweep.RESTART_WORTH = saved
            long_run = "TubeLength=8_placements=1-2"
            with open(os.path.join(d, "share", long_run, "sweep-segments.txt")) as f:
                segments = f.read().split("\n")[:-1]
            self.assertEqual(segments[0].split(",")[0], "segment 1: --threads 1")
            self.assertGreater(len(segments), 1, "the long run was not given the freed cores")
            self.assertIn("--threads 3,", segments[-1])
            with open(os.path.join(d, "queue", long_run, "sweep-segments.txt")) as f:
                self.assertEqual(f.read().split(",")[0], "segment 1: --threads 3")
            shared, queued = (simulation.result_texts(os.path.join(d, p)) for p in ("share", "queue"))
            self.assertEqual(len(shared), 2 * 14)
            self.assertEqual(shared, queued)


if __name__ == "__main__":
    unittest.main()
