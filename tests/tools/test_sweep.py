#!/usr/bin/python3
"""Tests of tools/tubeflow-sweep: a sweep of two values run end to end,
interrupted with SIGINT while its runs go, and resumed by the same command."""

import csv
import fcntl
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
from tubeflow import report  # noqa: E402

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
                self.assertIn(f"--threads 1, TargetTransmitted {TARGET - count},", segments[1])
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
            self.assertIn("reference mode, TargetTransmitted 2000,", first)
            self.assertIn("--threads 1, TargetTransmitted 3000,", second)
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


if __name__ == "__main__":
    unittest.main()
