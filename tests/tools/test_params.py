#!/usr/bin/python3
"""Tests of tools/tubeflow-params: a file written from named values that
tubeflow runs and records back with the same values, --show, and the
refusals."""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import simulation  # noqa: E402
from tubeflow import parameter_file as params_tool, titles  # noqa: E402

PARAMS = os.path.join(simulation.TOOLS, "tubeflow-params")


def run_params(*options, cwd=None):
    return subprocess.run([PARAMS, *options], capture_output=True, text=True, timeout=60,
                          cwd=cwd)


def summary_values(out):
    """The names and values that tubeflow recorded in its summary file."""
    with open(os.path.join(out, "Simulation_Summary.txt")) as f:
        lines = f.read().split("\n")
    start = lines.index("") + 5  # after the date's empty line: path, version, comment, empty
    pairs = lines[start:-1]
    return {pairs[k]: float(pairs[k + 1]) for k in range(0, len(pairs), 2)}


class TestParams(unittest.TestCase):
    def test_written_file_runs_with_the_named_values(self):
        simulation.require_tubeflow()
        with tempfile.TemporaryDirectory() as d:
            source = os.path.join(d, "source.txt")
            with open(source, "w") as f:
                f.write(simulation.parameter_text(500, [(0, 0, 3)]))
            result = run_params("--from", source, "--set", "TubeLength=8",
                                "--set", "ExitAngle=-30", "--set", "TargetTransmitted=700",
                                "--placement", "-10,5,4", "--placement", "20,0,6.5",
                                "--placement", "0,-15,3", "--set", "Distance2=7",
                                "--path", "results", "--comment", "by name",
                                "-o", "SimulationParameters/parameters.txt", cwd=d)
            self.assertEqual(result.returncode, 0, result.stderr)
            os.mkdir(os.path.join(d, "results"))
            engine = subprocess.run([simulation.TUBEFLOW], cwd=d, capture_output=True,
                                    text=True, timeout=60)
            self.assertEqual(engine.returncode, 0, engine.stderr)
            recorded = summary_values(os.path.join(d, "results"))
            want = {name: float(value) for name, value in simulation.RUN_VALUES}
            want.update(TargetTransmitted=700, ConfigurationCount=3, TubeLength=8,
                        ExitAngle=-30, PlacementAngle1=-10, TiltAngle1=5, Distance1=4,
                        PlacementAngle2=20, TiltAngle2=0, Distance2=7, PlacementAngle3=0,
                        TiltAngle3=-15, Distance3=3)
            self.assertEqual(recorded, want)
            with open(os.path.join(d, "results", "Simulation_Summary.txt")) as f:
                self.assertIn("Comment: by name\n", f.read())

            # Without --comment the comment describes the values written, not
            # the run of the file it started from.
            result = run_params("--from", source, "--set", "TubeLength=8", "--placement",
                                "10,0,4")
            self.assertEqual(result.stdout.split("\n")[2], "Tube of 8 radii, exit angle 0°, "
                             "molecular flow; placement angle 10°, tilt 0°, distance 4")

            # A sweep's title leaves out the words of the swept values, which
            # the file swept from holds only one of.
            typed = params_tool.read_parameters(source).typed()
            for swept, words in (((), "Tube of 2 radii, exit angle 0°, molecular flow"),
                                 (("TubeLength",), "Tube, exit angle 0°, molecular flow"),
                                 (("ExitAngle", "Seed0"), "Tube of 2 radii, molecular flow"),
                                 (("MeanFreePath",), "Tube of 2 radii, exit angle 0°")):
                self.assertEqual(titles.tube_words(typed, swept), words)

            shown = run_params("--show", os.path.join(d, "SimulationParameters",
                                                      "parameters.txt"))
            self.assertEqual(shown.returncode, 0, shown.stderr)
            self.assertIn("Path: results/\n", shown.stdout)
            for name, value in (("Distance2", "7"), ("ExitAngle", "-30"), ("Seed3", "44")):
                self.assertRegex(shown.stdout, rf"\n{name} +{value}\n")

    def test_refusals_name_the_parameters(self):
        with tempfile.TemporaryDirectory() as d:
            source = os.path.join(d, "source.txt")
            with open(source, "w") as f:
                f.write(simulation.parameter_text(500, [(0, 0, 3)]))
            short = os.path.join(d, "short.txt")
            with open(short, "w") as f:
                f.write("\n".join(simulation.parameter_text(500, [(0, 0, 3)]).split("\n")[:20])
                        + "\n")
            cases = [
                (["--set", "TubeLenght=8"], "unknown parameter name 'TubeLenght'; did you mean "
                 "TubeLength?"),
                (["--set", "Distanse1=8"], "did you mean Distance1?"),
                (["--set", "Colour=8"], "unknown parameter name 'Colour'; the names are: "
                 "TargetTransmitted, PlacementAngle1, TiltAngle1, Distance1, TubeLength,"),
                (["--set", "ExitAngle=95"], "ExitAngle 95: the tilt of the exit face must be "
                 "between -90 and 90 degrees"),
                (["--set", "UptakeProbability=1.5"], "UptakeProbability 1.5: a probability"),
                (["--set", "TubeLength=eight"], "TubeLength=eight: not a decimal number"),
                (["--set", "MapCells=20.5"], "MapCells=20.5: MapCells is an integer parameter"),
                (["--set", "Seed0=3e9"], "Seed0=3e9: Seed0 is an integer parameter"),
                (["--set", "HoleEnabled=2"], "HoleEnabled=2: HoleEnabled is a flag"),
                (["--set", "Distance1=inf"], "Distance1=inf: not a decimal number"),
                (["--set", "Distance=4"], "unknown parameter name 'Distance'"),
                (["--set", "TubeLength"], "--set TubeLength: not NAME=VALUE"),
                (["--set", "Distance2=4"], "Distance2: the file has 1 placements"),
                (["--set", "ConfigurationCount=2"], "give them with --placement"),
                (["--placement", "0,0"], "not ANGLE,TILT,DISTANCE"),
                (sum((["--placement", "0,0,3"] for _ in range(31)), []),
                 "31 placements: at most 30"),
                (["--from", short], "short.txt: line 22: missing, the value of HoleEnabled"),
                (["--from", "missing.txt"], f"{os.path.realpath(d)}/missing.txt: No such file or "
                 f"directory (the parameter file; working directory {os.path.realpath(d)})"),
            ]
            for options, message in cases:
                with self.subTest(options[:2]):
                    if "--from" not in options:
                        options = ["--from", source] + options
                    result = run_params(*options, "-o", os.path.join(d, "written.txt"),
                                        cwd=os.path.realpath(d))
                    self.assertEqual(result.returncode, 1, result.stdout)
                    self.assertIn(message, result.stderr)
                    self.assertNotIn("Traceback", result.stderr)
                    self.assertFalse(os.path.exists(os.path.join(d, "written.txt")))

    def test_ranges_are_those_of_the_engine(self):
        # Each file is refused by tubeflow --check exactly when tubeflow-params
        # refuses it, both naming the parameter: values at and beyond each bound.
        simulation.require_tubeflow()
        gas = dict(MolecularFlowOnly=0, MeanFreePath=5)
        cases = [
            # changes, the parameter refused (None: accepted)
            (dict(TubeLength=-0.5), "TubeLength"), (dict(TubeLength=0), None),
            (dict(ExitAngle=90), "ExitAngle"), (dict(ExitAngle=-89.9, TubeLength=573), None),
            # An exit face at or above the inlet plane: |tan ExitAngle| <= TubeLength.
            (dict(ExitAngle=-89.9), "ExitAngle"), (dict(TubeLength=1, ExitAngle=45.001), "ExitAngle"),
            (dict(TubeLength=1, ExitAngle=-45), None), (dict(TubeLength=0, ExitAngle=0.001), "ExitAngle"),
            (dict(HoleEnabled=1, HoleAngle=-90), "HoleAngle"),
            (dict(HoleEnabled=0, HoleAngle=90), None),
            (dict(HoleTransmissionProbability=1.01), "HoleTransmissionProbability"),
            (dict(gas, MeanFreePath=0), "MeanFreePath"), (dict(MeanFreePath=0), None),
            (dict(gas, PressureGradientEnabled=1, PressureDropPercent=100),
             "PressureDropPercent"),
            (dict(gas, PressureGradientEnabled=1, PressureDropPercent=99), None),
            (dict(gas, PressureGradientEnabled=1, ExitAngle=30, PressureDropPercent=80),
             "PressureDropPercent"),
            (dict(UptakeProbability=-0.1), "UptakeProbability"),
            (dict(MapCells=1), "MapCells"), (dict(MapCells=2), None),
            (dict(MapSize=0), "MapSize"),
            (dict(ProfilePlaneCount=1), "ProfilePlaneCount"),
            (dict(AngleBinWidth=361), "AngleBinWidth"), (dict(AngleBinWidth=360), None),
        ]
        for changes, refused in cases:
            with self.subTest(changes), tempfile.TemporaryDirectory() as d:
                simulation.write_parameters(d, simulation.parameter_text(100, [(0, 0, 3)],
                                                                         **changes))
                os.mkdir(os.path.join(d, "out"))
                engine = subprocess.run([simulation.TUBEFLOW, "--check"], cwd=d,
                                        capture_output=True, text=True, timeout=60)
                tool = run_params("--from", "SimulationParameters/parameters.txt", cwd=d)
                self.assertEqual(engine.returncode, 0 if refused is None else 1, engine.stderr)
                self.assertEqual(tool.returncode, 0 if refused is None else 1, tool.stderr)
                if refused:
                    self.assertIn(f": {refused} ", engine.stderr)
                    self.assertTrue(tool.stderr.startswith(f"tubeflow-params: {refused} "),
                                    tool.stderr)


if __name__ == "__main__":
    unittest.main()
