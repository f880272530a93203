#!/usr/bin/python3
"""Tests of the study launchers of tubeflow-sweep: a sweep whose runs go
under mpirun, or as the tasks of a job array of a one-node Slurm cluster
that the tests start themselves, gives the local sweep's files, also when it
is interrupted, a task is cancelled, or the submitting command is killed.
The tests under mpirun are skipped with a message where tubeflow is built
without MPI, those under Slurm where its daemons cannot be started here."""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simulation  # noqa: E402
import slurm_cluster  # noqa: E402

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
            # finishes the sweep. Its ranks share one core, so that the run
            # still goes a second after the SIGINT (on two cores of its own
            # it can end within that second).
            out = os.path.join(d, "stopped")
            command = sweep(base, out, *mpirun_options())
            second = os.path.join(out, "TubeLength=6", "Progress.txt")
            core = min(os.sched_getaffinity(0))
            process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                       text=True, preexec_fn=lambda: os.sched_setaffinity(0, {core}))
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


# Six runs (three tube lengths, two exit angles) of a few seconds each on one
# thread: long enough for a task to be cancelled or the submitter killed while
# they go.
SLURM_SWEPT = ["--set", "TubeLength=1,2,3", "--set", "ExitAngle=0,30"]
SLURM_TARGET = 1500000


def slurm_sweep(base, out, *options):
    return [SWEEP, "--from", base, *SLURM_SWEPT, "--out", out, "--tubeflow", simulation.TUBEFLOW,
            "--launcher", "slurm", "--threads", "1", *options]


def task_lines(out):
    with open(os.path.join(out, "slurm-jobs.txt")) as f:
        return [line.split() for line in f]


class TestSlurm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        simulation.require_tubeflow()
        # Under the build directory where its path is short enough for the
        # socket of munged (108 bytes at most).
        here = os.getcwd() if len(os.getcwd()) < 60 else None
        cls.temporary = tempfile.TemporaryDirectory(prefix="slurm-", dir=here)
        cls.cluster = slurm_cluster.Cluster(os.path.join(cls.temporary.name, "cluster"))
        cls.addClassCleanup(cls.temporary.cleanup)
        try:
            cls.cluster.start()
        except slurm_cluster.Unavailable as e:
            raise unittest.SkipTest(f"no Slurm cluster could be started here: {e}")
        # Stopped however the set-up or the tests end.
        cls.addClassCleanup(cls.cluster.stop)
        cls.base = os.path.join(cls.temporary.name, "base.txt")
        with open(cls.base, "w") as f:
            f.write(simulation.parameter_text(SLURM_TARGET, PLACEMENTS))
        local = os.path.join(cls.temporary.name, "local")
        done = subprocess.run([SWEEP, "--from", cls.base, *SLURM_SWEPT, "--out", local,
                               "--tubeflow", simulation.TUBEFLOW, "--jobs", "6", "--threads", "1"],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        cls.want = simulation.result_texts(local)
        with open(os.path.join(local, "summary.csv")) as f:
            cls.want_summary = f.read()

    def slurm(self, *argv):
        done = subprocess.run(list(argv), env=self.cluster.env(), capture_output=True, text=True,
                              timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done.stdout

    def start(self, out, *options):
        return subprocess.Popen(slurm_sweep(self.base, out, *options), env=self.cluster.env(),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def wait_for(self, ready, what, timeout=60):
        deadline = time.monotonic() + timeout
        while not ready():
            self.assertLess(time.monotonic(), deadline, what + "\n" + self.cluster.log_tail())
            time.sleep(0.05)

    def assert_local_files(self, out):
        self.assertEqual(len(self.want), 6 * 14)
        self.assertEqual(simulation.result_texts(out), self.want)
        with open(os.path.join(out, "summary.csv")) as f:
            self.assertEqual(f.read(), self.want_summary)

    def running(self, out, count):
        return lambda: os.path.isdir(out) and sum(
            os.path.exists(os.path.join(out, r, "Progress.txt"))
            for r in os.listdir(out) if r.startswith("TubeLength")) >= count

    def test_a_killed_submitter_is_followed_up_by_the_same_command_without_submitting_twice(self):
        # The six runs are one job array; the command that submitted it is
        # killed outright while its tasks run, and given again it follows
        # them to the end instead of submitting them again.
        out = os.path.join(self.temporary.name, "killed")
        first = self.start(out)
        self.wait_for(self.running(out, 1), "no task started")
        first.kill()
        first.communicate(timeout=30)
        tasks = task_lines(out)
        self.assertEqual(len(tasks), 6)
        self.assertEqual(len({t.split("_")[0] for t, _ in tasks}), 1, "not one job array")
        again = subprocess.run(slurm_sweep(self.base, out), env=self.cluster.env(),
                               capture_output=True, text=True, timeout=180)
        self.assertEqual(again.returncode, 0, again.stderr + self.cluster.log_tail())
        self.assertEqual(task_lines(out), tasks)
        self.assert_local_files(out)

    def test_a_run_whose_tasks_keep_failing_is_given_up_after_three_resubmissions(self):
        out = os.path.join(self.temporary.name, "failing")
        command = slurm_sweep(self.base, out)
        command[command.index("--tubeflow") + 1] = "/bin/false"
        command[command.index("--set") + 1] = "TubeLength=1"
        command[command.index("--set", command.index("--set") + 1) + 1] = "ExitAngle=0"
        done = subprocess.run(command, env=self.cluster.env(), capture_output=True, text=True,
                              timeout=120)
        self.assertEqual(done.returncode, 1, done.stderr)
        tasks = task_lines(out)
        self.assertEqual(len(tasks), 4)
        self.assertIn(f"TubeLength=1_ExitAngle=0: its task ended short of its target 4 times "
                      f"(the last {tasks[-1][0]}: see ", done.stderr)

    def test_a_cancelled_task_is_resubmitted_and_a_cancelled_study_cancels_its_tasks(self):
        # Each run as two ranks, under srun inside its task.
        out = os.path.join(self.temporary.name, "cancelled")
        study = self.start(out, "--ranks", "2")
        # One task cancelled mid-run (as a preemption or a time limit ends
        # it), that of the longest run: the study submits its run again, to
        # go on from its files.
        name = "TubeLength=3_ExitAngle=30"
        self.wait_for(lambda: os.path.exists(os.path.join(out, name, "Progress.txt")),
                      "the task of the longest run did not start")
        cancelled = next(t for t, run in task_lines(out) if run == name)
        self.slurm("scancel", cancelled)
        # Another task that a loaded node ends short is resubmitted too, so
        # the cancelled one is looked for among all that came after the six.
        self.wait_for(lambda: name in [run for _, run in task_lines(out)[6:]],
                      "the cancelled task was not resubmitted")
        # Ctrl-C of the study cancels every task it holds, which keep their
        # molecules; the same command finishes the study.
        study.send_signal(signal.SIGINT)
        _, err = study.communicate(timeout=120)
        self.assertEqual(study.returncode, 130, err)
        jobs = ",".join(sorted({t.split("_")[0] for t, _ in task_lines(out)}))
        self.assertEqual(self.slurm("squeue", "--noheader", "--jobs=" + jobs).strip(), "")
        again = subprocess.run(slurm_sweep(self.base, out, "--ranks", "2"), env=self.cluster.env(),
                               capture_output=True, text=True, timeout=180)
        self.assertEqual(again.returncode, 0, again.stderr + self.cluster.log_tail())
        with open(os.path.join(out, name, "sweep-segments.txt")) as f:
            self.assertGreaterEqual(len(f.read().split("\n")[:-1]), 2)
        with open(os.path.join(out, name, "Progress.txt")) as f:
            self.assertIn("each of the 2 MPI ranks", f.read())
        self.assert_local_files(out)


if __name__ == "__main__":
    result = unittest.main(exit=False).result
    # Every test skipped (no Slurm here): ctest reports the test as skipped.
    everything_skipped = result.skipped and result.testsRun <= len(result.skipped)
    sys.exit(1 if not result.wasSuccessful() else 77 if everything_skipped else 0)
