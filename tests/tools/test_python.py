#!/usr/bin/python3
"""Test of the Python interface: the example of doc/python.md run as it
stands, and its maps checked against the image files."""

import contextlib
import io
import os
import re
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simulation  # noqa: E402
import tubeflow  # noqa: E402

DOC = os.path.join(simulation.TOOLS, os.pardir, "doc", "python.md")


def example():
    with open(DOC, encoding="utf-8") as f:
        return re.search(r"```python\n(.*?)```", f.read(), re.S).group(1)


class TestPython(unittest.TestCase):
    def test_the_documented_example_runs_and_its_map_is_the_image_file(self):
        simulation.require_tubeflow()
        os.environ["TUBEFLOW_EXECUTABLE"] = simulation.TUBEFLOW
        with tempfile.TemporaryDirectory() as d:
            previous = os.getcwd()
            os.chdir(d)
            try:
                printed = io.StringIO()
                with contextlib.redirect_stdout(printed):
                    exec(compile(example(), DOC, "exec"), {})
            finally:
                os.chdir(previous)
            lines = printed.getvalue().split("\n")
            self.assertEqual([line.split(":")[0] for line in lines[:3]],
                             ["L = 2", "L = 4", "L = 8"])
            self.assertTrue(os.path.exists(os.path.join(d, "length-study", "comparison.png")))

            run = tubeflow.open_run(os.path.join(d, "length-study", "L8"))
            self.assertEqual(run.params["TubeLength"], 8)
            self.assertEqual(run.counters["TR"], 20000)
            m = run.map(2)
            with open(os.path.join(run.directory, "Image_Config2.txt")) as f:
                counts = np.array([[int(c) for c in line.split()] for line in f])
            np.testing.assert_array_equal(m.counts, counts)
            np.testing.assert_allclose(m.x, -5 + 0.25 + 0.5 * np.arange(20))
            np.testing.assert_allclose(m.flux, counts / 20000 * (20 / 10) ** 2 * np.pi)


if __name__ == "__main__":
    unittest.main()
