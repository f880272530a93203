#!/usr/bin/python3
"""Tests of what every command of the tools shares: --version, --help, and a
quiet end when the reader of standard output stops early."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir, "plot"))
import fixtures  # noqa: E402
import simulation  # noqa: E402

COMMANDS = ("tubeflow-report", "tubeflow-plot", "tubeflow-params", "tubeflow-sweep", "tubeflow-studio",
            "tubeflow-parameter-table", "tubeflow-optimise")


README = os.path.join(simulation.TOOLS, os.pardir, "README.md")


def run_in_checkout(d, block):
    """Runs a shell block of the docs in d, laid out as a checkout: build/tubeflow,
    tools/ and SimulationParameters/ linked from this one."""
    repository = os.path.join(simulation.TOOLS, os.pardir)
    os.mkdir(os.path.join(d, "build"))
    os.symlink(simulation.TUBEFLOW, os.path.join(d, "build", "tubeflow"))
    for name in ("tools", "SimulationParameters"):
        os.symlink(os.path.join(repository, name), os.path.join(d, name))
    return subprocess.run(["bash", "-euo", "pipefail", "-c", block], cwd=d, capture_output=True, text=True,
                          timeout=240)


def readme_block(heading):
    """The first shell block of the README after the line `heading`."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    return text.split(f"\n{heading}\n", 1)[1].split("```sh\n", 1)[1].split("```", 1)[0]


def project_version():
    with open(os.path.join(simulation.TOOLS, os.pardir, "CMakeLists.txt")) as f:
        return re.search(r"project\(tubeflow VERSION ([\d.]+)", f.read()).group(1)


class TestCommands(unittest.TestCase):
    def test_every_command_tells_its_version_and_usage(self):
        for name in COMMANDS:
            with self.subTest(name):
                command = os.path.join(simulation.TOOLS, name)
                result = subprocess.run([command, "--version"], capture_output=True, text=True,
                                        timeout=60)
                self.assertEqual((result.returncode, result.stdout),
                                 (0, f"{name} {project_version()}\n"), result.stderr)
                result = subprocess.run([command, "--help"], capture_output=True, text=True,
                                        timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(result.stdout.startswith(f"usage: {name} "), result.stdout)

    def test_the_readmes_test_command_is_the_one_ci_runs(self):
        # With the core count: a bare `ctest -j` ran the tests one at a time
        # under Debian 12's CMake.
        command = readme_block("## Run the tests").strip()
        self.assertIn('ctest --test-dir build --output-on-failure -j"$(nproc)"', command)
        repository = os.path.join(simulation.TOOLS, os.pardir)
        for name in (os.path.join(".ci", "run"), os.path.join("doc", "testing.md")):
            with open(os.path.join(repository, name), encoding="utf-8") as f:
                self.assertIn(command, f.read().splitlines(), name)

    def test_a_reader_that_stops_early_ends_the_report_quietly(self):
        with tempfile.TemporaryDirectory() as d:
            fixtures.write_run(d, [np.random.default_rng(5).poisson(30, (21, 21))] * 2, 5000)
            report = subprocess.Popen([os.path.join(simulation.TOOLS, "tubeflow-report"), d],
                                      stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            report.stdout.close()  # as head does once it has its lines
            error = report.stderr.read().decode()
            self.assertEqual(report.wait(timeout=60), 141, error)
            self.assertEqual(error, "")
            # The files are written before the lines that tell of them.
            self.assertTrue(os.path.exists(os.path.join(d, "summary.csv")))

    def test_the_readmes_study_runs_as_written(self):
        # The newcomer's recipe, word for word but for fewer molecules, in a
        # directory of its own beside the repository's tools, engine and
        # sample files; the answers in physical units, the sample untouched.
        simulation.require_tubeflow()
        block = readme_block("## Study")
        self.assertIn("TargetTransmitted=5000000", block)
        repository = os.path.join(simulation.TOOLS, os.pardir)
        sample = os.path.join(repository, "SimulationParameters", "parameters.txt")
        with open(sample, "rb") as f:
            sample_bytes = f.read()
        with tempfile.TemporaryDirectory() as d:
            done = run_in_checkout(d, block.replace("TargetTransmitted=5000000", "TargetTransmitted=20000"))
            self.assertEqual(done.returncode, 0, done.stderr[-2000:])
            self.assertIn("mean deposition (nm/s)", done.stdout)
            for name in ("params.txt", "summary.csv", "report.html", "comparison.png"):
                self.assertTrue(os.path.exists(os.path.join(d, "study", name)), name)
        with open(sample, "rb") as f:
            self.assertEqual(f.read(), sample_bytes)

    def test_the_study_of_doc_study_runs_as_written_and_ends_in_a_verdict(self):
        # doc/study.md's recipe, word for word but for fewer molecules: the
        # search ends in an optimum with its confidence region and the run
        # that confirms it, in mm and nm/s.
        simulation.require_tubeflow()
        with open(os.path.join(simulation.TOOLS, os.pardir, "doc", "study.md"), encoding="utf-8") as f:
            text = f.read()
        block = text.split("\n## From question to answer\n", 1)[1].split("```sh\n", 1)[1].split("```", 1)[0]
        self.assertIn("TargetTransmitted=1000000", block)
        with tempfile.TemporaryDirectory() as d:
            done = run_in_checkout(d, block.replace("TargetTransmitted=1000000", "TargetTransmitted=30000"))
            self.assertEqual(done.returncode, 0, done.stderr[-2000:])
            verdict = re.search(r"Optimum of the response surface .*: angle [\d.]+° ± [\d.]+°.*, tilt "
                                r"-?[\d.]+° ± [\d.]+°.*, distance [\d.]+ ± [\d.]+ radii \([\d.]+ ± [\d.]+ mm\)",
                                done.stdout)
            self.assertIsNotNone(verdict, done.stdout[-3000:])
            self.assertIn("Run at the optimum (study10/optimise/optimum): ", done.stdout)
            self.assertIn("mean deposition (nm/s)", done.stdout)
            for name in ("report.html", "comparison.png", "substrate_map_Config1.png"):
                self.assertTrue(os.path.exists(os.path.join(d, "study10", "optimise", "optimum", name)), name)


if __name__ == "__main__":
    unittest.main()
