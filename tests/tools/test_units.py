#!/usr/bin/python3
"""Tests of the results in physical units: the worked example of
doc/units.md against its hand calculation, the inlet given in several
units, the refusals of a units file, and the report's columns in units."""

import csv
import math
import os
import random
import signal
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
from tubeflow import units  # noqa: E402

EXAMPLE = simulation.UNITS_EXAMPLE


def units_file(directory, text):
    name = os.path.join(directory, "units.txt")
    with open(name, "w") as f:
        f.write(text)
    return name


class TestUnits(unittest.TestCase):
    def test_worked_example_matches_the_hand_calculation(self):
        with tempfile.TemporaryDirectory() as d:
            physical = units.read_units(units_file(d, EXAMPLE))
        # The sample units file, which the README's study uses, is this example.
        self.assertEqual(units.read_units(os.path.join(simulation.TOOLS, os.pardir,
                                                       "SimulationParameters", "units.txt")),
                         physical)
        tube = units.tube_figures(physical, 0.25)
        flux = units.flux_density(physical, 0.5, tube["transmitted_rate"])
        got = {"entering": tube["entering_rate"].to("1/s"),
               "transmitted": tube["transmitted_rate"].to("1/s"),
               "throughput": tube["throughput"].to("Pa*m^3/s"),
               "pressure": tube["inlet_pressure"].to("Pa"),
               "conductance": tube["conductance"].to("L/s"),
               "flux": flux.to("1/cm^2/s"),
               "deposition": units.deposition_rate(physical, flux).to("nm/s")}
        # The numbers of doc/units.md, worked out by hand to five digits.
        hand = {"entering": 4.4780e17, "transmitted": 1.1195e17, "throughput": 4.6369e-4,
                "pressure": 19.838, "conductance": 0.023374, "flux": 7.1269e18,
                "deposition": 323.19}
        for name, value in hand.items():
            self.assertAlmostEqual(got[name].magnitude / value, 1, delta=1e-4, msg=name)
        # A bound of tubeflow-optimise in physical units, back to the flux
        # coefficient f = 0.5 of these figures.
        for text in ("323.19nm/s", "323.19 nm/s", "3.2319e-5 cm/s", "7.1269e18/cm^2/s"):
            _, bound = units.parse_bound(text)
            coefficient = units.flux_coefficient(physical, bound, tube["transmitted_rate"])
            self.assertAlmostEqual(coefficient / 0.5, 1, delta=1e-4, msg=text)

    def test_every_way_of_giving_the_inlet_gives_the_same_gas(self):
        rate = 4.477967e17  # molecules per second of 1 sccm
        kinds = [
            "InletFlow = 0.001 slm",
            "InletFlow = 7.435839e-7 mol/s",
            f"InletFlow = {rate:.7g} 1/s",
            # k_B T times the rate, at 300 K
            f"InletFlow = {rate * 1.380649e-23 * 300:.7g} Pa*m^3/s",
            f"InletFlow = {rate * 1.380649e-23 * 300 * 10:.7g} mbar*l/s",
            # the pressure whose gas enters at that rate
            "InletPressure = 19.837670 Pa",
        ]
        for line in kinds:
            with self.subTest(line), tempfile.TemporaryDirectory() as d:
                text = EXAMPLE.replace("InletFlow = 1 sccm", line)
                text = text.replace("300 K", "26.85 degC")
                rate_given = units.entering_rate(units.read_units(units_file(d, text)))
                self.assertAlmostEqual(rate_given.to("1/s").magnitude / rate, 1, delta=2e-6)

    def test_files_that_cannot_be_used_are_refused(self):
        cases = [
            ("TubeRadius = 0.5 mm\n", "TubeRadius = 3 s\n", "line 2: TubeRadius is 3 s, not"),
            ("TubeRadius = 0.5 mm\n", "TubeRadius = -1 mm\n", "it must be above 0"),
            ("TubeRadius = 0.5 mm\n", "tuberadius = 0.5 mm\n", "did you mean TubeRadius?"),
            ("TubeRadius = 0.5 mm\n", "", "missing TubeRadius"),
            ("InletFlow = 1 sccm\n", "", "missing InletFlow or InletPressure"),
            ("InletFlow = 1 sccm\n", "InletFlow = 1 sccm\nInletPressure = 1 Pa\n",
             "missing InletFlow or InletPressure"),
            ("InletFlow = 1 sccm\n", "InletFlow = 1 kg\n", "not a gas flow"),
            ("DepositDensity = 2.2 g/cm^3\n", "", "DepositMolarMass without DepositDensity"),
            ("StickingCoefficient = 0.1\n", "StickingCoefficient = 1.5\n", "from above 0 to 1"),
            ("Temperature = 300 K\n", "Temperature = hot\n", "not a number and unit"),
            # Texts whose evaluation would not end, or ended in a traceback.
            ("Temperature = 300 K\n", "Temperature = 300 K**2**0.5\n", "a power of a power is not taken"),
            ("Temperature = 300 K\n", "Temperature = 300 K**99\n", "the exponent 99 is larger than 12"),
            ("Temperature = 300 K\n", "Temperature = 300 (\n", "unbalanced parentheses"),
            ("Temperature = 300 K\n", "Temperature = 300 1/0\n", "it divides by zero"),
            ("Temperature = 300 K\n", "Temperature = 300 0**-1\n", "it divides by zero"),
            ("Temperature = 300 K\n", "Temperature = 0.5 -\n", "not a number and unit"),
            ("Temperature = 300 K\n", "Temperature = 1 ==9[1e-400\n", "'=' cannot stand in a unit"),
            ("Temperature = 300 K\n", "Temperature = 0.5 mol^0\n", "not of the kind of K"),
            ("Temperature = 300 K\n", "Temperature = 300 degC/s\n", "not a number and unit"),
            ("Temperature = 300 K\n", "Temperature = 1e999 K\n", "1e999 is not a finite number"),
            # Too large or too small, not "below 0".
            ("TubeRadius = 0.5 mm\n", "TubeRadius = 1e308 km\n", "too large to be converted to m"),
            ("TubeRadius = 0.5 mm\n", "TubeRadius = 1e-45 m\n", "it must lie between 1e-40 and 1e+40"),
        ]
        for old, new, message in cases:
            with self.subTest(new or "without " + old), tempfile.TemporaryDirectory() as d:
                with self.assertRaises(units.UnitsError) as caught:
                    units.read_units(units_file(d, EXAMPLE.replace(old, new)))
                self.assertIn(message, str(caught.exception))
                self.assertNotIn("\n", str(caught.exception))

    def test_any_unit_text_is_taken_or_refused_in_one_line_at_once(self):
        """A small fuzz over odd unit texts, in a units file and as a bound:
        each is read, or refused with one line, within a second."""
        pieces = ["K", "mm", "km", "s", "sccm", "degC", "**", "*", "/", "(", ")", "9", "-9", "1e308",
                  "0", "-", "^", ".", "nan", "inf", " ", "%", "[", "'", "\\", "1j", "µ", "mol^0",
                  "1e-400", "e999", "**0.5", "**-1", "percent", "=="]
        rng = random.Random(26)
        texts = ["1e308 km", "1 nm/s**2**2"]
        for _ in range(300):
            unit = "".join(rng.choice(pieces) for _ in range(rng.randint(1, 5)))
            texts.append(rng.choice(["", "1 ", "300 ", "1e308 ", "-1 ", "1e-308 "]) + unit)

        def too_slow(*_):
            raise TimeoutError

        signal.signal(signal.SIGALRM, too_slow)
        with tempfile.TemporaryDirectory() as d:
            for text in texts:
                for kind in ("file", "bound"):
                    with self.subTest(text=text, kind=kind):
                        signal.alarm(1)
                        try:
                            if kind == "file":
                                units.read_units(units_file(d, EXAMPLE.replace("300 K", text)))
                            else:
                                units.parse_bound(text)
                        except (units.UnitsError, ValueError) as e:
                            self.assertNotIn("\n", str(e))
                        finally:
                            signal.alarm(0)

    def test_report_refuses_a_unit_text_that_would_not_end(self):
        # In a process of its own, so that a text evaluated for ever fails
        # the test at its time limit.
        with tempfile.TemporaryDirectory() as d:
            fixtures.write_run(d, [np.random.default_rng(9).poisson(30, (21, 21))], 5000)
            text = EXAMPLE.replace("300 K", "300 K**9**9**9")
            result = subprocess.run([os.path.join(simulation.TOOLS, "tubeflow-report"), d,
                                     "--units", units_file(d, text)],
                                    capture_output=True, text=True, timeout=30)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertEqual(result.stderr.count("\n"), 1, result.stderr)
            self.assertIn("Temperature = 300 K**9**9**9: not a number and unit", result.stderr)

    def test_report_gives_the_placements_in_units(self):
        with tempfile.TemporaryDirectory() as d:
            tr = 5000
            fixtures.write_run(d, [np.random.default_rng(9).poisson(30, (21, 21))], tr)
            result = subprocess.run([os.path.join(simulation.TOOLS, "tubeflow-report"), d,
                                     "--units", units_file(d, EXAMPLE)],
                                    capture_output=True, text=True, timeout=120)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("conductance of the tube (molecular flow): ", result.stdout)
            with open(os.path.join(d, "summary.csv")) as f:
                row = next(csv.DictReader(f))
        # The fixture's MolNum is 4 TR + 7; the flux density is the flux
        # coefficient times the transmitted rate over pi r^2.
        transmitted = 4.477967e17 * tr / (4 * tr + 7)
        per_coefficient = transmitted / (math.pi * 0.05 ** 2)
        for coefficient, flux in (("mean_flux", "flux_density"),
                                  ("peak_flux", "peak_flux_density")):
            self.assertAlmostEqual(float(row[flux]) / (float(row[coefficient]) *
                                                       per_coefficient), 1, delta=1e-6)
        self.assertAlmostEqual(float(row["deposition_rate"]) / float(row["flux_density"]),
                               0.1 * 60.08 / (6.02214076e23 * 2.2) * 1e7, delta=1e-20)
        # Lengths in mm beside the radii: the distance, and the region's line.
        self.assertAlmostEqual(float(row["distance_mm"]), float(row["Distance"]) * 0.5)
        self.assertRegex(result.stdout, r"Region: x from -5 to 5, y from -5 to 5 \(tube radii; x from "
                                        r"-2.5 to 2.5 mm, y from -2.5 to 2.5 mm\)")


if __name__ == "__main__":
    unittest.main()
