#!/usr/bin/python3
"""Test of the Python interface: the example of doc/python.md run as it
stands, and its maps checked against the image files."""

import ast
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
    def test_the_modules_of_the_package_import_each_other_without_a_circle(self):
        # Imports inside functions count too: they only hide a circle.
        package = os.path.dirname(os.path.abspath(tubeflow.__file__))
        modules = {name[:-3] for name in os.listdir(package) if name.endswith(".py")}
        imports = {}
        for module in modules:
            with open(os.path.join(package, module + ".py"), encoding="utf-8") as f:
                tree = ast.parse(f.read())
            named = set()
            for node in ast.walk(tree):
                if isinstance(node, ast.ImportFrom) and node.level == 1:
                    named.update([node.module.split(".")[0]] if node.module else [a.name for a in node.names])
            imports[module] = named & modules
        # Take away, again and again, the modules that import none of those left.
        left = dict(imports)
        while True:
            free = [m for m, named in left.items() if not named & left.keys()]
            if not free:
                break
            for m in free:
                del left[m]
        self.assertEqual(left, {}, "modules in a circle of imports")

    def test_the_weighted_tallies_are_the_engines(self):
        # The engine's table of weighted parts, and the Weighted members it
        # names: the squares files' lines follow from both alike.
        with open(os.path.join(simulation.TOOLS, os.pardir, "results", "tallies.h"), encoding="utf-8") as f:
            header = f.read()
        body = re.search(r"void forEachWeightedPart\(.*?\{\n(.*?)\n\}", header, re.S).group(1)
        held = {member: "NotHeld" not in kind
                for kind, member in re.findall(r"(Weighted<[^;]*>|WeightedCount)\s+(\w+)(?:\{\})?;", header)}
        engine = []
        for name, shape, rest, member in re.findall(
                r'visit\(TallyPart\{"(\w+)", S::(\w+)([^}]*)\}, t\.(\w+),', body):
            if shape == "Map":
                continue  # the maps' squares, in files of their own
            flags = [word.strip() for word in rest.lstrip(",").split(",")]  # placement, moment, sum, region, appended
            engine.append(tubeflow.results.WeightedTally(
                name, tube=shape == "Scalar", own_sums=held[member],
                region=len(flags) > 3 and flags[3] == "true", appended=len(flags) > 4 and flags[4] == "true"))
        self.assertEqual(tuple(engine), tubeflow.results.WEIGHTED_TALLIES)
        self.assertEqual(tubeflow.results.SQUARE_SUMS, ("LIS2", "LOS2", "DB2", "W2"))
        self.assertEqual(tubeflow.results.TUBE_PRODUCTS, ("LIS_TR", "LOS_TR", "W_TR", "R_TR", "DB_TR"))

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
