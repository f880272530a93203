#!/usr/bin/python3
"""Tests of tools/tubeflow-plot: the figures of hand-made result files, of a
small simulation, and the refusal of directories it cannot plot.

Environment: TUBEFLOW_PLOT names the script (default: tools/tubeflow-plot of
this source tree), TUBEFLOW_EXECUTABLE the built engine."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.environ.get("TUBEFLOW_PLOT",
                        os.path.join(HERE, os.pardir, os.pardir, "tools", "tubeflow-plot"))
TUBEFLOW = os.environ.get("TUBEFLOW_EXECUTABLE", "")

sys.path.insert(0, HERE)
import fixtures  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.realpath(SCRIPT)))  # the package tubeflow beside it
from tubeflow import plot as tool  # noqa: E402


# Nitrogen through a tube of radius 0.5 mm at 1 sccm (doc/units.md).
UNITS = """TubeRadius = 0.5 mm
MolarMass = 28.0134 g/mol
Temperature = 300 K
InletFlow = 1 sccm
"""


def run_plot(directory):
    return subprocess.run([SCRIPT, directory], capture_output=True, text=True, timeout=120)


def png_size(file_name):
    """Width and height from the IHDR chunk, after checking the PNG signature
    and the chunk's CRC."""
    with open(file_name, "rb") as f:
        head = f.read(33)
    if head[:8] != b"\x89PNG\r\n\x1a\n":
        raise AssertionError(f"{file_name}: no PNG signature")
    length, kind = struct.unpack(">I4s", head[8:16])
    if length != 13 or kind != b"IHDR":
        raise AssertionError(f"{file_name}: the first chunk is not IHDR")
    (crc,) = struct.unpack(">I", head[29:33])
    if zlib.crc32(head[12:29]) != crc:
        raise AssertionError(f"{file_name}: IHDR CRC mismatch")
    return struct.unpack(">II", head[16:24])


def expected_figures(directory, configurations):
    names = ["comparison.png"] if configurations else []
    names += [f"substrate_map_Config{n}.png" for n in range(1, configurations + 1)]
    names += [f"geometry_Config{n}.png" for n in range(1, configurations + 1)]
    names += ["angular_distribution.png", "plane_crossings.png"]
    return sorted(os.path.join(directory, name) for name in names)


def image_file_counts(file_name):
    with open(file_name) as f:
        return np.array([[float(c) for c in line.split()] for line in f])


def cell_centre(row, column, cells, size):
    """(x, y) of a map cell: columns run along x, rows along y, from -size/2."""
    return (-size / 2 + (column + 0.5) * size / cells, -size / 2 + (row + 0.5) * size / cells)


def drawn_hot_spot(fig):
    """(x, y) at which the heat map shows its largest value, from the drawn
    image's data, extent and origin."""
    image = fig.axes[0].get_images()[0]
    data = np.ma.filled(image.get_array().astype(float), -np.inf)
    rows, columns = data.shape
    r, c = np.unravel_index(np.argmax(data), data.shape)
    left, right, bottom, top = image.get_extent()
    if image.origin == "upper":
        bottom, top = top, bottom
    return (left + (c + 0.5) * (right - left) / columns,
            bottom + (r + 0.5) * (top - bottom) / rows)


class TestFixtureRuns(unittest.TestCase):
    def test_every_figure_is_written_as_a_png(self):
        rng = np.random.default_rng(3)
        cases = [
            ("two configurations with a hole", [rng.poisson(20, (21, 21))] * 2, 2000, True),
            ("no molecule transmitted", [np.zeros((21, 21), dtype=int)], 0, False),
        ]
        for label, maps, tr, hole in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as d:
                fixtures.write_run(d, maps, tr, hole=hole)
                result = run_plot(d)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")  # no warnings about the nan values either
                written = sorted(result.stdout.split("\n")[:-1])
                self.assertEqual(written, expected_figures(d, len(maps)))
                for name in written:
                    width, height = png_size(name)
                    self.assertGreater(min(width, height), 300, name)

    def test_heat_map_puts_each_cell_at_its_x_and_y(self):
        # One hot cell off the diagonal and off the middle row and column, so a
        # transposed or upside-down map shows it elsewhere.
        counts = np.full((21, 21), 10)
        counts[3, 15] = 400
        with tempfile.TemporaryDirectory() as d:
            fixtures.write_run(d, [counts], 1000, map_size=10.0, window=(-4, 6, 5))
            fig = tool.Run(d).substrate_map_figure(1)
        np.testing.assert_allclose(drawn_hot_spot(fig), cell_centre(3, 15, 21, 10.0))
        # Window centre at row -4 + 10, column 6 + 10, two cells on each side.
        window = [p for p in fig.axes[0].patches if p.get_label() == "angular window"][0]
        cell = 10.0 / 21
        np.testing.assert_allclose(
            [window.get_x(), window.get_y(), window.get_width(), window.get_height()],
            [-5 + 14 * cell, -5 + 4 * cell, 5 * cell, 5 * cell])
        # With units the same map in mm: a tube of radius 0.5 mm halves every
        # length, the hot cell's place, the window and the profile alike.
        with tempfile.TemporaryDirectory() as d:
            fixtures.write_run(d, [counts], 1000, map_size=10.0, window=(-4, 6, 5))
            with open(os.path.join(d, "units.txt"), "w") as f:
                f.write(UNITS)
            fig = tool.Run(d, os.path.join(d, "units.txt")).substrate_map_figure(1)
        np.testing.assert_allclose(drawn_hot_spot(fig), np.array(cell_centre(3, 15, 21, 10.0)) / 2)
        window = [p for p in fig.axes[0].patches if p.get_label() == "angular window"][0]
        np.testing.assert_allclose([window.get_x(), window.get_width()],
                                   [(-5 + 14 * cell) / 2, 5 * cell / 2])
        for ax in fig.axes[:2]:  # the map and the profile
            self.assertEqual(ax.get_xlabel(), "x on the substrate (mm)")
        self.assertAlmostEqual(fig.axes[1].get_xlim()[1], 2.5)


    def test_colour_scales_start_at_0_and_are_shared_unless_asked_otherwise(self):
        # Placement 2 holds half the counts of placement 1; placement 3 none.
        counts = np.full((21, 21), 10)
        counts[3, 15] = 400
        maps = [counts, counts // 2, np.zeros((21, 21), dtype=int)]
        with tempfile.TemporaryDirectory() as d:
            fixtures.write_run(d, maps, 1000)
            run = tool.Run(d)
            top = tool.flux_map(counts, 1000, 21, 10.0).max()
            for own_scale, expected in ((False, [top, top, top]),
                                        (True, [top, top / 2, None])):
                figures = dict(tool.run_figures(run, own_scale))
                for n, want in enumerate(expected, start=1):
                    # Own-scale figures have names of their own.
                    fig = figures[f"substrate_map_Config{n}{'_own_scale' if own_scale else ''}.png"]
                    low, high = fig.axes[0].get_images()[0].get_clim()
                    self.assertEqual(low, 0)
                    if want is not None:
                        self.assertAlmostEqual(high, want, msg=f"placement {n}")
            texts = [t.get_text() for t in
                     figures["substrate_map_Config3_own_scale.png"].axes[0].texts]
            self.assertIn("no molecule landed on this map", texts)
            title = figures["angular_distribution.png"]._suptitle.get_text()
            self.assertIn("summed over all 3 placements", title)
            # Every title describes the run from its own parameters, and shows
            # the parameter file's comment as a comment.
            for name, fig in figures.items():
                title = (fig._suptitle or fig.axes[0].title).get_text()
                self.assertTrue(title.startswith("Tube of 2 radii, exit angle 0°, molecular "
                                                 "flow\n"), f"{name}: {title}")
                self.assertIn("\nComment: a fixture", title, name)
            self.assertIn("placement 2: angle 0°, tilt 0°, distance 3",
                          figures["substrate_map_Config2_own_scale.png"]._suptitle.get_text())


class TestRefusals(unittest.TestCase):
    def test_unplottable_directories_are_refused(self):
        def empty(d):
            pass

        def interrupted(d):  # a run that stopped before its end-of-run files
            fixtures.write_run(d, [np.ones((21, 21), dtype=int)], 10)
            for name in os.listdir(d):
                if name != "Simulation_Summary.txt":
                    os.remove(os.path.join(d, name))
            fixtures.write(d, "Progress.txt", ["0 %"])

        def replace_line(name, number, text):
            def make(d):
                fixtures.write_run(d, [np.ones((21, 21), dtype=int)], 10)
                with open(os.path.join(d, name)) as f:
                    lines = f.read().split("\n")
                lines[number - 1] = text
                fixtures.write(d, name, lines, final_line_end=False)
            return make

        cases = [
            ("empty directory", empty, "no tubeflow result files"),
            ("only the files of the start of a run", interrupted, "no tubeflow result files"),
            ("a count that is not a number", replace_line("Image_Config1.txt", 5, "1\tx\t"),
             "Image_Config1.txt: line 5"),
            ("a short map row", replace_line("Image_Config1.txt", 2, "1\t1\t"),
             "Image_Config1.txt: line 2"),
            ("a profile without its header", replace_line("Profiles_Config1.txt", 1, "1 2 3"),
             "Profiles_Config1.txt: line 1"),
            ("a pressure row that is cut short",
             replace_line("PressureDistribution.txt", 3, "0.5 12"),
             "PressureDistribution.txt: line 3"),
            ("a geometry block that is cut short",
             replace_line("Configuration.txt", 17, "1  0  2"), "Configuration.txt"),
        ]
        for label, make, message in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as d:
                make(d)
                result = run_plot(d)
                self.assertEqual(result.returncode, 1)
                self.assertIn(message, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
        with tempfile.TemporaryDirectory() as d:
            result = run_plot(os.path.join(d, "missing"))
            self.assertEqual(result.returncode, 1)
            self.assertIn("not a directory", result.stderr)


PARAMETERS = """out/
plot test 1
two placements, one of them turned by 30 degrees
Parameters
TargetTransmitted
3000
ConfigurationCount
2
PlacementAngle1
0
TiltAngle1
0
Distance1
3
PlacementAngle2
30
TiltAngle2
0
Distance2
3
TubeLength
2
ExitAngle
0
OutlineHalfWidth
1.5
HoleEnabled
0
HolePosition
1
HoleAngle
0
HoleRadius
0.2
HoleTransmissionProbability
1
MolecularFlowOnly
1
MeanFreePath
5
PressureGradientEnabled
0
PressureDropPercent
0
UptakeProbability
0
MapCells
21
MapSize
10
ProfilePlaneCount
11
AngularWindowOffsetY
0
AngularWindowOffsetX
0
AngularWindowSize
5
AngleBinWidth
10
Seed0
11
Seed1
22
Seed2
33
Seed3
44
"""


class TestSimulationRun(unittest.TestCase):
    def test_pressure_profile_of_a_parallel_run(self):
        """The parallel mode's profile drawn as the pressure relative to the
        inlet reservoir. Injected from the inlet alone, the tube's profile
        and its mirror image add up to the tube between two equal reservoirs,
        at the reservoir's pressure everywhere: p(z) + p(L - z) = p0, from the
        wall collisions and from the track length alike. Averaged over the
        sections this is the L wall collisions and the 2L of path per molecule
        of molecular flow, known to about 1 % with these molecules."""
        if not os.access(TUBEFLOW, os.X_OK):
            self.skipTest("TUBEFLOW_EXECUTABLE does not name the built engine")
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "SimulationParameters"))
            os.mkdir(os.path.join(d, "out"))
            with open(os.path.join(d, "SimulationParameters", "parameters.txt"), "w") as f:
                f.write(PARAMETERS)
            engine = subprocess.run([TUBEFLOW, "--threads", "2"], cwd=d, capture_output=True,
                                    text=True, timeout=120)
            self.assertEqual(engine.returncode, 0, engine.stderr[-500:])
            out = os.path.join(d, "out")
            result = run_plot(out)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(os.path.join(out, "pressure_profile.png"), result.stdout.split("\n"))
            table = tool.read_table(os.path.join(out, "PressureDistribution.txt"),
                                    tool.PRESSURE_HEADER)
            profile = tool.pressure_profile(table, 2.0, 0.0)
            self.assertFalse(np.any(profile["cut"]))
            for name in ("pressure", "density"):
                both_ends = profile[name] + profile[name][::-1]
                self.assertAlmostEqual(np.mean(both_ends), 1.0, delta=0.05, msg=name)
                self.assertTrue(np.all(np.abs(both_ends - 1) < 0.15), msg=f"{name}: {both_ends}")
            # Falling from the inlet to the exit.
            self.assertGreater(profile["pressure"][0], 0.5)
            self.assertLess(profile["pressure"][-1], 0.5)
            # With units: in Pa, the inlet's pressure times the ratio, along z in mm.
            with open(os.path.join(d, "units.txt"), "w") as f:
                f.write(UNITS)
            run = tool.Run(out, os.path.join(d, "units.txt"))
            ax = run.pressure_profile_figure(table).axes[0]
            self.assertEqual((ax.get_xlabel(), ax.get_ylabel()),
                             ("z along the tube axis (mm)", "pressure (Pa)"))
            density = [ln for ln in ax.get_lines() if ln.get_label() == "density from the track length"][0]
            np.testing.assert_allclose(density.get_xdata(), profile["z"] * 0.5)
            np.testing.assert_allclose(density.get_ydata(), profile["density"] * 19.838, rtol=1e-4)

    def test_plots_of_a_small_run(self):
        if not os.access(TUBEFLOW, os.X_OK):
            self.skipTest("TUBEFLOW_EXECUTABLE does not name the built engine")
        # Whole molecules, and rotated copies whose counts are weights.
        for options in ((), ("--threads", "2", "--copies", "16")):
            with self.subTest(options):
                self.plots_of_a_small_run(options)

    def plots_of_a_small_run(self, options):
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "SimulationParameters"))
            os.mkdir(os.path.join(d, "out"))
            with open(os.path.join(d, "SimulationParameters", "parameters.txt"), "w") as f:
                f.write(PARAMETERS)
            engine = subprocess.run([TUBEFLOW, *options], cwd=d, capture_output=True,
                                    text=True, timeout=120)
            self.assertEqual(engine.returncode, 0, engine.stderr[-500:])
            out = os.path.join(d, "out")
            result = run_plot(out)
            self.assertEqual(result.returncode, 0, result.stderr)
            written = sorted(result.stdout.split("\n")[:-1])
            # A parallel-mode run adds its pressure profile.
            profile = [os.path.join(out, "pressure_profile.png")] if options else []
            self.assertEqual(written, sorted(expected_figures(out, 2) + profile))
            for name in written:
                png_size(name)
            run = tool.Run(out)
            for n in (1, 2):
                counts = image_file_counts(os.path.join(out, f"Image_Config{n}.txt"))
                r, c = np.unravel_index(np.argmax(counts), counts.shape)
                fig = run.substrate_map_figure(n)
                np.testing.assert_allclose(drawn_hot_spot(fig), cell_centre(r, c, 21, 10.0),
                                           err_msg=f"configuration {n}")
                if options:
                    # The profile's band is its Sterr: with copies that of the
                    # row's second moments, sqrt((S2 / TR - p^2) / TR).
                    squares = os.path.join(out, f"Squares_Config{n}.txt")
                    with open(squares) as f:
                        s2 = np.array([float(v) for v in f.readlines()[2 + 10].split()])
                    p = counts[10] / run.tr
                    profile = tool.read_table(os.path.join(out, f"Profiles_Config{n}.txt"),
                                              tool.PROFILE_HEADER)
                    np.testing.assert_allclose(profile["Sterr"],
                                               np.sqrt(s2 / run.tr - p * p) / np.sqrt(run.tr),
                                               rtol=5e-3, atol=1e-7)
                    self.assertFalse(np.array_equal(counts, np.floor(counts)))

    def test_comparison_error_bars_of_walking_copies_take_R2_and_R_TR(self):
        if not os.access(TUBEFLOW, os.X_OK):
            self.skipTest("TUBEFLOW_EXECUTABLE does not name the built engine")
        # An exit face tilted by 20 degrees: the copies walk, and an error
        # target no run reaches keeps R2 and R_TR over --centre 4. The mean
        # flux over that region is a share of TR, whose weights vary too: the
        # comparison's error bars are those of the ratio, computed here from
        # the files.
        with tempfile.TemporaryDirectory() as d:
            os.mkdir(os.path.join(d, "SimulationParameters"))
            os.mkdir(os.path.join(d, "out"))
            with open(os.path.join(d, "SimulationParameters", "parameters.txt"), "w") as f:
                f.write(PARAMETERS.replace("ExitAngle\n0\n", "ExitAngle\n20\n"))
            engine = subprocess.run([TUBEFLOW, "--threads", "2", "--copies", "16", "--target-error", "0.01%",
                                     "--centre", "4"], cwd=d, capture_output=True, text=True, timeout=120)
            self.assertEqual(engine.returncode, 0, engine.stderr[-500:])
            out = os.path.join(d, "out")
            run = tool.Run(out)
            _, figure = next(tool.run_figures(run, region=(-2, 2, -2, 2)))
            panel = next(ax for ax in figure.axes if "mean flux" in ax.get_xlabel())
            with open(os.path.join(out, "Squares_Tube.txt")) as f:
                tube = [[float(v) for v in line.split()] for line in f.readlines()[1:]]
            for n, bar in enumerate(panel.containers, start=1):
                with open(os.path.join(out, f"Squares_Config{n}.txt")) as f:
                    line = [float(v) for v in f.readlines()[1].split()]
                r2, (r0, r1, c0, c1) = line[4], map(int, line[5:])
                counts = image_file_counts(os.path.join(out, f"Image_Config{n}.txt"))
                total, cells = counts[r0:r1 + 1, c0:c1 + 1].sum(), (r1 - r0 + 1) * (c1 - c0 + 1)
                self.assertEqual(cells, 81)  # 9 x 9 cell centres in the square of side 4
                p = total / run.tr
                error = np.sqrt(r2 - 2 * p * tube[n][3] + p * p * tube[0][0])
                scale = (21 / 10) ** 2 * np.pi / run.tr
                (left, _), (right, _) = bar.lines[2][0].get_segments()[0]  # the x error bar
                self.assertAlmostEqual((right - left) / 2, scale * error / cells, delta=1e-9 * scale,
                                       msg=f"placement {n}")


if __name__ == "__main__":
    unittest.main()
