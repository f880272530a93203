#!/usr/bin/python3
"""Tests of tools/tubeflow-report against small simulations: every number of
the table recomputed here from the image and export files, for a table of
regions that reach the map's edges; the ranking verdict; the HTML page."""

import csv
import html.parser
import math
import os
import re
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simulation  # noqa: E402

REPORT = os.path.join(simulation.TOOLS, "tubeflow-report")
from tubeflow import report  # noqa: E402

CELLS, SIZE = 20, 10.0
CENTRES = [-SIZE / 2 + (k + 0.5) * SIZE / CELLS for k in range(CELLS)]


def run_report(directory, *options):
    return subprocess.run([REPORT, directory, *options], capture_output=True, text=True,
                          timeout=120)


def image(out, n):
    with open(os.path.join(out, f"Image_Config{n}.txt")) as f:
        return [[int(c) for c in line.rstrip("\n").rstrip("\t").split("\t")] for line in f]


def export(out, n):
    with open(os.path.join(out, f"Statistics_export_Config{n}.txt")) as f:
        return [float(v) for v in f.read().split("\n")[1].split(" ")]


def expected_row(counts, tr, molnum, region):
    """The report's values for one map, computed cell by cell."""
    x0, x1, y0, y1 = region
    k = (CELLS / SIZE) ** 2 * math.pi / tr
    inside = [(r, c) for r in range(CELLS) for c in range(CELLS)
              if x0 <= CENTRES[c] <= x1 and y0 <= CENTRES[r] <= y1]
    values = [counts[r][c] for r, c in inside]
    n, total = len(values), sum(values)
    mean = total / n
    s2 = sum((v - mean) ** 2 for v in values) / (n - 1) if n > 1 else 0.0
    uniformity = (math.sqrt(max(s2 - mean, 0) / (1 - 1 / tr)) / mean
                  if mean > 0 and n > 1 else math.nan)
    best = None
    for r, c in inside:
        block = [counts[i][j] for i in range(r - 1, r + 2) for j in range(c - 1, c + 2)
                 if 0 <= i < CELLS and 0 <= j < CELLS]
        average = sum(block) / len(block)
        if best is None or average > best[0]:
            best = (average, sum(block), len(block), r, c)
    _, b, m, r, c = best
    landed = sum(map(sum, counts))
    return {"region_cells": n, "mean_flux": k * mean, "transmitted": tr, "entered": molnum,
            "transmission": tr / molnum, "map_fraction": landed / molnum,
            "map_fraction_se": math.sqrt(landed / molnum * (1 - landed / molnum) / molnum),
            "region_fraction": total / molnum,
            "mean_flux_se": k * math.sqrt(total * (1 - total / tr)) / n,
            "peak_flux": k * b / m, "peak_flux_se": k * math.sqrt(b * (1 - b / tr)) / m,
            "peak_x": CENTRES[c], "peak_y": CENTRES[r], "uniformity": uniformity}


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
                    for name, value in want.items():
                        if isinstance(value, float) and math.isnan(value):
                            self.assertEqual(row[name], "nan", name)
                        else:
                            self.assertAlmostEqual(float(row[name]), value,
                                                   delta=1e-7 * abs(value) + 1e-12,
                                                   msg=f"placement {placement}, {name}")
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


class TestRotatedCopies(unittest.TestCase):
    def test_weighted_maps_give_the_values_of_whole_counts(self):
        # The same molecules through the tube, carried onto the substrates
        # once or as 8 rotated copies of weight 1/8: the report's values agree
        # within their errors, and the uniformity, whose counting noise is then
        # the sum of squared weights and no longer the count, is not lost in
        # that noise (taking the count out would leave about 0).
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
            self.assertLess(weighted["uniformity_se"], plain["uniformity_se"])
            self.assertLess(weighted["LOS_se"], plain["LOS_se"])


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
            # 1 and 2 lie within two errors of each other; 2 and 3 do not.
            error = math.hypot(se[1], se[2])
            self.assertLess(mean[1] - mean[2], 2 * error)
            self.assertGreater(mean[2] - mean[3], 2 * math.hypot(se[2], se[3]))
            needed = tr * (2 * error / (mean[1] - mean[2])) ** 2
            match = re.search(r"More molecules are needed: about ([\d ]+) transmitted",
                              result.stdout)
            self.assertIsNotNone(match, result.stdout)
            self.assertAlmostEqual(int(match.group(1).replace(" ", "")), needed,
                                   delta=0.06 * needed)
            self.assertNotIn("Placements 2 and 3", result.stdout)

            result = run_report(out, "--region", "-5,5,-5,5", "--rank", "peak")
            self.assertIn("Ranked by peak", result.stdout)


class TestStandardErrors(unittest.TestCase):
    def test_errors_match_the_spread_over_independent_runs(self):
        # The mean's and the uniformity's errors against the spread of the
        # values over runs that differ only in their seeds. With 24 runs the
        # spread itself is known to about 15 %.
        runs = 24
        values = {"mean_flux": [], "uniformity": []}
        errors = {"mean_flux": [], "uniformity": []}
        with tempfile.TemporaryDirectory() as d:
            for seed in range(runs):
                text = simulation.parameter_text(4000, [(0, 0, 3)], Seed0=1000 + 7919 * seed,
                                                 Seed1=5000 + 104729 * seed)
                out = simulation.run_tubeflow(os.path.join(d, str(seed)), text)
                row = report.read_run(out, centre=4.0)["rows"][0]
                for name in values:
                    values[name].append(row[name])
                    errors[name].append(row[name + "_se"])
        for name in values:
            mean = sum(values[name]) / runs
            spread = math.sqrt(sum((v - mean) ** 2 for v in values[name]) / (runs - 1))
            error = sum(errors[name]) / runs
            with self.subTest(name):
                self.assertGreater(error, 0.55 * spread)
                self.assertLess(error, 1.6 * spread)


if __name__ == "__main__":
    unittest.main()
