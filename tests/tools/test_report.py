#!/usr/bin/python3
"""Tests of tools/tubeflow-report against small simulations: every number of
the table recomputed here from the image, export and (with rotated copies)
squares files, for a table of regions that reach the map's edges; damaged
squares files; the ranking verdict; the HTML page; the errors against the
spread over seeds, with and without copies."""

import csv
import html.parser
import shutil
import math
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "plot"))
import fixtures  # noqa: E402
import simulation  # noqa: E402

import numpy as np  # noqa: E402

REPORT = os.path.join(simulation.TOOLS, "tubeflow-report")
from tubeflow import flat_region, report  # noqa: E402
import tubeflow  # noqa: E402

CELLS, SIZE = 20, 10.0
CENTRES = [-SIZE / 2 + (k + 0.5) * SIZE / CELLS for k in range(CELLS)]


def run_report(directory, *options):
    return subprocess.run([REPORT, directory, *options], capture_output=True, text=True,
                          timeout=120)


def cell_rows(lines):
    return [[float(c) for c in line.rstrip("\n").rstrip("\t").split("\t")] for line in lines]


def image(out, n):
    with open(os.path.join(out, f"Image_Config{n}.txt")) as f:
        return cell_rows(f)


def squares(out, n):
    """LIS2, LOS2, DB2, W2 and the map of the squares file of placement n."""
    with open(os.path.join(out, f"Squares_Config{n}.txt")) as f:
        lines = f.readlines()
    return [float(v) for v in lines[1].split()], cell_rows(lines[2:])


# The angular window of the tests' parameters (AngularWindowSize 5 about the
# middle cell 10): cells 8 to 12, centres -0.75 to 1.25.
WINDOW = (-0.75, 1.25, -0.75, 1.25)


def export(out, n):
    with open(os.path.join(out, f"Statistics_export_Config{n}.txt")) as f:
        return [float(v) for v in f.read().split("\n")[1].split(" ")]


def expected_row(counts, tr, molnum, region, cell_squares=None, w2=None):
    """The report's values for one map, computed cell by cell; with rotated
    copies from the cells' sums of squared weights and the window's W2."""
    x0, x1, y0, y1 = region
    k = (CELLS / SIZE) ** 2 * math.pi / tr
    inside = [(r, c) for r in range(CELLS) for c in range(CELLS)
              if x0 <= CENTRES[c] <= x1 and y0 <= CENTRES[r] <= y1]
    sq = cell_squares or counts  # a whole molecule's square is its count

    def sd(cells, molecules, exact=None):
        """Standard deviation of the cells' sum: binomial for whole molecules;
        exact from W2 for the window; else the full-correlation bound, at most
        the binomial one."""
        total = sum(counts[r][c] for r, c in cells)
        binomial = math.sqrt(max(total * (1 - total / molecules), 0))
        if exact is not None:
            return math.sqrt(exact - total * total / molecules)
        if cell_squares is None:
            return binomial
        return min(binomial, sum(math.sqrt(max(sq[r][c] - counts[r][c] ** 2 / molecules, 0))
                                 for r, c in cells))

    exact = w2 if cell_squares is not None and region == WINDOW else None
    values = [counts[r][c] for r, c in inside]
    n, total = len(values), sum(values)
    mean = total / n
    noise = sum(sq[r][c] for r, c in inside) / n
    s2 = sum((v - mean) ** 2 for v in values) / (n - 1) if n > 1 else 0.0
    uniformity = (math.sqrt(max(s2 - noise, 0) / (1 - 1 / tr)) / mean
                  if mean > 0 and n > 1 else math.nan)
    best = None
    for r, c in inside:
        block = [counts[i][j] for i in range(r - 1, r + 2) for j in range(c - 1, c + 2)
                 if 0 <= i < CELLS and 0 <= j < CELLS]
        average = sum(block) / len(block)
        if best is None or average > best[0]:
            best = (average, sum(block), len(block), r, c)
    _, b, m, r, c = best
    block = [(i, j) for i in range(r - 1, r + 2) for j in range(c - 1, c + 2)
             if 0 <= i < CELLS and 0 <= j < CELLS]
    landed = sum(map(sum, counts))
    every_cell = [(i, j) for i in range(CELLS) for j in range(CELLS)]
    return {"region_cells": n, "mean_flux": k * mean, "transmitted": tr, "entered": molnum,
            "transmission": tr / molnum, "map_fraction": landed / molnum,
            "map_fraction_se": sd(every_cell, molnum) / molnum,
            "region_fraction": total / molnum,
            "region_fraction_se": sd(inside, molnum, exact) / molnum,
            "mean_flux_se": k * sd(inside, tr, exact) / n,
            "peak_flux": k * b / m, "peak_flux_se": k * sd(block, tr) / m,
            "peak_x": CENTRES[c], "peak_y": CENTRES[r], "uniformity": uniformity}


def check_row(test, row, want, label):
    for name, value in want.items():
        if isinstance(value, float) and math.isnan(value):
            test.assertEqual(row[name], "nan", f"{label}, {name}")
        else:
            test.assertAlmostEqual(float(row[name]), value, delta=1e-7 * abs(value) + 1e-12,
                                   msg=f"{label}, {name}")


def csv_rows(out):
    with open(os.path.join(out, "summary.csv")) as f:
        return list(csv.DictReader(f))


class TablePage(html.parser.HTMLParser):
    """The cells of the table with id "placements" and the sources of the images."""

    def __init__(self):
        super().__init__()
        self.rows, self.images, self.in_table, self.cell = [], [], False, None

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        if tag == "table" and attrs.get("id") == "placements":
            self.in_table = True
        elif self.in_table and tag == "tr":
            self.rows.append([])
        elif self.in_table and tag in ("td", "th"):
            self.cell = ""
        elif tag == "img":
            self.images.append(attrs.get("src", ""))
        elif tag in ("script", "link", "iframe"):
            self.images.append("forbidden " + tag)

    def handle_endtag(self, tag):
        if tag == "table":
            self.in_table = False
        elif tag in ("td", "th") and self.cell is not None:
            self.rows[-1].append(self.cell)
            self.cell = None

    def handle_data(self, data):
        if self.cell is not None:
            self.cell += data


class TestReportNumbers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        # Placement 2 is turned away, so that its map is lopsided.
        cls.out = simulation.run_tubeflow(
            cls.temp.name, simulation.parameter_text(4000, [(0, 0, 3), (40, 20, 4)]))
        cls.tr = export(cls.out, 1)[0]

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def test_run_log_is_shown_line_by_line(self):
        out = run_report(self.out).stdout
        lines = out.split("\n")
        at = next(k for k, line in enumerate(lines) if line.startswith("Runs of this set ("))
        self.assertIn("mode", lines[at + 1])
        self.assertIn("reference  seeds ", lines[at + 2])
        self.assertIn(" 4000 ", lines[at + 2])  # the transmitted molecules the run added
        self.assertEqual(lines[at + 3], "")

    def test_values_of_each_region_match_the_image_files(self):
        cases = [
            # label, options, region (X0, X1, Y0, Y1)
            ("whole map", [], (-5, 5, -5, 5)),
            ("centred square of side 2", ["--centre", "2"], (-1, 1, -1, 1)),
            ("centred square of two by two cells", ["--centre", "0.5"],
             (-0.25, 0.25, -0.25, 0.25)),
            # Edges on cell centres, which the region includes.
            ("region reaching the left and top edges", ["--region", "-4.75,0.25,-1,4.75"],
             (-4.75, 0.25, -1, 4.75)),
            ("the corner cell alone: its 3 x 3 block has 4 cells on the map",
             ["--region", "-5,-4.6,-5,-4.6"], (-5, -4.6, -5, -4.6)),
            ("a centred square beyond the map, clipped to it", ["--centre", "12"],
             (-5, 5, -5, 5)),
            ("a region beyond one edge", ["--region", "3,9,-1,1"], (3, 5, -1, 1)),
        ]
        for label, options, region in cases:
            with self.subTest(label):
                result = run_report(self.out, *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                region_line = re.search(r"Region: .*", result.stdout).group(0)
                clipped = options in (["--centre", "12"], ["--region", "3,9,-1,1"])
                self.assertEqual("clipped" in region_line, clipped, region_line)
                self.assertIn(f"x from {region[0]:g} to {region[1]:g}, y from {region[2]:g} "
                              f"to {region[3]:g}", region_line)
                rows = csv_rows(self.out)
                self.assertEqual(len(rows), 2)
                for placement, row in enumerate(rows, start=1):
                    counts = image(self.out, placement)
                    fields = export(self.out, placement)
                    want = expected_row(counts, self.tr, fields[6], region)
                    want.update(placement=placement, landed=sum(map(sum, counts)))
                    want["LIS"], want["LOS"], want["DB"] = (v / self.tr for v in
                                                             (fields[7], fields[8], fields[12]))
                    self.assertEqual(want["landed"], self.tr - fields[7] - fields[8])
                    check_row(self, row, want, f"placement {placement}")
                    if want["region_cells"] > 1:
                        self.assertGreaterEqual(float(row["uniformity_se"]), 0)

    def test_a_region_without_cells_and_bad_options_are_refused(self):
        cases = [
            (["--centre", "0.4"], "holds no cell centre"),
            (["--region", "1,0,0,1"], "X0 must not exceed X1"),
            (["--region", "0,1,0"], "four numbers"),
            (["--centre", "-2"], "positive side length"),
            (["--centre", "2", "--region", "0,1,0,1"], "not allowed with"),
        ]
        for options, message in cases:
            with self.subTest(options):
                result = run_report(self.out, *options)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                self.assertNotIn("Traceback", result.stderr)

    def test_what_stands_at_a_result_name_is_refused_at_once(self):
        """A named pipe, a device or a file larger than it can be at a name
        the report reads: one line naming it, within its time limit and
        without holding the file in memory."""
        def sparse(name):
            with open(name, "wb") as f:
                f.truncate(1 << 36)
        cases = [
            ("Runs.txt", os.mkfifo, "a named pipe (FIFO), not a regular file"),
            ("Statistics_export_Config1.txt", lambda name: os.symlink("/dev/zero", name),
             "a character device, not a regular file"),
            ("Image_Config1.txt", sparse, "68719476736 bytes, more than the"),
        ]
        for name, make, message in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                out = os.path.join(d, "out")
                shutil.copytree(self.out, out)
                os.remove(os.path.join(out, name))
                make(os.path.join(out, name))
                result = subprocess.run([REPORT, out], capture_output=True, text=True, timeout=30)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(f"{name}: {message}", result.stderr)
                self.assertEqual(result.stderr.count("\n"), 1, result.stderr)

    def test_the_run_is_found_from_its_parameter_file(self):
        # By its parameter file's Path, relative to the working directory,
        # and by default from ./SimulationParameters/parameters.txt.
        for arguments in (["SimulationParameters/parameters.txt"], []):
            with self.subTest(arguments):
                result = subprocess.run([REPORT, *arguments], capture_output=True, text=True,
                                        timeout=120, cwd=self.temp.name)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertIn("Written: out/summary.csv", result.stdout)
        with tempfile.TemporaryDirectory() as d:
            result = subprocess.run([REPORT], capture_output=True, text=True, timeout=120,
                                    cwd=d)
        self.assertEqual(result.returncode, 1)
        real = os.path.realpath(d)
        self.assertIn(f"{real}/SimulationParameters/parameters.txt: no such file (the default "
                      f"parameter file; working directory {real})", result.stderr)

    def test_region_auto_finds_the_flat_zone_of_the_flux(self):
        # A flux that rises with the square of the distance from (1, -1)
        # beyond 0.8 radii and is flat within: the flattest square of side 1
        # lies about that point (not about (-1, 1), where a map read
        # transposed would put it), on the maps of two placements; the
        # report names it.
        centres = (np.arange(41) + 0.5) * 10 / 41 - 5
        x, y = np.meshgrid(centres, centres)  # rows along y, columns along x
        distance = np.hypot(x - 1, y + 1)
        rng = np.random.default_rng(21)
        maps = [rng.poisson(200 * (1 + rise * np.maximum(distance - 0.8, 0) ** 2))
                for rise in (5.0, 20.0)]
        (x0, x1, y0, y1), flatness = flat_region.flattest_square(maps, maps, 1e6, 1.0, 41, 10.0)
        self.assertAlmostEqual(x1 - x0, 4 * 10 / 41)  # the 4 cells of one radius
        self.assertLess(math.hypot((x0 + x1) / 2 - 1, (y0 + y1) / 2 + 1), 0.3)
        self.assertLess(flatness, 0.02)
        with tempfile.TemporaryDirectory() as d:
            fixtures.write_run(d, maps, 1000000)
            result = run_report(d, "--region", "auto", "1")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(f"Region (--region auto 1: the square where the smooth flux is "
                          f"flattest", result.stdout)
            self.assertIn(f"x from {x0:.4g} to {x1:.4g}, y from {y0:.4g} to {y1:.4g}", result.stdout)
            bad = run_report(d, "--region", "auto", "big")
            self.assertEqual(bad.returncode, 2)
            self.assertIn("'auto big' is not auto SIZE with a side above 0", bad.stderr)

    def test_the_parameter_table_gives_seeds_and_counts_in_full(self):
        from tubeflow import parameter_file, titles
        parameters = parameter_file.read_parameters(parameter_file.SAMPLE)
        parameters.set("Seed0", "1234567")
        parameters.set("TargetTransmitted", "123456789")
        texts = {name: text for name, text, _, _ in titles.parameter_rows(parameters.typed())}
        self.assertEqual((texts["Seed0"], texts["TargetTransmitted"]), ("1234567", "123456789"))

    def test_html_page_is_self_contained_and_holds_the_table(self):
        result = run_report(self.out, "--centre", "2", "--html")
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.out, "report.html"), encoding="utf-8") as f:
            text = f.read()
        self.assertIn("<title>Tube of 2 radii, exit angle 0°, molecular flow; 2 placements"
                      "</title>", text)
        self.assertIn("Comment of the parameter file: a small run of the tools&#x27; tests",
                      text)
        page = TablePage()
        page.feed(text)
        header, *rows = page.rows
        self.assertEqual(header[0], "N")
        self.assertEqual(len(rows), 2)
        by_csv = csv_rows(self.out)
        column = [t for _, t in report.SHOWN].index("mean flux")
        for row, line in zip(rows, by_csv):
            value, error = (float(v) for v in row[column].split(" ± "))
            self.assertAlmostEqual(value, float(line["mean_flux"]), delta=1e-3 * value)
            self.assertAlmostEqual(error, float(line["mean_flux_se"]), delta=0.05 * error)
        # The comparison in its two scales, two maps, two geometry views, the
        # angular and the crossings figure, all embedded; nothing is fetched
        # from elsewhere.
        self.assertEqual(len(page.images), 8)
        for source in page.images:
            self.assertTrue(source.startswith("data:image/png;base64,"), source[:40])
        self.assertNotRegex(text, r'(src|href)="(https?:|//)')


COPIES = ("--threads", "2", "--copies", "16")


class TestRotatedCopies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.temp = tempfile.TemporaryDirectory()
        cls.out = simulation.run_tubeflow(
            cls.temp.name, simulation.parameter_text(3000, [(0, 0, 3), (40, 20, 4)]),
            options=COPIES)
        cls.tr = export(cls.out, 1)[0]

    @classmethod
    def tearDownClass(cls):
        cls.temp.cleanup()

    def test_errors_come_from_the_second_moments(self):
        cases = [
            # label, options, region
            ("whole map", [], (-5, 5, -5, 5)),
            ("centred square of side 4", ["--centre", "4"], (-2, 2, -2, 2)),
            ("the angular window, whose W2 gives the exact error",
             ["--region", ",".join(map(str, WINDOW))], WINDOW),
            ("the corner cell alone", ["--region", "-5,-4.6,-5,-4.6"], (-5, -4.6, -5, -4.6)),
        ]
        weighted = False
        for label, options, region in cases:
            with self.subTest(label):
                result = run_report(self.out, *options)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                for placement, row in enumerate(csv_rows(self.out), start=1):
                    counts = image(self.out, placement)
                    (lis2, los2, db2, w2), cell_squares = squares(self.out, placement)
                    fields = export(self.out, placement)
                    want = expected_row(counts, self.tr, fields[6], region, cell_squares, w2)
                    landed = sum(map(sum, counts))
                    self.assertEqual(landed, self.tr - fields[7] - fields[8])
                    self.assertEqual(float(row["landed"]), landed)
                    weighted |= landed != int(landed)
                    for name, count, square in (("LIS", fields[7], lis2),
                                                ("LOS", fields[8], los2),
                                                ("DB", fields[12], db2)):
                        p, q = count / self.tr, square / self.tr
                        want[name] = p
                        # As the statistics file writes it, to six digits.
                        se = math.sqrt(max(q - p * p, 0) / self.tr)
                        self.assertAlmostEqual(float(row[name + "_se"]), se, delta=1e-5 * se,
                                               msg=f"placement {placement}, {name}_se")
                    check_row(self, row, want, f"placement {placement}")
        self.assertTrue(weighted, "the copies left whole counts: the case tests nothing")

    def test_walking_copies_take_the_tube_second_moments(self):
        # A tilted exit face: the copies walk and the tube's counts are
        # weights; the report's errors of the tube's coefficients and of LOS
        # are those the engine prints from Squares_Tube.txt. On a map that
        # most copies miss, LOS holds most of TR, spread over many molecules
        # of small weight in TR: LOS2 then lies below LOS^2/TR, and only the
        # bound over all MolNum molecules, LOS^2/MolNum, holds.
        cases = [
            # label, MapSize, --copies, LOS2 below LOS^2/TR
            ("a map of side 10", 10, "16", False),
            ("a map of side 0.5 that most copies miss", 0.5, "64", True),
        ]
        for label, size, copies, below in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as temp:
                out = simulation.run_tubeflow(
                    temp, simulation.parameter_text(1500, [(0, 0, 3)], ExitAngle=20, UptakeProbability=0.05,
                                                    MapSize=size),
                    options=("--threads", "2", "--copies", copies))
                (_, los2, _, _), _ = squares(out, 1)
                fields = export(out, 1)
                self.assertEqual(los2 < fields[8] ** 2 / fields[0], below)
                result = run_report(out)
                self.assertEqual(result.returncode, 0, result.stderr)
                printed = {}
                for file_name in ("Statistics_Tube.txt", "Statistics_Substrate_Config1.txt"):
                    with open(os.path.join(out, file_name)) as f:
                        for line in f:
                            if " Coefficient = " in line and " ste " in line:
                                name, rest = line.split(" Coefficient = ")
                                printed[name] = float(rest.split(" ste ")[1].split()[0])
                for words, name in (("transmission coefficient (TR)", "Transmission"),
                                    ("backscatter coefficient (BS)", "Backscatter"),
                                    ("uptake coefficient (UT)", "Uptake")):
                    line = next(l for l in result.stdout.splitlines() if words in l)
                    self.assertAlmostEqual(float(line.rsplit("± ", 1)[1]), printed[name],
                                           delta=0.01 * printed[name], msg=words)
                row = csv_rows(out)[0]
                self.assertAlmostEqual(float(row["LOS_se"]), printed["LOS"], delta=1e-5 * printed["LOS"])
                self.assertEqual(float(row["transmitted"]), fields[0])  # TR in full, a sum of weights

    def test_every_coefficient_has_the_error_the_engine_prints(self):
        # Walking copies through a tube with a hole, a placement one radius
        # out where a quarter of TR desorbs back: the report's table and
        # tube lines and the Python interface give each coefficient's error
        # as the engine's files write it (the engine's one formula: DB's a
        # ratio's, from DB_TR), not one of their own. A Squares_Tube.txt of an
        # earlier version, without DB_TR, is read too.
        with tempfile.TemporaryDirectory() as temp:
            out = simulation.run_tubeflow(
                temp, simulation.parameter_text(600, [(0, 0, 1), (20, 0, 4)], HoleEnabled=1, HolePosition=1.6,
                                                HoleRadius=0.3, UptakeProbability=0.02),
                options=("--threads", "2", "--copies", "16"))
            printed = {}
            for file_name, key in (("Statistics_Tube.txt", ""), ("Statistics_Substrate_Config1.txt", "1 "),
                                   ("Statistics_Substrate_Config2.txt", "2 ")):
                with open(os.path.join(out, file_name)) as f:
                    for line in f:
                        if " Coefficient = " in line and " ste " in line:
                            name, rest = line.split(" Coefficient = ")
                            printed[key + name] = float(rest.split(" ste ")[1].split()[0])
            self.assertIn("1 DB", printed)
            result = run_report(out)
            self.assertEqual(result.returncode, 0, result.stderr)
            for words, name in (("transmission coefficient (TR)", "Transmission"),
                                ("transmission through the hole (TRH)", "Transmission through hole"),
                                ("backscatter coefficient (BS)", "Backscatter"),
                                ("uptake coefficient (UT)", "Uptake"),
                                ("last event a wall collision (TR_LTC)", "LTC")):
                line = next(l for l in result.stdout.splitlines() if words in l)
                self.assertAlmostEqual(float(line.rsplit("± ", 1)[1]), printed[name],
                                       delta=0.005 * printed[name], msg=words)
            run = tubeflow.open_run(out)
            self.assertEqual(run.transmission[1], printed["Transmission"])
            python_rows = run.placements()
            for n, row in enumerate(csv_rows(out), start=1):
                for name in ("LIS", "LOS", "DB"):
                    if f"{n} {name}" not in printed:
                        continue
                    self.assertAlmostEqual(float(row[name + "_se"]), printed[f"{n} {name}"],
                                           delta=1e-6 * printed[f"{n} {name}"], msg=f"{n} {name}")
                    self.assertEqual(python_rows[n - 1][name + "_se"], printed[f"{n} {name}"], f"{n} {name}")
                self.assertEqual(float(row["transmission_se"]), printed["Transmission"])
            tube_file = os.path.join(out, "Squares_Tube.txt")
            with open(tube_file) as f:
                lines = f.read().rstrip("\n").split("\n")
            with open(tube_file, "w") as f:
                f.write("\n".join(["SUMS OF SQUARED WEIGHTS PER MOLECULE", lines[1]]
                                  + [line.rsplit(" ", 1)[0] for line in lines[2:]]) + "\n")
            result = run_report(out)
            self.assertEqual(result.returncode, 0, result.stderr)

    def test_damaged_squares_tube_file(self):
        # A set of walking copies: a second moment of the tube's ends outside
        # [Y^2/MolNum, Y] or a product with TR outside [X2, X] cannot belong
        # to these counts; the report refuses it with the file and line
        # instead of printing errors of 0 (a negative variance, clamped), in
        # the words of the engine, which it asks (tubeflow --check-set).
        with tempfile.TemporaryDirectory() as temp:
            out = simulation.run_tubeflow(
                temp, simulation.parameter_text(1500, [(0, 0, 3)], ExitAngle=20), options=COPIES)
            name = os.path.join(out, "Squares_Tube.txt")
            with open(name) as f:
                good = f.read().rstrip("\n").split("\n")

            def field(line, j, value):
                return lambda ls: ls[:line - 1] + [" ".join(
                    value if k == j else v for k, v in enumerate(ls[line - 1].split(" ")))] + ls[line:]
            cases = [
                # label, change of the lines, message
                ("TR2 below TR^2/MolNum", field(2, 0, "1"),
                 "line 2 field 1: TR2 = 1 lies outside [TR^2/MolNum, TR]"),
                ("BS2 above BS", field(2, 2, "1e9"), "line 2 field 3: BS2 = 1000000000 lies outside [BS^2/MolNum, BS]"),
                ("LOS_TR above LOS", field(3, 1, "1e9"), "line 3 field 2: LOS_TR = 1000000000 lies outside"),
                ("W_TR below W2", field(3, 2, "0"), "line 3 field 3: W_TR = 0 lies outside"),
            ]
            for label, change, message in cases:
                with self.subTest(label):
                    with open(name, "w") as f:
                        f.write("\n".join(change(good)) + "\n")
                    result = run_report(out)
                    self.assertEqual(result.returncode, 1, label)
                    self.assertIn(f"{name} {message}", result.stderr)
                    self.assertNotIn("Traceback", result.stderr)
            with open(name, "w") as f:
                f.write("\n".join(good) + "\n")
            self.assertEqual(run_report(out).returncode, 0)
        # Sums that fit the counts of a set whose copies are made at the
        # exit (weights 0 or 1 in TR) belong to another set all the same:
        # no run of a straight exit without a hole writes the file.
        stray = os.path.join(self.out, "Squares_Tube.txt")
        lines = [f"{export(self.out, 1)[0]!r} 0 {export(self.out, 1)[2]!r} 0"]
        lines += [f"{export(self.out, n)[7]!r} {export(self.out, n)[8]!r} {squares(self.out, n)[0][3]!r}"
                  for n in (1, 2)]
        try:
            with open(stray, "w") as f:
                f.write("SUMS OF SQUARED WEIGHTS PER MOLECULE\n" + "\n".join(lines) + "\n")
            result = run_report(self.out)
            self.assertEqual(result.returncode, 1, result.stdout)
            self.assertIn(f"{stray} is present, but the rotated copies of this tube", result.stderr)
        finally:
            os.remove(stray)

    def test_damaged_or_missing_squares_files(self):
        cases = [
            # label, change of the lines of Squares_Config2.txt, what follows the
            # file's name in the message: the report's own reading of a line,
            # or the engine's refusal of sums that do not belong to the counts
            ("another heading", lambda ls: ["SUMS"] + ls[1:], ": line 1"),
            ("three sums on line 2", lambda ls: [ls[0], ls[1].rsplit(" ", 1)[0]] + ls[2:],
             ": line 2: 3 fields"),
            ("a short row", lambda ls: ls[:5] + [ls[5].split("\t", 1)[1]] + ls[6:],
             ": line 6: 19 counts"),
            ("a row of text", lambda ls: ls[:4] + ["a\tb"] + ls[5:], ": line 5: not a row"),
            ("a negative cell", lambda ls: ls[:3] + ["-1" + ls[3][ls[3].index("\t"):]] + ls[4:],
             ": line 4: a count that is negative"),
            ("a cell larger than its count", lambda ls: ls[:12] + ["\t".join(["4000"] * 20)]
             + ls[13:], " line 13 field 1: the cell's sum of squares 4000 lies outside [C^2/TR, C]"),
            ("LOS2 larger than LOS", lambda ls: [ls[0], " ".join(
                v if j != 1 else "1e9" for j, v in enumerate(ls[1].split()))] + ls[2:],
             " line 2 field 2: LOS2 = 1000000000 lies outside [LOS^2/TR, LOS]"),
            ("a missing row", lambda ls: ls[:-1], ": 19 rows, MapCells is 20"),
            ("a region of R2 off the map", lambda ls: [ls[0], ls[1] + " 0 2 3 20 25"] + ls[2:],
             ": line 2: the region of R2"),
            ("R2 where the first placement's file holds none",
             lambda ls: [ls[0], ls[1] + " 0.5 2 3 2 3"] + ls[2:],
             " line 2 names another region for R2 than Squares_Config1.txt"),
        ]
        name = os.path.join(self.out, "Squares_Config2.txt")
        with open(name) as f:
            good = f.read()
        try:
            for label, change, message in cases:
                with self.subTest(label):
                    with open(name, "w") as f:
                        f.write("\n".join(change(good.rstrip("\n").split("\n"))) + "\n")
                    result = run_report(self.out)
                    self.assertEqual(result.returncode, 1, label)
                    self.assertIn(f"{name}{message}", result.stderr)
                    self.assertNotIn("Traceback", result.stderr)
            # Without its squares file a placement keeps the binomial errors,
            # an upper bound, and the report says so.
            os.remove(name)
            result = run_report(self.out, "--centre", "4")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn(f"note: {name} is missing: the errors of placement 2", result.stderr)
            row = csv_rows(self.out)[1]
            want = expected_row(image(self.out, 2), self.tr, export(self.out, 2)[6],
                                (-2, 2, -2, 2))
            check_row(self, row, {n: want[n] for n in ("mean_flux_se", "peak_flux_se")},
                      "placement 2 without squares")
        finally:
            with open(name, "w") as f:
                f.write(good)

    def test_weighted_maps_give_the_values_of_whole_counts(self):
        # The same molecules through the tube, carried onto the substrates
        # once or as 8 rotated copies of weight 1/8: the report's values agree
        # within their errors, and the uniformity, whose counting noise is then
        # the sum of squared weights and no longer the count, is not lost in
        # that noise (taking the count out would leave about 0). The copies'
        # LOS error is smaller; the uniformity's error with copies is an upper
        # bound, about that of whole molecules, so it is not compared.
        simulation.require_tubeflow()
        rows = {}
        with tempfile.TemporaryDirectory() as d:
            for copies in ("1", "8"):
                directory = os.path.join(d, copies)
                # Far from the exit (placement 2) the map is flat over the
                # region, and the counting noise is most of its spread.
                simulation.write_parameters(directory, simulation.parameter_text(
                    50000, [(0, 0, 3), (0, 0, 6)], TubeLength=4))
                os.mkdir(os.path.join(directory, "out"))
                engine = subprocess.run([simulation.TUBEFLOW, "--threads", "2", "--copies",
                                         copies], cwd=directory, capture_output=True,
                                        text=True, timeout=120)
                self.assertEqual(engine.returncode, 0, engine.stderr)
                rows[copies] = report.read_run(os.path.join(directory, "out"),
                                               centre=3.0)["rows"]
                with open(os.path.join(directory, "out", "Image_Config1.txt")) as f:
                    self.assertEqual("." in f.read(), copies == "8")  # weighted counts
        for plain, weighted in zip(rows["1"], rows["8"]):
            for name in ("mean_flux", "uniformity", "LOS", "map_fraction"):
                with self.subTest(placement=plain["placement"], value=name):
                    error = math.hypot(plain[name + "_se"], weighted[name + "_se"])
                    self.assertLess(abs(plain[name] - weighted[name]), 3 * error)
            self.assertLess(weighted["LOS_se"], plain["LOS_se"])


class TestWalkingCopiesRegionErrors(unittest.TestCase):
    # A map of 4 x 4 cells of side 1 whose copies walk: the mean over the
    # angular window (rows and columns 1 to 3) and over the region of R2
    # (rows and columns 0 to 1) is a share of TR, whose weights vary too; its
    # error is that of the ratio, sqrt(S2 - 2 p XT + p^2 TR2), from the
    # region's S2 (W2, R2) and its products with TR (W_TR, R_TR). The
    # fraction of the entering gas counts out of MolNum whole molecules and
    # takes S2 alone.
    COUNTS = [[0.5, 0.25, 0, 0], [0.75, 1.0, 0.5, 0.25], [0, 0.5, 1.5, 0.75], [0, 0.25, 0.75, 0.5]]
    PARAMS = {"MapCells": 4, "MapSize": 4.0, "AngularWindowOffsetY": 0, "AngularWindowOffsetX": 0,
              "AngularWindowSize": 2}
    TR, MOLNUM, TR2 = 10.0, 40.0, 8.0

    def row(self, region, tube_squares):
        counts = report.np.array(self.COUNTS)
        squares = {"LIS2": 1.0, "LOS2": 0.5, "DB2": 0.0, "W2": 3.0, "R2": 1.25, "R2_cells": (0, 1, 0, 1),
                   "map": counts / 2}
        return report.placement_row(1, {"PlacementAngle": 0, "TiltAngle": 0, "Distance": 3}, counts,
                                    {"LIS": 1.5, "LOS": 1.0, "DB": 0.0}, {"TR": self.TR, "MolNum": self.MOLNUM},
                                    region, self.PARAMS, squares, tube_squares)

    def test_the_mean_over_an_exact_region_takes_the_products_with_TR(self):
        tube = {"TR2": self.TR2, 1: {"LIS_TR": 1.25, "LOS_TR": 0.75, "W_TR": 4.5, "R_TR": 2.0}}
        scale = math.pi / self.TR  # (MapCells / MapSize)^2 pi / TR
        cases = [
            # label, region, its count, cells, S2, product with TR
            ("the angular window", (-0.5, 1.5, -0.5, 1.5), 6.0, 9, 3.0, 4.5),
            ("the region of R2", (-1.5, -0.5, -1.5, -0.5), 2.5, 4, 1.25, 2.0),
        ]
        for label, region, count, cells, s2, product in cases:
            with self.subTest(label):
                row = self.row(region, tube)
                p = count / self.TR
                # 6/10: 3 - 2 (0.6) 4.5 + 0.36 (8) = 0.48; 2.5/10: 1.25 - 1 + 0.5 = 0.75.
                variance = s2 - 2 * p * product + p * p * self.TR2
                self.assertAlmostEqual(variance, {9: 0.48, 4: 0.75}[cells])
                self.assertAlmostEqual(row["mean_flux"], scale * count / cells)
                self.assertAlmostEqual(row["mean_flux_se"], scale * math.sqrt(variance) / cells)
                self.assertAlmostEqual(row["region_fraction_se"],
                                       math.sqrt(s2 - count * count / self.MOLNUM) / self.MOLNUM)

    def test_the_products_come_with_the_region_they_belong_to(self):
        # A set of walking copies over the region of --centre: Squares_Tube.txt
        # holds R_TR where Squares_Config1.txt holds R2, and only there; the
        # report refuses either without the other, as the engine does.
        with tempfile.TemporaryDirectory() as temp:
            out = simulation.run_tubeflow(temp, simulation.parameter_text(1500, [(0, 0, 3)], ExitAngle=20),
                                          options=COPIES + ("--centre", "2"))
            tube, first = os.path.join(out, "Squares_Tube.txt"), os.path.join(out, "Squares_Config1.txt")
            originals = {}
            for name in (tube, first):
                with open(name) as f:
                    originals[name] = f.read()

            def without(name, line, fields):
                lines = originals[name].rstrip("\n").split("\n")
                lines[line - 1] = " ".join(v for j, v in enumerate(lines[line - 1].split(" ")) if j not in fields)
                with open(name, "w") as f:
                    f.write("\n".join(lines) + "\n")
            cases = [
                # label, file changed, its line and the fields taken out, message
                ("no R_TR", tube, 3, {3}, f"{tube} line 3 has 4 fields: expected "),
                ("no R2", first, 2, {4, 5, 6, 7, 8}, f"{tube} line 3 has 5 fields: expected "),
            ]
            for label, name, line, fields, message in cases:
                with self.subTest(label):
                    without(name, line, fields)
                    result = run_report(out)
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(message, result.stderr)
                    self.assertIn("R_TR", result.stderr)
                    with open(name, "w") as f:
                        f.write(originals[name])
            self.assertEqual(run_report(out).returncode, 0)


class TestRankingVerdict(unittest.TestCase):
    def test_verdict_says_how_many_molecules_a_ranking_needs(self):
        with tempfile.TemporaryDirectory() as d:
            # Two placements that differ a little, and one far away.
            out = simulation.run_tubeflow(
                d, simulation.parameter_text(3000, [(0, 0, 3), (0, 0, 3.1), (0, 0, 8)]))
            result = run_report(out, "--centre", "2", "--rank", "mean")
            self.assertEqual(result.returncode, 0, result.stderr)
            rows = {int(r["placement"]): r for r in csv_rows(out)}
            tr = export(out, 1)[0]
            mean = {n: float(r["mean_flux"]) for n, r in rows.items()}
            se = {n: float(r["mean_flux_se"]) for n, r in rows.items()}
            self.assertIn("Ranked by mean (largest mean flux coefficient first): 1, 2, 3",
                          result.stdout)
            # 1 and 2 are not told apart at 95 % one-sided (z = 1.645), nor
            # equivalent within the default 1 % of their mean; 2 and 3 differ.
            # A run of the reference mode keeps no batches: independent errors.
            z = 1.6448536
            error = math.hypot(se[1], se[2])
            d = mean[1] - mean[2]
            tolerance = 0.01 * (mean[1] + mean[2]) / 2
            self.assertLess(d, z * error)
            self.assertGreater(d + z * error, tolerance)
            self.assertGreater(mean[2] - mean[3], z * math.hypot(se[2], se[3]))
            needed = tr * (z * error / d) ** 2
            if d < tolerance:
                needed = min(needed, tr * (z * error / (tolerance - d)) ** 2)
            self.assertIn("as if the placements were independent", result.stdout)
            match = re.search(r"More molecules are needed: about ([\d ]+) transmitted",
                              result.stdout)
            self.assertIsNotNone(match, result.stdout)
            self.assertAlmostEqual(int(match.group(1).replace(" ", "")), needed,
                                   delta=0.06 * needed)
            self.assertIn("Placement 2 is better than 3 by", result.stdout)

            result = run_report(out, "--region", "-5,5,-5,5", "--rank", "peak")
            self.assertIn("Ranked by peak", result.stdout)


class TestStandardErrors(unittest.TestCase):
    def test_errors_match_the_spread_over_independent_runs(self):
        # The errors against the spread of the values over runs that differ
        # only in their seeds. With 24 runs the spread itself is known to
        # about 15 %. With rotated copies the mean over a region other than
        # the angular window, and the uniformity, have upper bounds for their
        # errors: only the lower side is tested. Copies that walk (an exit
        # face tilted by 20 degrees) with an error target no run reaches over
        # --centre 4, whose R2 and R_TR the runs keep: the mean over that
        # region and over the window is a share of TR whose weights vary, with
        # the exact error of a ratio. A continued set is two runs of 4000,
        # whose second reads the second moments and products back.
        runs = 24
        walking = COPIES + ("--target-error", "0.01%", "--centre", "4")
        cases = [
            # label, options, region, quantity, has an upper bound only
            ("whole molecules", (), {"centre": 4.0}, "mean_flux", False),
            ("whole molecules", (), {"centre": 4.0}, "uniformity", False),
            ("copies", COPIES, {"centre": 4.0}, "mean_flux", True),
            ("copies", COPIES, {"centre": 4.0}, "uniformity", True),
            ("copies, continued", COPIES, {"region": WINDOW}, "mean_flux", False),
            ("walking copies", walking, {"centre": 4.0}, "mean_flux", False),
            ("walking copies", walking, {"region": WINDOW}, "mean_flux", False),
            ("walking copies, continued", walking, {"centre": 4.0}, "mean_flux", False),
        ]
        rows = {}
        with tempfile.TemporaryDirectory() as d:
            sets = {}  # label: the output directories of its sets
            for label, options, _, _, _ in cases:
                if label in sets:
                    continue
                sets[label] = []
                tilt = {"ExitAngle": 20} if label.startswith("walking") else {}
                for seed in range(runs):
                    text = simulation.parameter_text(4000, [(0, 0, 3)],
                                                     Seed0=1000 + 7919 * seed,
                                                     Seed1=5000 + 104729 * seed, **tilt)
                    for _ in range(2 if label.endswith("continued") else 1):
                        out = simulation.run_tubeflow(os.path.join(d, label, str(seed)), text,
                                                      options=options)
                    sets[label].append(out)
            for label, _, region, _, _ in cases:
                rows[(label, tuple(region.items()))] = [report.read_run(out, **region)["rows"][0]
                                                        for out in sets[label]]
        for label, _, region, name, bound in cases:
            found = rows[(label, tuple(region.items()))]
            values = [r[name] for r in found]
            mean = sum(values) / runs
            spread = math.sqrt(sum((v - mean) ** 2 for v in values) / (runs - 1))
            error = sum(r[name + "_se"] for r in found) / runs
            with self.subTest(f"{label}, {name}, {region}"):
                self.assertGreater(error, 0.55 * spread)
                if not bound:
                    self.assertLess(error, 1.6 * spread)


if __name__ == "__main__":
    unittest.main()
