"""The best placement, found for you, and the command tubeflow-optimise.

  tubeflow-optimise --from FILE --centre SIDE | --region X0,X1,Y0,Y1
                    [--angle A | A0:A1] [--tilt T | T0:T1] [--distance D | D0:D1]
                    [--criterion uniform [--min-flux F] | flux [--max-uniformity U]]
                    [--resolution R] [--rounds N] [--out DIR] [--threads N|all]
                    [--target-error E] [--html]

The tube is the one of the parameter file FILE; its placements are replaced
by candidates. Each round places up to 30 candidates over the current ranges
of placement angle, tilt and distance (a grid: 30 along one free range, 5 x 5
over two, 3 x 3 x 3 over three) and evaluates them in one run of tubeflow in
DIR/round-N: every candidate receives the same molecules (the same seeds, the
same exit states), so their differences are sharper than their errors
suggest (common random numbers). The criterion is that of tubeflow-report
over the region: the most uniform candidate (lowest uniformity) among those
whose mean flux coefficient is at least --min-flux, or the highest mean flux
among those whose uniformity is at most --max-uniformity. The next round
narrows every free range to one grid step either side of the best.

The search stops when the ranges are below the resolution (every free range
at most R, in degrees for the angles and tube radii for the distance), when
the best is no longer better than the runner-up by 2 standard errors (the
molecules of a round cannot tell closer candidates apart: more rounds would
only follow the noise; more molecules would), or after --rounds rounds. It
prints the best placement with its figures and errors and writes the report
of the final round (DIR/round-N/summary.csv, with --html report.html).
"""

import argparse
import itertools
import math
import os
import subprocess
import sys

import numpy as np

from . import cli
from . import parameter_file
from . import report
from . import sweep
from .results import ResultError

PROGRAM = "tubeflow-optimise"
MAX_CANDIDATES = 30
SEPARATION = 2.0  # standard errors by which the best must beat the runner-up
AXES = ("PlacementAngle", "TiltAngle", "Distance")


class OptimiseError(Exception):
    """Bad options or a search that cannot go on: one line for the user."""


# ---------------------------------------------------------------- the search

def grid(box, count=MAX_CANDIDATES):
    """Candidates (angle, tilt, distance) over the box [(low, high)] * 3: as
    many points along each free range (high > low) as `count` allows for all,
    ends included; a fixed range gives its one value."""
    free = sum(1 for low, high in box if high > low)
    per = 1
    while free and (per + 1) ** free <= count:
        per += 1
    axes = [np.linspace(low, high, per) if high > low else np.array([low]) for low, high in box]
    return [tuple(float(v) for v in point) for point in itertools.product(*axes)]


def narrowed(box, best, limits, count=MAX_CANDIDATES):
    """The box one grid step either side of the best, within the limits."""
    free = sum(1 for low, high in box if high > low)
    per = 1
    while free and (per + 1) ** free <= count:
        per += 1
    new = []
    for (low, high), b, (lo, hi) in zip(box, best, limits):
        if high > low:
            step = (high - low) / (per - 1)
            new.append((max(lo, b - step), min(hi, b + step)))
        else:
            new.append((low, high))
    return new


def score(row, criterion, bound):
    """(value to minimise, its standard error, feasible) of a report row."""
    if criterion == "uniform":
        feasible = bound is None or row["mean_flux"] >= bound
        return row["uniformity"], row["uniformity_se"], feasible
    feasible = bound is None or row["uniformity"] <= bound
    return -row["mean_flux"], row["mean_flux_se"], feasible


def ranked(rows, criterion, bound):
    """The feasible rows whose criterion is known, best first."""
    known = []
    for row in rows:
        value, error, feasible = score(row, criterion, bound)
        if feasible and math.isfinite(value):
            known.append((value, error, row))
    return [row for _, _, row in sorted(known, key=lambda k: k[0])]


def separated(best, runner_up, criterion, bound):
    """Whether the best beats the runner-up by SEPARATION standard errors."""
    if runner_up is None:
        return True
    b, be, _ = score(best, criterion, bound)
    r, re_, _ = score(runner_up, criterion, bound)
    error = math.hypot(be, re_)
    return math.isfinite(error) and r - b >= SEPARATION * error


# ---------------------------------------------------------------- a round

def run_round(number, box, args, tubeflow):
    """Writes and runs round `number`'s parameter file; returns its directory."""
    parameters = parameter_file.read_parameters(args.source)
    points = grid(box)
    parameters.placements = [parameter_file.parse_placement(",".join(f"{v:.10g}" for v in p), k)
                             for k, p in enumerate(points, start=1)]
    parameters.path = "./"
    directory = os.path.join(args.out, f"round-{number}")
    if os.path.exists(os.path.join(directory, "Statistics_export_Config1.txt")):
        raise OptimiseError(f"{directory} holds an earlier search: use another --out or remove it")
    os.makedirs(directory, exist_ok=True)
    file_name = os.path.join(directory, "params.txt")
    with open(file_name, "w", encoding="utf-8", newline="\n") as f:
        f.write(parameters.text())
    command = [tubeflow, "params.txt", "--threads", args.threads]
    if args.target_error:
        command += ["--target-error", args.target_error] + region_options(args)
    with open(os.path.join(directory, "tubeflow.log"), "w", encoding="utf-8") as log:
        done = subprocess.run(command, cwd=directory, stdout=log, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL)
    if done.returncode != 0:
        raise OptimiseError(f"{directory}: tubeflow exited with status {done.returncode} "
                            f"(see {os.path.join(directory, 'tubeflow.log')})")
    return directory


def region_options(args):
    if args.centre is not None:
        return ["--centre", f"{args.centre:g}"]
    return ["--region", ",".join(f"{v:g}" for v in args.region)]


def placement_words(row):
    return ", ".join(f"{name} {row[name]:.4g}" for name in AXES)


def figure_words(row):
    return (f"uniformity {row['uniformity']:.4g} ± {row['uniformity_se']:.2g}, "
            f"mean flux coefficient {row['mean_flux']:.4g} ± {row['mean_flux_se']:.2g}, "
            f"peak {row['peak_flux']:.4g} ± {row['peak_flux_se']:.2g}")


def search(args, tubeflow, say=print):
    """Runs the rounds; returns (best row, its round's directory, why it
    stopped)."""
    limits = [args.angle, args.tilt, args.distance]
    box = list(limits)
    for number in range(1, args.rounds + 1):
        directory = run_round(number, box, args, tubeflow)
        run = report.read_run(directory, args.region, args.centre)
        order = ranked(run["rows"], args.criterion, args.bound)
        if not order:
            raise OptimiseError(f"round {number}: no candidate meets the bound "
                                f"({bound_words(args)}); loosen it or widen the ranges")
        best = order[0]
        runner_up = order[1] if len(order) > 1 else None
        say(f"round {number}: {len(run['rows'])} candidates over "
            + ", ".join(f"{name} {low:.4g} to {high:.4g}" for name, (low, high) in zip(AXES, box))
            + f"; best {placement_words(best)}: {figure_words(best)}")
        best_point = tuple(best[name] for name in AXES)
        if all(high - low <= args.resolution for low, high in box):
            return best, directory, f"the ranges are within the resolution {args.resolution:g}"
        if not separated(best, runner_up, args.criterion, args.bound):
            return best, directory, (
                f"the best and the runner-up ({placement_words(runner_up)}) differ by less than "
                f"{SEPARATION:g} standard errors: closer candidates cannot be told apart with "
                "these molecules (a larger TargetTransmitted or --target-error sharpens them)")
        box = narrowed(box, best_point, limits)
    return best, directory, f"{args.rounds} rounds done"


def bound_words(args):
    if args.bound is None:
        return "no bound"
    if args.criterion == "uniform":
        return f"mean flux coefficient at least {args.bound:g}"
    return f"uniformity at most {args.bound:g}"


# ---------------------------------------------------------------- options

def parse_range(text):
    """"A" or "A0:A1" as (low, high)."""
    try:
        values = [float(v) for v in text.split(":")]
    except ValueError:
        values = []
    if len(values) == 1:
        values *= 2
    if len(values) != 2 or not all(map(math.isfinite, values)) or values[0] > values[1]:
        raise argparse.ArgumentTypeError(f"'{text}' is not a value V or a range LOW:HIGH")
    return tuple(values)


def arguments(argv):
    parser = argparse.ArgumentParser(prog=PROGRAM, description=__doc__.split("\n\n")[2],
                                     epilog=__doc__.split("\n\n")[3],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--from", dest="source", required=True, metavar="FILE",
                        help="the parameter file of the tube (its placements are replaced)")
    report.add_region_options(parser, "the region the criterion is taken over, in tube radii")
    parser.add_argument("--angle", type=parse_range, default=(0.0, 0.0), metavar="A|A0:A1",
                        help="PlacementAngle, degrees (default: 0)")
    parser.add_argument("--tilt", type=parse_range, default=(0.0, 0.0), metavar="T|T0:T1",
                        help="TiltAngle, degrees (default: 0)")
    parser.add_argument("--distance", type=parse_range, required=True, metavar="D|D0:D1",
                        help="Distance, tube radii")
    parser.add_argument("--criterion", choices=("uniform", "flux"), default="uniform",
                        help="the most uniform (default), or the highest mean flux")
    parser.add_argument("--min-flux", type=float, metavar="F",
                        help="with --criterion uniform: the least mean flux coefficient")
    parser.add_argument("--max-uniformity", type=float, metavar="U",
                        help="with --criterion flux: the largest uniformity")
    parser.add_argument("--resolution", type=float, default=0.5, metavar="R",
                        help="stop when every free range is at most R (default: 0.5)")
    parser.add_argument("--rounds", type=int, default=6, help="at most this many rounds (default: 6)")
    parser.add_argument("--out", default="optimise", help="the search's directory (default: optimise)")
    parser.add_argument("--threads", type=sweep.parse_threads, default="all", metavar="N|all",
                        help="threads of each round's run (default: all)")
    parser.add_argument("--target-error", metavar="E",
                        help="stop each round's run on the report's criterion over the region "
                             "(tubeflow --target-error E with the region); TargetTransmitted "
                             "of FILE stays the bound")
    parser.add_argument("--html", action="store_true", help="the final round's report.html too")
    parser.add_argument("--tubeflow", help="the tubeflow program (default: build/tubeflow of "
                                           "this repository, or tubeflow on the PATH)")
    cli.add_version(parser)
    args = parser.parse_args(cli.joined_values(argv, ("--region", "--angle", "--tilt",
                                                      "--distance")))
    if args.region is None and args.centre is None:
        parser.error("give the region of the criterion: --centre SIDE or --region X0,X1,Y0,Y1")
    if args.criterion == "uniform" and args.max_uniformity is not None:
        parser.error("--max-uniformity is the bound of --criterion flux")
    if args.criterion == "flux" and args.min_flux is not None:
        parser.error("--min-flux is the bound of --criterion uniform")
    if args.rounds < 1 or not args.resolution > 0:
        parser.error("--rounds must be at least 1 and --resolution above 0")
    args.bound = args.min_flux if args.criterion == "uniform" else args.max_uniformity
    return args


def main(argv):
    args = arguments(argv[1:])
    try:
        tubeflow = sweep.find_tubeflow(args.tubeflow)
        best, directory, why = search(args, tubeflow)
        print(f"Best placement: {placement_words(best)} (placement {best['placement']} of "
              f"{directory}): {figure_words(best)}; {bound_words(args)}.")
        print(f"Stopped: {why}.")
        report_args = [PROGRAM, directory] + region_options(args) + (["--html"] if args.html else [])
        with open(os.devnull, "w") as quiet:
            stdout, sys.stdout = sys.stdout, quiet
            try:
                status = report.main(report_args)
            finally:
                sys.stdout = stdout
        if status != 0:
            return status
        print(os.path.join(directory, report.SUMMARY_CSV))
        if args.html:
            print(os.path.join(directory, report.REPORT_HTML))
    except (OptimiseError, ResultError, parameter_file.ParameterError, report.ReportError, OSError) as e:
        return cli.failure(PROGRAM, e)
    return 0
