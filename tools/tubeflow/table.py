"""The parameters of tubeflow's parameter file: names, kinds and positions,
read from engine/input/parameters.def, the one table that the engine is built with.

A parameter file has the header lines Path, Version, Comment and one ignored
line, then a name line and a value line per value: the name of value v is on
line 5 + 2v, the value on line 6 + 2v. Values are identified by position. The
first two values are the head (TargetTransmitted, ConfigurationCount = n),
then come n placement triples (PlacementAngle, TiltAngle, Distance), then the
24 run values: 26 + 3n values in all.

Interface:

  Parameter             a namedtuple (name, block, kind, unit, meaning);
                        block is "Head", "Placement" or "Run", kind is
                        "Integer", "Double" or "Flag", unit is "degrees",
                        "percent", "tube radii" or "".
  PARAMETERS            every Parameter, in table order.
  HEAD, PLACEMENT, RUN  the three blocks, tuples of Parameter in file order.
  HEAD_NAMES, PLACEMENT_NAMES, RUN_NAMES
                        their names, tuples of str.
  MAX_PLACEMENTS        30, the most substrate placements a run may have.
  value_count(n)        26 + 3n, the values a run with n placements uses.
  by_name(name)         the Parameter a name line stands for, compared
                        case-insensitively and without a placement number
                        ("Distance2", "distance" -> Distance); None if none.
  position(name, n, k=0)
                        the value index of a parameter in a file with n
                        placements; for a placement parameter that of
                        placement k (from 0). A placement number in the name
                        ("Distance2") gives k itself. KeyError for an
                        unknown name, IndexError for k outside 0 .. n-1.
  Slot                  a namedtuple (position, parameter, placement,
                        file_name): placement is k from 0 or None, file_name
                        the name line the sample file writes ("Distance2").
  layout(n)             the Slots of a file with n placements, in file order.
  slot_at(position, n)  the Slot of one value index, None beyond 26 + 3n.
  name_line(position), value_line(position)
                        the line numbers (from 1) of a value's name and value.
  take(parameter, value)
                        a number as the run takes it: int truncated toward
                        zero for Integer, True only for exactly 1 for Flag,
                        float for Double.
  typed_values(values)  a list of numbers in file order, as a dict: every
                        head and run parameter by name (taken as above) and
                        "Configurations", a list of n dicts of the placement
                        parameters. ValueError when there are fewer than
                        26 + 3n values or n is outside 0 .. 30.
"""

import collections
import math
import os
import re

TABLE_FILE = os.path.join(os.path.dirname(os.path.realpath(__file__)), os.pardir, os.pardir,
                          "engine", "input", "parameters.def")

MAX_PLACEMENTS = 30

Parameter = collections.namedtuple("Parameter", "name block kind unit meaning")
Slot = collections.namedtuple("Slot", "position parameter placement file_name")

_LINE = re.compile(r'^TUBEFLOW_PARAMETER\((\w+),\s*(\w+),\s*(\w+),\s*"([^"]*)",\s*"([^"]*)"\)\s*$')


def _read_table(file_name):
    parameters = []
    with open(file_name, encoding="utf-8") as f:
        for number, line in enumerate(f, start=1):
            if not line.startswith("TUBEFLOW_PARAMETER"):
                continue
            match = _LINE.match(line)
            if match is None:
                raise RuntimeError(f"{file_name}: line {number}: not a parameter line of the table")
            name, block, kind, unit, meaning = (match.group(2), match.group(1), match.group(3),
                                                match.group(4), match.group(5))
            parameters.append(Parameter(name, block, kind, unit, meaning))
    return tuple(parameters)


PARAMETERS = _read_table(TABLE_FILE)
HEAD = tuple(p for p in PARAMETERS if p.block == "Head")
PLACEMENT = tuple(p for p in PARAMETERS if p.block == "Placement")
RUN = tuple(p for p in PARAMETERS if p.block == "Run")
HEAD_NAMES = tuple(p.name for p in HEAD)
PLACEMENT_NAMES = tuple(p.name for p in PLACEMENT)
RUN_NAMES = tuple(p.name for p in RUN)

_BY_KEY = {p.name.lower(): p for p in PARAMETERS}
_PLACEMENT_NUMBER = re.compile(r"^(.*?)(\d+)$")


def _key_and_number(name):
    """The name in lower case without a trailing placement number, and that number (or None)."""
    key = name.strip().lower()
    match = _PLACEMENT_NUMBER.match(key)
    if match and match.group(1) in _BY_KEY and _BY_KEY[match.group(1)].block == "Placement":
        return match.group(1), int(match.group(2))
    return key, None


def value_count(n):
    return len(HEAD) + len(PLACEMENT) * n + len(RUN)


def by_name(name):
    key, _ = _key_and_number(name)
    return _BY_KEY.get(key)


def position(name, n, k=0):
    key, number = _key_and_number(name)
    parameter = _BY_KEY.get(key)
    if parameter is None:
        raise KeyError(name)
    if parameter.block == "Head":
        return HEAD.index(parameter)
    if parameter.block == "Run":
        return len(HEAD) + len(PLACEMENT) * n + RUN.index(parameter)
    if number is not None:
        k = number - 1
    if not 0 <= k < n:
        raise IndexError(f"{name}: placement {k + 1} of {n}")
    return len(HEAD) + len(PLACEMENT) * k + PLACEMENT.index(parameter)


def slot_at(position_, n):
    placements_end = len(HEAD) + len(PLACEMENT) * n
    if position_ < 0 or position_ >= value_count(n):
        return None
    if position_ < len(HEAD):
        parameter = HEAD[position_]
        return Slot(position_, parameter, None, parameter.name)
    if position_ < placements_end:
        k, j = divmod(position_ - len(HEAD), len(PLACEMENT))
        parameter = PLACEMENT[j]
        return Slot(position_, parameter, k, f"{parameter.name}{k + 1}")
    parameter = RUN[position_ - placements_end]
    return Slot(position_, parameter, None, parameter.name)


def layout(n):
    return [slot_at(v, n) for v in range(value_count(n))]


def name_line(position_):
    return 5 + 2 * position_


def value_line(position_):
    return 6 + 2 * position_


def take(parameter, value):
    if parameter.kind == "Integer":
        return int(math.trunc(value))
    if parameter.kind == "Flag":
        return value == 1.0
    return float(value)


def typed_values(values):
    if len(values) < len(HEAD):
        raise ValueError(f"{len(values)} parameter values, at least {value_count(0)} needed")
    count = values[HEAD_NAMES.index("ConfigurationCount")]
    if not (math.isfinite(count) and 0 <= math.trunc(count) <= MAX_PLACEMENTS):
        raise ValueError(f"ConfigurationCount is {count}, it must be from 0 to {MAX_PLACEMENTS}")
    n = int(math.trunc(count))
    if len(values) < value_count(n):
        raise ValueError(f"{len(values)} parameter values, a run with {n} placements has {value_count(n)}")
    typed = {"Configurations": [{} for _ in range(n)]}
    for slot in layout(n):
        value = values[slot.position]
        if slot.parameter.kind == "Integer" and not math.isfinite(value):
            raise ValueError(f"{slot.file_name} is {value}, not a whole number")
        if slot.placement is None:
            typed[slot.parameter.name] = take(slot.parameter, value)
        else:
            typed["Configurations"][slot.placement][slot.parameter.name] = take(slot.parameter, value)
    return typed


def _probability(p):
    return 0.0 <= p <= 1.0


def range_problems(typed):
    """(parameter name, what is wrong) for every value of `typed` (as
    typed_values gives it) outside the range that tubeflow accepts, in file
    order. The same ranges as the checks of engine/input/parameters.cpp,
    in its words; a test runs both on the same files."""
    n = len(typed["Configurations"])
    gas = not typed["MolecularFlowOnly"]
    length, exit_angle = typed["TubeLength"], typed["ExitAngle"]
    problems = []
    if length < 0:
        problems.append(("TubeLength", "the tube length cannot be negative"))
    if not abs(exit_angle) < 90:
        problems.append(("ExitAngle", "the tilt of the exit face must be between -90 and 90 "
                                      "degrees (at 90 the face lies along the tube)"))
    elif length - abs(math.tan((math.pi * exit_angle) * 0.005555555555555556)) < 0:
        # The lowest point of the face on the wall, as the engine makes it
        # (its degrees to radians in its order).
        tan = abs(math.tan((math.pi * exit_angle) * 0.005555555555555556))
        problems.append(("ExitAngle", f"whose exit face dips below the inlet plane inside the "
                                      f"tube: a tube needs |tan ExitAngle| <= TubeLength (here "
                                      f"{tan:g} with TubeLength {length:g}); make TubeLength at "
                                      f"least {math.ceil(tan * 1e6) / 1e6:g} or |ExitAngle| at "
                                      f"most {math.floor(math.degrees(math.atan(length)) * 1e4) / 1e4:g}"
                                      f" degrees"))
    if typed["HoleEnabled"] and not abs(typed["HoleAngle"]) < 90:
        problems.append(("HoleAngle", "the angle of the hole must be between -90 and 90 "
                                      "degrees (at 90 its axis lies along the tube)"))
    if not _probability(typed["HoleTransmissionProbability"]):
        problems.append(("HoleTransmissionProbability", "a probability must be from 0 to 1"))
    if gas and not typed["MeanFreePath"] > 0:
        problems.append(("MeanFreePath", "the mean free path must be above 0 while gas-phase "
                                         "collisions are on (MolecularFlowOnly is not 1)"))
    if gas and typed["PressureGradientEnabled"] and abs(exit_angle) < 90:
        if length == 0:
            problems.append(("TubeLength", "a pressure gradient along the tube "
                                           "(PressureGradientEnabled 1) needs a tube length "
                                           "other than 0"))
        else:
            # The pressure falls linearly from the inlet; it must stay above
            # zero up to the far end of the exit face.
            far_end = length + abs(math.tan(math.radians(exit_angle)))
            if not 1 - ((typed["PressureDropPercent"] * far_end) * 0.01) / length > 0:
                problems.append(("PressureDropPercent",
                                 f"the pressure would reach zero inside the tube: with "
                                 f"TubeLength {length:g} and ExitAngle {exit_angle:g} it must "
                                 f"be below {100 * length / far_end:g}"))
    if not _probability(typed["UptakeProbability"]):
        problems.append(("UptakeProbability", "a probability must be from 0 to 1"))
    if typed["MapCells"] < 0:
        problems.append(("MapCells", "the number of map cells per side cannot be negative"))
    elif n > 0 and typed["MapCells"] < 2:
        problems.append(("MapCells", "a substrate map needs at least 2 cells per side (a "
                                     "one-cell map has no profile position)"))
    if n > 0 and not typed["MapSize"] > 0:
        problems.append(("MapSize", "the side length of the substrate map must be above 0"))
    if typed["ProfilePlaneCount"] < 2:
        problems.append(("ProfilePlaneCount", "at least 2 sampling planes are needed (the first "
                                              "at the inlet, the last at the far end of the "
                                              "exit)"))
    if not 1 <= typed["AngleBinWidth"] <= 360:
        problems.append(("AngleBinWidth", "the width of the angle bins must be from 1 to 360 "
                                          "degrees"))
    return problems


def close_names(name, names):
    """The names of `names` that `name` is a likely typing error of, best first."""
    import difflib
    by_key = {n.lower(): n for n in names}
    return [by_key[k] for k in difflib.get_close_matches(name.strip().lower(), by_key, n=3,
                                                         cutoff=0.75)]
