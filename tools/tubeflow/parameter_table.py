"""tubeflow-parameter-table: the README's table of the parameters, made from
engine/input/parameters.def.

  tubeflow-parameter-table [--check] [FILE]

The table stands in FILE (default: the README.md of this repository) between
the line BEGIN and the line END below. Without --check the command writes the
table made from the parameter table in their place; with --check it writes
nothing and exits 1, saying so, when the table in FILE is not the one made
from the parameter table.

Interface:

  BEGIN, END            the marker lines around the table.
  markdown_table()      the table, lines ending with a line feed.
  with_table(text)      text with the table between the markers replaced by
                        markdown_table(); ValueError when a marker is missing.
"""

import argparse
import os
import sys

from . import cli, table

PROGRAM = "tubeflow-parameter-table"
README = os.path.normpath(os.path.join(cli.SOURCE_TREE, "README.md"))
BEGIN = "<!-- The table of the parameters, made by tools/tubeflow-parameter-table from engine/input/parameters.def -->"
END = "<!-- End of the table of the parameters -->"


def _position(parameter, index):
    """Where value `index` of its block lies: p, 2 + 3k + p or 2 + 3n + p."""
    if parameter.block == "Head":
        return str(index)
    if parameter.block == "Placement":
        return f"{2 + index} + 3k"
    return "2 + 3n" if index == 0 else f"{2 + index} + 3n"


def _name(parameter):
    return f"{parameter.name}N" if parameter.block == "Placement" else parameter.name


def _kind(parameter):
    kind = parameter.kind.lower()
    return f"{kind}, {parameter.unit}" if parameter.unit else kind


def markdown_table():
    lines = ["| Position | Name | Kind | Meaning |\n", "|---|---|---|---|\n"]
    for block in (table.HEAD, table.PLACEMENT, table.RUN):
        for index, parameter in enumerate(block):
            lines.append(f"| {_position(parameter, index)} | {_name(parameter)} | {_kind(parameter)} "
                         f"| {parameter.meaning} |\n")
    return "".join(lines)


def with_table(text):
    begin = text.find(BEGIN + "\n")
    end = text.find(END + "\n", begin)
    if begin < 0 or end < 0:
        raise ValueError(f"no lines \"{BEGIN}\" and \"{END}\" around the table")
    start = begin + len(BEGIN) + 1
    return text[:start] + markdown_table() + text[end:]


def arguments(argv):
    parser = argparse.ArgumentParser(prog=PROGRAM, description=__doc__.split("\n\n")[2],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("file", nargs="?", default=README, metavar="FILE",
                        help="the file that holds the table (default: the README)")
    parser.add_argument("--check", action="store_true",
                        help="write nothing; exit 1 when the table differs from the parameter table")
    cli.add_version(parser)
    return parser.parse_args(argv)


def main(argv):
    args = arguments(argv[1:])
    try:
        with open(args.file, encoding="utf-8", newline="") as f:
            text = f.read()
        made = with_table(text)
        if args.check:
            if made != text:
                print(f"{PROGRAM}: {args.file}: the table of the parameters differs from "
                      f"engine/input/parameters.def; run {PROGRAM} to write it anew", file=sys.stderr)
                return 1
        elif made != text:
            with open(args.file, "w", encoding="utf-8", newline="") as f:
                f.write(made)
    except ValueError as e:
        print(f"{PROGRAM}: {args.file}: {e}", file=sys.stderr)
        return 1
    except OSError as e:
        return cli.failure(PROGRAM, e)
    return 0
