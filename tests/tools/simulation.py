"""Small real simulations for the tests of the tools: a parameter file built
from named values and a run of the built tubeflow (TUBEFLOW_EXECUTABLE)."""

import os
import subprocess
import sys
import unittest

TUBEFLOW = os.environ.get("TUBEFLOW_EXECUTABLE", "")
HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.environ.get("TUBEFLOW_TOOLS",
                       os.path.join(HERE, os.pardir, os.pardir, "tools"))

sys.path.insert(0, TOOLS)  # the package tubeflow of the tools

# Molecular flow through a tube of 2 radii onto a 20-cell map of side 10:
# cells of 0.5, whose centres (-4.75, -4.25, ..., 4.75) are exact in binary.
RUN_VALUES = [
    ("TubeLength", 2), ("ExitAngle", 0), ("OutlineHalfWidth", 1.5), ("HoleEnabled", 0),
    ("HolePosition", 1), ("HoleAngle", 0), ("HoleRadius", 0.2),
    ("HoleTransmissionProbability", 1), ("MolecularFlowOnly", 1), ("MeanFreePath", 5),
    ("PressureGradientEnabled", 0), ("PressureDropPercent", 0), ("UptakeProbability", 0),
    ("MapCells", 20), ("MapSize", 10), ("ProfilePlaneCount", 5),
    ("AngularWindowOffsetY", 0), ("AngularWindowOffsetX", 0), ("AngularWindowSize", 5),
    ("AngleBinWidth", 10), ("Seed0", 11), ("Seed1", 22), ("Seed2", 33), ("Seed3", 44),
]


# The worked example of doc/units.md: nitrogen at 300 K through a tube of
# radius 0.5 mm fed with 1 sccm, and a deposit with a sticking coefficient of 0.1.
UNITS_EXAMPLE = """# the worked example of doc/units.md
TubeRadius = 0.5 mm
MolarMass = 28.0134 g/mol
Temperature = 300 K
InletFlow = 1 sccm
StickingCoefficient = 0.1
DepositMolarMass = 60.08 g/mol
DepositDensity = 2.2 g/cm^3
"""

def parameter_text(target, placements, path="out/", **changes):
    """A parameter file: `placements` as (angle, tilt, distance) triples,
    `changes` replacing run values by name."""
    values = [("TargetTransmitted", target), ("ConfigurationCount", len(placements))]
    for k, (angle, tilt, distance) in enumerate(placements, start=1):
        values += [(f"PlacementAngle{k}", angle), (f"TiltAngle{k}", tilt),
                   (f"Distance{k}", distance)]
    unknown = set(changes) - {name for name, _ in RUN_VALUES}
    assert not unknown, unknown
    values += [(name, changes.get(name, value)) for name, value in RUN_VALUES]
    lines = [path, "tools test 1", "a small run of the tools' tests", "Parameters"]
    for name, value in values:
        lines += [name, str(value)]
    return "\n".join(lines) + "\n"


def write_parameters(directory, text):
    os.makedirs(os.path.join(directory, "SimulationParameters"), exist_ok=True)
    with open(os.path.join(directory, "SimulationParameters", "parameters.txt"), "w") as f:
        f.write(text)


def require_tubeflow():
    """Skips the test that calls it when the built engine is not at hand."""
    if not os.access(TUBEFLOW, os.X_OK):
        raise unittest.SkipTest("TUBEFLOW_EXECUTABLE does not name the built engine")


def run_tubeflow(directory, text, out="out", options=()):
    """Writes the parameter file into `directory`, runs tubeflow there (with
    its command-line `options`) and returns the output directory."""
    require_tubeflow()
    write_parameters(directory, text)
    os.makedirs(os.path.join(directory, out), exist_ok=True)
    result = subprocess.run([TUBEFLOW, *options], cwd=directory, capture_output=True,
                            text=True, timeout=120)
    if result.returncode != 0:
        raise AssertionError(f"tubeflow exited with {result.returncode}: {result.stderr[-500:]}")
    return os.path.join(directory, out)




# Result-file lines that hold the time of a run, not its results.
TIMED_LINES = ("Elapsed Time", "SIMULATION finished on", "SIMULATION started on")
RUN_RECORDS = ("Progress.txt", "Progress.previous.txt", "Runs.txt", "sweep-segments.txt",
               "slurm-command.txt")


def result_texts(sweep_dir):
    """{run/file: lines} of every result file of every run of a sweep, but for
    the records of how it ran and the lines that hold a time: what must not
    depend on how the runs were cut or shared over the cores."""
    texts = {}
    for run in sorted(os.listdir(sweep_dir)):
        directory = os.path.join(sweep_dir, run)
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            if name.endswith(".txt") and name not in RUN_RECORDS:
                with open(os.path.join(directory, name)) as f:
                    texts[f"{run}/{name}"] = [line for line in f if not line.startswith(TIMED_LINES)]
    return texts
