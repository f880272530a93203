#!/usr/bin/python3
"""Tests of what every command of the tools shares: --version, --help."""

import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simulation  # noqa: E402

COMMANDS = ("tubeflow-report", "tubeflow-plot", "tubeflow-params", "tubeflow-sweep",
            "tubeflow-parameter-table")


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


if __name__ == "__main__":
    unittest.main()
