#!/usr/bin/python3
"""Tests of the study launchers of tubeflow-sweep: a sweep whose runs go
under mpirun, straight and interrupted and resumed, gives the local sweep's
files. The tests under mpirun are skipped with a message where tubeflow is
built without MPI."""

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
MPIEXEC = os.environ.get("TUBEFLOW_MPIEXEC", "")

# Two tube lengths with two placements each; long enough for an interruption
# to land while the runs go, short enough for seconds in all.
PLACEMENTS = [(0, 0, 3), (20, 10, 4)]
SWEPT = ["--set", "TubeLength=1,6"]


def sweep(base, out, *options):
    return [SWEEP, "--from", base, *SWEPT, "--out", out, "--tubeflow", simulation.TUBEFLOW,
            *options]


def mpirun_options():
    # Two ranks must start on a machine of any size.
    return ["--launcher", "mpirun", "--ranks", "2", "--threads", "1",
            "--mpirun-option=--oversubscribe"]


class TestLauncherOptions(unittest.TestCase):
    def test_options_of_another_launcher_are_refused_in_one_line(self):
        cases = [
            (["--ranks", "2"], "--ranks is an option of --launcher mpirun or slurm"),
            (["--launcher", "mpirun", "--partition", "p"], "--partition is an option of --launcher slurm"),
            (["--sbatch-option=--qos=x"], "--sbatch-option is an option of --launcher slurm"),
            (["--launcher", "slurm", "--mpirun-option=-v"], "--mpirun-option is an option of --launcher mpirun"),
            (["--launcher", "mpirun", "--reference"], "--reference runs one process"),
            (["--launcher", "mpirun", "--cores", "share"], "--cores shares this machine's cores"),
            (["--launcher", "mpirun", "--ranks", "0"], "not a whole number from 1"),
        ]
        with tempfile.TemporaryDirectory() as d:
            for options, words in cases:
                with self.subTest(options=options):
                    out = os.path.join(d, "never")
                    done = subprocess.run(sweep(os.path.join(d, "base.txt"), out, *options),
                                          capture_output=True, text=True, timeout=30)
                    self.assertEqual(done.returncode, 2)
                    self.assertIn(words, done.stderr)
                    self.assertFalse(os.path.exists(out))


@unittest.skipUnless(MPIEXEC, "tubeflow is built without MPI: no sweep under mpirun")
class TestMpirun(unittest.TestCase):
    def test_sweep_under_mpirun_interrupted_and_resumed_gives_the_local_files(self):
        simulation.require_tubeflow()
        with tempfile.TemporaryDirectory() as d:
            base = os.path.join(d, "base.txt")
            with open(base, "w") as f:
                f.write(simulation.parameter_text(4000000, PLACEMENTS))
            local = subprocess.run(sweep(base, os.path.join(d, "local"), "--threads", "2"),
                                   capture_output=True, text=True, timeout=120)
            self.assertEqual(local.returncode, 0, local.stderr)

            # SIGINT while the second run goes (mpirun passes it on to the
            # ranks as SIGTERM a second later): they keep their molecules,
            # mpirun exits 1, which is no failure here, and the same command
            # finishes the sweep.
            out = os.path.join(d, "stopped")
            command = sweep(base, out, *mpirun_options())
            second = os.path.join(out, "TubeLength=6", "Progress.txt")
            process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True)
            deadline = time.monotonic() + 60
            while not os.path.exists(second):
                self.assertLess(time.monotonic(), deadline, "the second run did not start")
                time.sleep(0.02)
            time.sleep(0.2)
            process.send_signal(signal.SIGINT)
            _, err = process.communicate(timeout=60)
            self.assertEqual(process.returncode, 130, err)
            self.assertIn("interrupted; 1 running run(s) stopped", err)
            resumed = subprocess.run(command, capture_output=True, text=True, timeout=120)
            self.assertEqual(resumed.returncode, 0, resumed.stderr)
            with open(os.path.join(out, "TubeLength=6", "sweep-segments.txt")) as f:
                self.assertEqual(len(f.read().split("\n")[:-1]), 2)
            with open(os.path.join(out, "TubeLength=1", "sweep-segments.txt")) as f:
                self.assertTrue(f.read().startswith("segment 1: 2 ranks of --threads 1,"))
            with open(os.path.join(out, "TubeLength=1", "Progress.txt")) as f:
                self.assertIn("each of the 2 MPI ranks", f.read())

            want = simulation.result_texts(os.path.join(d, "local"))
            self.assertEqual(len(want), 2 * 14)
            self.assertEqual(simulation.result_texts(out), want)
            with open(os.path.join(out, "summary.csv")) as f, \
                    open(os.path.join(d, "local", "summary.csv")) as g:
                self.assertEqual(f.read(), g.read())


if __name__ == "__main__":
    unittest.main()
