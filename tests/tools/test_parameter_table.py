#!/usr/bin/python3
"""Tests of tools/tubeflow-parameter-table: the README's table of the
parameters is the one made from engine/input/parameters.def, and --check
finds a table that is not."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simulation  # noqa: E402
from tubeflow import parameter_table  # noqa: E402

COMMAND = os.path.join(simulation.TOOLS, "tubeflow-parameter-table")
README = os.path.join(simulation.TOOLS, os.pardir, "README.md")


def run_table(*options):
    return subprocess.run([COMMAND, *options], capture_output=True, text=True, timeout=60)


class TestParameterTable(unittest.TestCase):
    def test_readme_table_is_made_from_the_parameter_table(self):
        result = run_table("--check", README)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_table_that_differs_is_found_and_written_anew(self):
        with open(README, encoding="utf-8") as f:
            readme = f.read()
        row = "| 2 + 3n | TubeLength |"
        self.assertIn(row, readme)
        cases = [
            ("a changed meaning", readme.replace("0 is an orifice", "0 is a hole")),
            ("a row missing", "".join(line for line in readme.splitlines(keepends=True)
                                      if not line.startswith(row))),
            ("no table between the markers", parameter_table.with_table(readme).replace(
                parameter_table.markdown_table(), "")),
        ]
        for what, text in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as d:
                name = os.path.join(d, "README.md")
                with open(name, "w", encoding="utf-8") as f:
                    f.write(text)
                result = run_table("--check", name)
                self.assertEqual(result.returncode, 1)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
                self.assertIn(name, result.stderr)
                with open(name, encoding="utf-8") as f:
                    self.assertEqual(f.read(), text, "--check wrote the file")
                self.assertEqual(run_table(name).returncode, 0)
                with open(name, encoding="utf-8") as f:
                    self.assertEqual(f.read(), readme)

    def test_a_file_without_the_markers_is_refused(self):
        with tempfile.TemporaryDirectory() as d:
            name = os.path.join(d, "notes.md")
            with open(name, "w", encoding="utf-8") as f:
                f.write("# notes\n")
            for options in (("--check", name), (name,)):
                result = run_table(*options)
                self.assertEqual(result.returncode, 1)
                self.assertIn(parameter_table.BEGIN, result.stderr)
                with open(name, encoding="utf-8") as f:
                    self.assertEqual(f.read(), "# notes\n")


if __name__ == "__main__":
    unittest.main()
