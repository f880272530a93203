"""A tubeflow parameter file by name, and the command tubeflow-params, which
writes one from named values.

  tubeflow-params [--from FILE] [--set NAME=VALUE ...] [--placement A,T,D ...]
                  [--path DIR/] [--comment TEXT] [-o FILE]
  tubeflow-params --show FILE

Starts from the values of FILE (default: the sample SimulationParameters/
parameters.txt of this repository), changes the named values, and writes the
file in the order in which tubeflow takes its values, each under its name, to
FILE of -o (default: standard output). --placement, repeated, replaces the
substrate placements in the order given. --show prints a file's values by name.
"""

import argparse
import math
import os
import re
import sys

from . import cli, table, titles

PROGRAM = "tubeflow-params"
SAMPLE = os.path.join(cli.SOURCE_TREE, "SimulationParameters", "parameters.txt")
# The names and kinds come from the one parameter table (engine/input/parameters.def).
MAX_PLACEMENTS = table.MAX_PLACEMENTS
PLACEMENT_NAMES = table.PLACEMENT_NAMES
RUN_NAMES = table.RUN_NAMES
# A value line as tubeflow reads it: a decimal number.
DECIMAL = re.compile(r"[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?")
INT32 = (-2 ** 31, 2 ** 31 - 1)


class ParameterError(Exception):
    """A file or a value that cannot make a parameter file: one line for the user."""


def checked_value(name, parameter, text):
    """The text of a value given for `parameter` (a table entry) under `name`,
    refused when it is not of the parameter's kind."""
    text = text.strip()
    if not DECIMAL.fullmatch(text):
        raise ParameterError(f"{name}={text}: not a decimal number")
    number = float(text)
    if not math.isfinite(number):
        raise ParameterError(f"{name}={text}: not a finite number")
    if parameter.kind == "Integer" and not (number == math.trunc(number) and INT32[0] <= number <= INT32[1]):
        raise ParameterError(f"{name}={text}: {parameter.name} is an integer parameter (kind Integer in "
                             f"engine/input/parameters.def): a whole number from {INT32[0]} to {INT32[1]}")
    if parameter.kind == "Flag" and number not in (0.0, 1.0):
        raise ParameterError(f"{name}={text}: {parameter.name} is a flag (kind Flag in "
                             f"engine/input/parameters.def): 1 for on, 0 for off")
    return text


class Parameters:
    """A parameter file by name: the three header texts, the two leading
    values, the placements (angle, tilt, distance as texts) and the run
    values, each value kept as the text it is written with."""

    def __init__(self, path, version, comment, leading, placements, run_values):
        self.path, self.version, self.comment = path, version, comment
        self.leading = leading          # {"TargetTransmitted": text, "ConfigurationCount": text}
        self.placements = placements    # [[angle, tilt, distance], ...]
        self.run_values = run_values    # {name: text} in RUN_NAMES order

    def names_and_values(self):
        """(name, text) of every value, in file order, placements numbered from 1."""
        pairs = [("TargetTransmitted", self.leading["TargetTransmitted"]),
                 ("ConfigurationCount", str(len(self.placements)))]
        for k, triple in enumerate(self.placements, start=1):
            pairs += [(f"{name}{k}", text) for name, text in zip(PLACEMENT_NAMES, triple)]
        pairs += [(name, self.run_values[name]) for name in RUN_NAMES]
        return pairs

    def text(self):
        lines = [self.path, self.version, self.comment, "Parameters"]
        for name, value in self.names_and_values():
            lines += [name, value]
        return "\n".join(lines) + "\n"

    def value(self, name):
        return dict(self.names_and_values())[name]

    def set(self, name, text):
        """Sets the value called `name` (placement values as PlacementAngle2, ...)."""
        parameter = table.by_name(name)
        if parameter is None or (parameter.block == "Placement" and
                                 not re.fullmatch(r"\w*?[1-9]\d*", name.strip())):
            raise ParameterError(self.unknown_name(name))
        if parameter.name == "ConfigurationCount":
            raise ParameterError("ConfigurationCount follows the placements: give them with "
                                 "--placement ANGLE,TILT,DISTANCE")
        text = checked_value(name, parameter, text)
        if parameter.block == "Run":
            self.run_values[parameter.name] = text
        elif parameter.block == "Head":
            self.leading[parameter.name] = text
        else:
            k = int(re.search(r"(\d+)$", name.strip()).group(1))
            if k > len(self.placements):
                raise ParameterError(f"{name}: the file has {len(self.placements)} placements")
            self.placements[k - 1][PLACEMENT_NAMES.index(parameter.name)] = text

    def known_names(self):
        names = [n for n in table.HEAD_NAMES if n != "ConfigurationCount"]
        n = len(self.placements)
        names += [{0: f"{p}N (the file has no placement)", 1: f"{p}1"}.get(n, f"{p}1 to {p}{n}")
                  for p in PLACEMENT_NAMES]
        return names + list(RUN_NAMES)

    def unknown_name(self, name):
        """The refusal of a name that is no parameter: the likely one it
        was meant to be, or the list of the names."""
        stem, number = re.fullmatch(r"(.*?)(\d*)", name.strip()).groups()
        candidates = [n for n in table.HEAD_NAMES + RUN_NAMES if n != "ConfigurationCount"]
        close = table.close_names(name, candidates)
        if not close:  # a placement name, numbered as given or as placement 1
            close = [p + (number or "1") for p in table.close_names(stem, PLACEMENT_NAMES)]
        if close:
            return f"unknown parameter name '{name}'; did you mean {' or '.join(close)}?"
        return f"unknown parameter name '{name}'; the names are: " + ", ".join(self.known_names())

    def typed(self):
        """The values as tubeflow takes them (table.typed_values)."""
        return table.typed_values([float(v) for _, v in self.names_and_values()])

    def check_ranges(self):
        """Refuses the first value that tubeflow would refuse for its range."""
        values = dict(self.names_and_values())
        for name, problem in table.range_problems(self.typed()):
            raise ParameterError(f"{name} {values[name]}: {problem}")


def read_parameters(file_name):
    """A parameter file read by position, as tubeflow reads it."""
    shown = os.path.abspath(file_name)
    try:
        with open(file_name, encoding="utf-8", newline="") as f:
            text = f.read()
    except OSError as e:
        raise ParameterError(f"{shown}: {e.strerror} (the parameter file; "
                             f"working directory {os.getcwd()})") from None
    except UnicodeDecodeError:
        raise ParameterError(f"{shown}: not a text file") from None
    lines = text.split("\n")[:-1]  # a last line without a line feed is not read
    lines = [line[:-1] if line.endswith("\r") else line for line in lines]
    if len(lines) < 4:
        raise ParameterError(f"{shown}: {len(lines)} lines, the header alone has 4")
    values = lines[5::2]

    def number_at(position, name):
        if position >= len(values):
            raise ParameterError(f"{shown}: line {6 + 2 * position}: missing, "
                                 f"the value of {name}")
        match = DECIMAL.match(values[position].strip())
        return match.group(0) if match else "0"

    count_text = number_at(1, "ConfigurationCount")
    n = int(float(count_text))
    if not 0 <= n <= MAX_PLACEMENTS:
        raise ParameterError(f"{shown}: line 8: ConfigurationCount {count_text}, "
                             f"not 0 to {MAX_PLACEMENTS}")
    leading = {"TargetTransmitted": number_at(0, "TargetTransmitted"),
               "ConfigurationCount": count_text}
    placements = [[number_at(2 + 3 * k + j, f"{name}{k + 1}")
                   for j, name in enumerate(PLACEMENT_NAMES)] for k in range(n)]
    run_values = {name: number_at(2 + 3 * n + j, name) for j, name in enumerate(RUN_NAMES)}
    return Parameters(lines[0], lines[1], lines[2], leading, placements, run_values)


def parse_placement(text, k):
    fields = [f.strip() for f in text.split(",")]
    if len(fields) != len(PLACEMENT_NAMES) or not all(DECIMAL.fullmatch(f) for f in fields):
        raise ParameterError(f"--placement {text}: not ANGLE,TILT,DISTANCE (three numbers: "
                             + ", ".join(PLACEMENT_NAMES) + ")")
    return [checked_value(f"{p.name}{k}", p, f) for p, f in zip(table.PLACEMENT, fields)]


def arguments(argv):
    parser = argparse.ArgumentParser(prog=PROGRAM, description=__doc__.split("\n\n")[2],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--show", metavar="FILE", help="print FILE's values by name")
    parser.add_argument("--from", dest="source", metavar="FILE", default=SAMPLE,
                        help="the file whose values are the start (default: the sample)")
    parser.add_argument("--set", action="append", default=[], metavar="NAME=VALUE",
                        help="a value by its name; repeat it for more")
    parser.add_argument("--placement", action="append", default=[], metavar="A,T,D",
                        help="a substrate placement: PlacementAngle,TiltAngle,Distance; "
                             "repeated, in placement order; replaces the file's placements")
    parser.add_argument("--path", help="the output directory (line 1); a / is added if "
                                       "it does not end with one")
    parser.add_argument("--comment", help="the comment text (line 3; default: one built from "
                                          "the values, such as 'Tube of 10 radii, exit angle "
                                          "20°, molecular flow; 4 placements')")
    parser.add_argument("-o", dest="output", metavar="FILE",
                        help="write to FILE (default: standard output)")
    cli.add_version(parser)
    return parser.parse_args(cli.joined_values(argv, ("--placement", "--set")))


def build(args):
    """The parameter file that the options ask for."""
    parameters = read_parameters(args.source)
    if args.placement:
        if len(args.placement) > MAX_PLACEMENTS:
            raise ParameterError(f"{len(args.placement)} placements: at most {MAX_PLACEMENTS}")
        parameters.placements = [parse_placement(p, k) for k, p in enumerate(args.placement, start=1)]
    for setting in args.set:
        name, equals, value = setting.partition("=")
        if not equals:
            raise ParameterError(f"--set {setting}: not NAME=VALUE")
        parameters.set(name.strip(), value)
    if args.path is not None:
        parameters.path = args.path if args.path.endswith("/") else args.path + "/"
    parameters.check_ranges()
    # A comment copied from the file started from would describe that file's run.
    parameters.comment = (args.comment if args.comment is not None
                          else titles.built_comment(parameters.typed()))
    for label, text in (("path", parameters.path), ("comment", parameters.comment)):
        if "\n" in text or "\r" in text or len(text) > 255:
            raise ParameterError(f"the {label} must be one line of at most 255 characters")
    return parameters


def show(file_name):
    parameters = read_parameters(file_name)
    lines = [f"Path: {parameters.path}", f"Version: {parameters.version}",
             f"Comment: {parameters.comment}"]
    width = max(len(name) for name, _ in parameters.names_and_values())
    lines += [f"{name.ljust(width)}  {value}" for name, value in parameters.names_and_values()]
    return "\n".join(lines) + "\n"


def main(argv):
    args = arguments(argv[1:])
    try:
        text = show(args.show) if args.show else build(args).text()
        if args.output and not args.show:
            directory = os.path.dirname(args.output)
            if directory:
                os.makedirs(directory, exist_ok=True)
            with open(args.output, "w", encoding="utf-8", newline="\n") as f:
                f.write(text)
        else:
            sys.stdout.write(text)
    except (ParameterError, OSError) as e:
        return cli.failure(PROGRAM, e)
    return 0

