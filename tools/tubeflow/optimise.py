"""The best placement, found for you, and the command tubeflow-optimise.

  tubeflow-optimise --from FILE --centre SIDE | --region X0,X1,Y0,Y1
                    [--angle A | A0:A1] [--tilt T | T0:T1] [--distance D | D0:D1]
                    [--criterion uniform [--min-flux F | --min-deposition-rate R]
                     | flux [--max-uniformity U]] [--units FILE]
                    [--resolution R] [--rounds N] [--candidates N] [--out DIR]
                    [--threads N|all] [--copies K|auto] [--target-error E] [--html]

The tube is the one of the parameter file FILE; its placements are replaced
by candidates. Each round places up to --candidates candidates (default 30)
over the current ranges of placement angle, tilt and distance (a grid with
an odd number of points along each free range: with 30, 29 along one, 5 x 5
over two, 3 x 3 x 3 over three; with 125, 5 x 5 x 5) and evaluates them in
DIR/round-N: in one run of tubeflow up to 30, more split over runs as
tubeflow-sweep splits a placement grid (DIR/round-N/placements=1-42, ...),
all with the same seeds. Every candidate receives the same molecules (the
same exit states), so their differences are sharper than their errors
suggest (common random numbers).
The criterion is that of tubeflow-report over the region: the most uniform
candidate (lowest uniformity) among those whose mean flux is at least the
bound (a flux coefficient, a flux density such as 1e14/cm^2/s, or with
--min-deposition-rate a rate such as 0.5nm/s; physical bounds need --units
FILE, whose conversion is the report's), or the highest mean flux among
those whose uniformity is at most --max-uniformity (0.05 or 5%). The next
round narrows every free range around the best (from the second round on,
around the optimum of the response surface: a quadratic fitted to the
candidates of the round's box, weighted by the covariance of their values).

The search stops when the optimum's confidence region (1.96 standard errors
either side) lies within the resolution (degrees for the angles, tube radii
for the distance), when a narrower grid would not sharpen it (and says how
many molecules a round would), when every free range is within the
resolution, when no neighbour of the best
one grid step away differs from it by 2 standard errors (these molecules
place the best to about that step, and narrowing further would only follow
the noise; more molecules resolve it finer), or after --rounds rounds, and
says which. It then runs the tube with the optimum as its one placement
(DIR/optimum) and prints what that run measures beside the prediction. The
same command after Ctrl-C goes on where it stopped (each
round's run is tubeflow --total TargetTransmitted; with --target-error the
runs of a round that stopped earlier go on to the latest count). It prints
the best placement with its figures and errors (in physical units too with
--units) and writes the report of the final round (DIR/round-N/summary.csv,
with --html report.html: the comparison of all candidates with the maps of
the best four, then the table of every candidate), ranked by the search's
criterion and bound. A bound that no candidate of the first round meets is
refused with the closest candidate's figure, status 1.
"""

import copy
import itertools
import math
import os
import re
import sys

import numpy as np

from . import batches
from . import cli
from . import launchers
from . import parameter_file
from . import plot
from . import report
from . import report_command
from . import smooth
from . import surface
from . import sweep
from . import units
from .results import ResultError

PROGRAM = "tubeflow-optimise"
MAX_CANDIDATES = 30
REPORT_MAPS = 4  # candidates whose maps the final report shows; the rest are table rows
SEPARATION = 2.0  # standard errors by which a neighbour must differ from the best
AXES = ("PlacementAngle", "TiltAngle", "Distance")
# The optimum's confidence region: this many standard errors either side of
# it along each free parameter (about 95 % each).
CONFIDENCE_Z = 1.96
# A surface holds over its candidates where they scatter about it by at
# most this many times their errors; otherwise its optimum does not place
# the next round.
HOLDS = 2.0
# The share of the draws of a fit whose optimum may end on an end of the
# round's box (not of the ranges given) before the box is taken to cut the
# optimum's scatter off.
CUT_SHARE = 0.05
# A run at the optimum confirms the fit when its value lies within this many
# standard errors of the difference from the predicted one.
CONFIRMED_Z = 3.0


class OptimiseError(Exception):
    """Bad options or a search that cannot go on: one line for the user."""


# ---------------------------------------------------------------- the search

def points_per_range(free, count=MAX_CANDIDATES):
    """The odd number of points along each of `free` ranges that keeps the
    grid within `count` candidates: odd, so that the best of a round, the
    middle of the next round's ranges, is evaluated again."""
    per = 1
    while free and (per + 2) ** free <= count:
        per += 2
    return per


def grid_axes(box, count=MAX_CANDIDATES):
    """The values along each range of the box [(low, high)] * 3, ends
    included; a fixed range gives its one value."""
    per = points_per_range(sum(1 for low, high in box if high > low), count)
    return [np.linspace(low, high, per) if high > low else np.array([low]) for low, high in box]


def grid(axes):
    """The candidates (angle, tilt, distance), the first axis slowest."""
    return [tuple(float(v) for v in point) for point in itertools.product(*axes)]


def narrowed(axes, best, limits):
    """The box around the best: one grid step either side, or a quarter of
    the range where the grid has only 3 points (so that it shrinks by at
    least half), within the limits."""
    new = []
    for values, b, (lo, hi) in zip(axes, best, limits):
        if len(values) > 1:
            half = min(values[1] - values[0], (values[-1] - values[0]) / 4)
            new.append((max(lo, b - half), min(hi, b + half)))
        else:
            new.append((values[0], values[0]))
    return new


def uniformity_column(row):
    """The uniformity the report ranks by: the smooth flux's where the row
    has it, else the cells' own."""
    smooth = row.get("smooth_uniformity", math.nan)
    return "smooth_uniformity" if math.isfinite(smooth) else "uniformity"


def score(row, criterion, bound):
    """(value to minimise, its standard error, feasible) of a report row;
    `bound` is the mean flux coefficient or the uniformity it must meet."""
    u = uniformity_column(row)
    if criterion == "uniform":
        feasible = bound is None or row["mean_flux"] >= bound
        return row[u], row[u + "_se"], feasible
    feasible = bound is None or row[u] <= bound
    return -row["mean_flux"], row["mean_flux_se"], feasible


def contender(row, criterion, bound):
    """Whether the row meets the bound and its criterion is known."""
    value, _, feasible = score(row, criterion, bound)
    return feasible and math.isfinite(value)


def ranked(rows, criterion, bound):
    """The feasible rows whose criterion is known, best first."""
    return sorted((row for row in rows if contender(row, criterion, bound)),
                  key=lambda row: score(row, criterion, bound)[0])


def separated(best, other, criterion, covariance=None):
    """Whether the other candidate is worse than the best by SEPARATION
    standard errors of the difference: from the round's shared batches
    where there are (round_covariance), else taken as if the two were
    independent (with common random numbers they are positively correlated
    and the true error of the difference is smaller, so this errs towards
    'not told apart')."""
    b, be, _ = score(best, criterion, None)
    o, oe, _ = score(other, criterion, None)
    if covariance is not None:
        i, j = best["placement"] - 1, other["placement"] - 1
        error = math.sqrt(max(covariance[i, i] + covariance[j, j] - 2 * covariance[i, j], 0.0))
    else:
        error = math.hypot(be, oe)
    return math.isfinite(error) and o - b >= SEPARATION * error


def neighbours(rows, axes, best):
    """The candidates one grid step from the best along each free range, as
    (range name, row); rows are in the order of grid(axes)."""
    shape = tuple(len(values) for values in axes)
    index = np.unravel_index(best["placement"] - 1, shape)
    found = []
    for axis, length in enumerate(shape):
        for step in (-1, 1):
            k = index[axis] + step
            if length > 1 and 0 <= k < length:
                other = list(index)
                other[axis] = k
                found.append((AXES[axis], rows[int(np.ravel_multi_index(other, shape))]))
    return found


def unresolved(rows, axes, best, criterion, bound, covariance=None):
    """Whether the best's feasible neighbours are all within SEPARATION
    standard errors of it (False when it has none to compare)."""
    close = [row for _, row in neighbours(rows, axes, best) if contender(row, criterion, bound)]
    return bool(close) and not any(separated(best, row, criterion, covariance) for row in close)


def free_axes(limits):
    """The indices of the placement parameters whose range is not one value."""
    return [i for i, (low, high) in enumerate(limits) if high > low]


def covariance_of(rows, column, covariance=None):
    """The covariance matrix of the rows' `column`: that of the round's
    shared batches (round_covariance, over all its candidates by number)
    where there is one, else each value's own error on the diagonal, as if
    the candidates were independent."""
    if covariance is not None:
        index = [row["placement"] - 1 for row in rows]
        return covariance[np.ix_(index, index)]
    return np.diag([row[column + "_se"] ** 2 for row in rows])


# The column each criterion minimises (with its sign) and the column of its
# bound (with the sign that makes the bound a least value).
CRITERION_COLUMNS = {"uniform": (("uniformity", 1.0), ("mean_flux", 1.0)),
                     "flux": (("mean_flux", -1.0), ("uniformity", -1.0))}


def fitted_optimum(rows, free, criterion, fixed, box, run, bound=None, limits=None):
    """The quadratic response surface of the criterion over the candidates
    `rows` and its least value over the box where the bound holds (a
    quadratic surface of the bound's column fitted alike, `bound` a flux
    coefficient or a uniformity): a dict with the surface, the point (all
    three parameters, the fixed ones at their value), the standard errors
    (0 for fixed ones; the scatter over draws of the surfaces' coefficients),
    the predicted criterion (score's sign: the mean flux negated) and its
    error, and which free parameters lie on an end of the box; None when
    the rows cannot fix a quadratic or no point of the box meets the bound."""
    limits = limits or box
    (column, sign), (bound_column, bound_sign) = CRITERION_COLUMNS[criterion]
    column, bound_column = (uniformity_column(rows[0]) if c == "uniformity" else c
                            for c in (column, bound_column)) if rows else (column, bound_column)
    rows = [row for row in rows if all(math.isfinite(row[c]) and row[c + "_se"] > 0
                                       for c in (column, bound_column))]
    if not free or len(rows) < surface.term_count(len(free)):
        return None
    points = [[row[AXES[i]] for i in free] for row in rows]
    squared, squared_covariance = run.get("squared", (None, None))
    if squared is not None:
        index = [row["placement"] - 1 for row in rows]
        fitted = surface.fit(points, squared[index], squared_covariance[np.ix_(index, index)])
    else:
        fitted = surface.fit(points, [sign * row[column] for row in rows],
                             covariance_of(rows, column, run.get("covariance")))
    if fitted is None:
        return None
    constraint = None
    if bound is not None:
        bound_fit = surface.fit(points, [bound_sign * row[bound_column] for row in rows],
                                covariance_of(rows, bound_column, run.get("bound_covariance")))
        if bound_fit is None:
            return None
        constraint = (bound_fit, bound_sign * bound)
    found = surface.bounded_optimum(fitted, [box[i] for i in free], constraint)
    if found is None:
        return None
    point, errors, edges = list(fixed), [0.0] * len(AXES), [False] * len(AXES)
    for i, v, e, edge in zip(free, found["point"], surface.errors(found), found["edges"]):
        point[i], errors[i], edges[i] = float(v), float(e), edge
    # The box cuts the optimum's scatter off where many draws end on an end
    # of the box that is not an end of the ranges given: there the round's
    # candidates are too close together to place it, and its errors too small.
    cut = any(share > CUT_SHARE and abs(box[i][k] - limits[i][k]) > 1e-9 * (1 + abs(box[i][k]))
              for i, shares in zip(free, found["ends"]) for k, share in enumerate(shares))
    # The errors of the counting noise alone: the widening for a surface
    # that does not hold shrinks as the candidates close in.
    noise = [e / math.sqrt(fitted["inflation"]) for e in errors]
    return {"surface": fitted, "point": point, "errors": errors, "noise_errors": noise,
            "edges": edges, "cut": cut,
            "paired": run.get("covariance") is not None, "squared": squared is not None,
            "value": found["value"],
            "value_se": found["value_se"], "count": len(rows)}


def within(point, box):
    return all(low - 1e-9 <= v <= high + 1e-9 for v, (low, high) in zip(point, box))


def confident(found, free, resolution):
    """Whether the optimum's confidence region (CONFIDENCE_Z standard errors
    either side) lies within a box of side `resolution` along every free
    parameter."""
    return all(2 * CONFIDENCE_Z * found["errors"][i] <= resolution for i in free)


def next_box(axes, centre, limits, found):
    """The next round's box: `narrowed` around `centre`, but never narrower
    than twice the optimum's confidence region from the counting noise
    either side, where a narrower grid would no longer sharpen the fit."""
    box = narrowed(axes, centre, limits)
    if found is None:
        return box
    wider = []
    for (low, high), c, e, (lo, hi) in zip(box, centre, found["noise_errors"], limits):
        half = 2 * CONFIDENCE_Z * e
        if high > low and high - low < 2 * half:
            low, high = max(lo, c - half), min(hi, c + half)
        wider.append((low, high))
    return wider


# ---------------------------------------------------------------- a round

def round_runs(number, axes, args):
    """The runs of round `number`: the candidates of the grid over `axes`, in
    as few runs of the tube as the engine's placements per file allow
    (tubeflow-sweep's groups of a placement grid, with the same seeds), in
    DIR/round-N itself when they fit one run, else in DIR/round-N/placements=A-B."""
    comment = (f"round {number} of {PROGRAM} from {os.path.basename(args.source)}: "
               + ", ".join(f"{name} {values[0]:.4g} to {values[-1]:.4g}"
                           for name, values in zip(AXES, axes)))
    directory = os.path.join(args.out, f"round-{number}")
    return directory, candidate_runs(directory, comment, grid(axes), args)


def candidate_runs(directory, comment, points, args):
    """The runs of the tube of --from that evaluate the placements `points`
    in `directory`, with the seeds of the file; a directory that holds
    other placements or another tube is refused."""
    parameters = parameter_file.read_parameters(args.source)
    # The comment of the file started from would describe its own placements.
    parameters.comment = comment[:255]
    candidates = [[sweep.number_text(v) for v in point] for point in points]
    groups = sweep.placement_groups(candidates)
    runs = []
    for first, placements in groups:
        group = copy.deepcopy(parameters)
        group.placements = placements
        run = sweep.Run(directory, [], group, first if len(groups) > 1 else None)
        try:
            run.check_existing()
        except sweep.SweepError:
            raise OptimiseError(f"{directory} holds a round of another search (other "
                                "candidates or tube): use another --out or remove it") from None
        runs.append(run)
    return runs


def confirm(best, args, tubeflow):
    """The run at the fitted optimum (DIR/optimum, one placement, the seeds
    and molecules of the rounds): its report row and the bound there, or
    None without an optimum."""
    found = best["optimum"]
    if found is None:
        return None
    directory = os.path.join(args.out, "optimum")
    runs = candidate_runs(directory, f"the optimum of {PROGRAM} from "
                          f"{os.path.basename(args.source)}", [found["point"]], args)
    run_round("the run at the optimum", runs, args, tubeflow)
    run, _ = read_round(runs, args)
    row = run["rows"][0]
    squared, covariance = run.get("squared", (None, None))
    return {"row": row, "directory": directory, "bound": bound_value(args.bound, run),
            "squared": None if squared is None else (float(squared[0]),
                                                     math.sqrt(max(covariance[0, 0], 0.0)))}


def confirmation_words(found, confirmed, args):
    """What the run at the optimum measured against the prediction."""
    row = confirmed["row"]
    value, error, feasible = score(row, args.criterion, confirmed["bound"])
    measured = (f"uniformity {plus_minus(value, error)}" if args.criterion == "uniform"
                else f"mean flux coefficient {plus_minus(-value, error)}")
    if found.get("squared") and confirmed.get("squared"):
        # The surface is of the squared uniformity: compared as such.
        value, error = confirmed["squared"]
        measured = uniformity_words(value, error)
    apart = abs(value - found["value"]) / math.hypot(error, found["value_se"])
    words = (f"Run at the optimum ({confirmed['directory']}): {measured} measured, "
             f"{predicted_words(found, args)}")
    if not feasible:
        return words + f"; it misses the bound ({bound_words(args)}): the best candidate stands."
    if apart > CONFIRMED_Z:
        return (words + f": {apart:.1f} standard errors apart, so the surface does not hold "
                "there; the best candidate measured stands.")
    return words + f": they agree ({apart:.1f} standard errors apart)."


def run_round(what, runs, args, tubeflow):
    """Runs what remains of the round's runs, one after another on --threads
    threads, to TargetTransmitted of the file (tubeflow --total: the same
    command after Ctrl-C finishes them), every candidate with the same
    molecules."""
    threads = args.threads
    if tubeflow.kind == "mpirun" and threads == "all":
        threads = str(max(1, sweep.cores() // args.ranks))  # the cores shared over the ranks
    plan = sweep.Plan(sweep.cores(), 1, threads)
    progress = sweep.Progress(runs, PROGRAM)
    try:
        failed = sweep.run_same_molecules(runs, lambda count: plan, tubeflow, progress, args)
    finally:
        progress.close()
    if sweep.Stop.signal_number:
        # Every run stopped after whole molecules and wrote its files.
        print(f"{PROGRAM}: stopped in {what}; the same command goes on where it "
              "stopped", file=sys.stderr)
        raise KeyboardInterrupt
    for run in failed:
        raise OptimiseError(f"{run.directory}: {run.failure_words()}")


def read_round(runs, args):
    """The report of the round's runs as one (report.read_run), its rows the
    candidates numbered in grid order, and the plot.Run of their maps. The
    runs hold the same molecules, so their tube counts agree; only each
    placement's desorption count DB depends on the placements before it in
    its file, and no criterion uses it."""
    parts = [report.read_run(run.directory, args.region, args.centre, args.units)
             for run in runs]
    # One degree of the smooth fit for every candidate, the one most of them
    # take: the criterion of candidates whose fits differ in degree would
    # jump from one to the next, and no surface holds over such jumps.
    degrees = [d for part in parts for d in (part.get("degree") or [])]
    if degrees and len(set(degrees)) > 1:
        common = max(sorted(set(degrees)), key=degrees.count)
        parts = [report.read_run(run.directory, args.region, args.centre, args.units, common)
                 for run in runs]
    merged = dict(parts[0], rows=[])
    for run, part in zip(runs, parts):
        if (part["tr"], part["molnum"]) != (merged["tr"], merged["molnum"]):
            raise OptimiseError(f"{run.directory}: {part['tr']:.17g} molecules transmitted of "
                                f"{part['molnum']:.17g}, {runs[0].directory} "
                                f"{merged['tr']:.17g} of {merged['molnum']:.17g}: the runs of "
                                "a round must hold the same molecules")
        for row in part["rows"]:
            merged["rows"].append(dict(row, placement=len(merged["rows"]) + 1))
    figures = (plot.Run(runs[0].directory, args.units) if len(runs) == 1
               else plot.GroupedRun([run.directory for run in runs], args.units))
    criterion, bounded = BATCH_STATISTICS[args.criterion]
    held = round_batches(runs, parts, args)
    params = parts[0]["params"]
    smooth_used = bool(merged["rows"]) and uniformity_column(merged["rows"][0]) == "smooth_uniformity"
    degrees = [d for part in parts for d in (part.get("degree") or [])] if smooth_used else None
    if smooth_used and len(degrees) != len(merged["rows"]):
        held = None  # the fits' degrees are not known for every candidate

    def statistic(name):
        if name == "uniformity" and smooth_used:
            return batches.statistic("smooth_uniformity", params, degrees)
        return batches.statistic(name, params)

    merged["covariance"] = jackknife_of(held, statistic(criterion))[1]
    merged["bound_covariance"] = (jackknife_of(held, statistic(bounded))[1]
                                  if args.bound is not None else None)
    # The uniformity's square before the noise is clipped: what the surface
    # of the most uniform placement is fitted to (fitted_optimum).
    squared = smooth_squared(degrees, held) if smooth_used and held is not None else squared_uniformity
    merged["squared"] = (jackknife_of(held, squared) if args.criterion == "uniform"
                         else (None, None))
    return merged, figures


# The statistic of tubeflow.batches that each criterion ranks by, and that
# of its bound.
BATCH_STATISTICS = {"uniform": ("uniformity", "mean_flux"), "flux": ("mean_flux", "uniformity")}


def squared_uniformity(sample):
    """Per placement, the square of the report's uniformity before its clip
    at 0: (s^2 - m) / (1 - 1/TR) / m^2 over the region's cells, for their
    mean count m and variance s^2 (whole molecules' noise). Smooth and
    unbiased, negative where the noise exceeds the spread: a surface fitted
    to it holds near a minimum, where the clipped uniformity has a kink at 0
    and, at 0 in every batch, no scatter at all."""
    P, rows, columns = sample.counts.shape
    values = sample.counts.reshape(P, rows * columns)
    m = values.mean(axis=1)
    spread = (values.var(axis=1, ddof=1) - m) / (1 - 1 / sample.tr)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(m > 0, spread / m ** 2, np.nan)


def smooth_squared(degrees, held):
    """squared_uniformity of the smooth flux: per placement, (c' (H - J) c -
    sum_i (H - J)_ii n_i) / (K - 1) / (1 - 1/TR) / m^2 with the fit of the
    placement's degree (tubeflow.smooth), before its clip at 0."""
    rows, columns = held.counts.shape[2:]
    bases = [smooth.basis(rows, columns, d) for d in degrees]

    def apply(sample):
        P = sample.counts.shape[0]
        values = sample.counts.reshape(P, rows * columns)
        K = rows * columns
        out = np.empty(P)
        for k, (v, Q) in enumerate(zip(values, bases)):
            m = v.mean()
            shape = float(((v @ Q) ** 2).sum() - K * m * m)
            kept = float(v @ ((Q * Q).sum(axis=1) - 1.0 / K))  # whole molecules' noise
            out[k] = ((shape - kept) / (K - 1) / (1 - 1 / sample.tr) / m ** 2 if m > 0
                      else math.nan)
        return out
    return apply


def jackknife_of(held, statistic):
    """(values, covariance) of the statistic over the round's stacked
    batches, (None, None) without them."""
    if held is None:
        return None, None
    fit = batches.jackknife(held, statistic)
    if not np.all(np.isfinite(fit.covariance)):
        return None, None
    return fit.value, fit.covariance


def round_batches(runs, parts, args):
    """The region's counts per batch of molecules that the round's runs keep
    (tubeflow.batches), from which the delete-one-batch jackknife gives the
    covariance of the candidates' values: every candidate of a round
    receives the same molecules, and its runs count the same batches of
    them, so the batches of several runs are stacked, candidates in order.
    None where a run holds no batches over the region's cells, or the runs'
    batches differ."""
    held = []
    for run, part in zip(runs, parts):
        one = batches.read_batches(run.directory, part["params"])
        params = part["params"]
        bounds, _ = report.map_region(args.region, args.centre, params["MapSize"])
        mask = report.region_cells(bounds, params["MapCells"], params["MapSize"])
        if not batches.region_matches(one, mask):
            return None
        batches.check_batches(one, part["counters"]["TR"][0], part["counters"]["MolNum"][0],
                              os.path.join(run.directory, batches.BATCHES))
        if held and not (np.array_equal(one.molnum, held[0].molnum)
                         and np.array_equal(one.tr, held[0].tr)):
            return None
        held.append(one)
    return batches.Batches(held[0].span, held[0].cells,
                           np.concatenate([h.counts for h in held], axis=1),
                           held[0].molnum, held[0].tr)


def plus_minus(value, error):
    """value ± error, the error to two significant digits and the value to
    the same decimal place."""
    if not (math.isfinite(error) and error > 0 and math.isfinite(value)):
        return f"{value:.4g}"
    exponent = math.floor(math.log10(error)) - 1  # of the error's second digit
    if abs(value) >= 1e6 or exponent < -6:  # a flux density: in powers of ten
        power = math.floor(math.log10(abs(value))) if value else exponent + 1
        digits = max(0, power - exponent)
        scale = 10.0 ** power
        return f"({value / scale:.{digits}f} ± {error / scale:.{digits}f})e{power:+03d}"
    decimals = max(0, -exponent)
    return f"{value:.{decimals}f} ± {error:.{decimals}f}"


def point_words(found, args):
    """The optimum's place with its standard errors: "angle 8.9° ± 0.7°,
    tilt 25.6° ± 1.1°, distance 6.05 ± 0.10 radii", the distance in mm too
    with --units; a fixed parameter as its value."""
    words = []
    limits = (args.angle, args.tilt, args.distance)
    for i, (what, unit) in enumerate((("angle", "°"), ("tilt", "°"), ("distance", " radii"))):
        v, e = found["point"][i], found["errors"][i]
        fixed = limits[i][1] <= limits[i][0]
        text = f"{what} {sweep.number_text(v) if fixed else plus_minus(v, e)}{unit}"
        if unit == "°" and not fixed:
            text = text.replace(" ± ", "° ± ")
        if i == 2 and args.units:
            r = units.radius_mm(units.read_units(args.units))
            text += f" ({sweep.number_text(v * r) if fixed else plus_minus(v * r, e * r)} mm)"
        end = not fixed and min(abs(v - limits[i][0]), abs(v - limits[i][1])) <= \
            1e-6 * (limits[i][1] - limits[i][0])
        words.append(text + (" (fixed)" if fixed else " (an end of its range)" if end else ""))
    return ", ".join(words)


def uniformity_words(square, error):
    """A uniformity from its square before the clip at 0 and that square's
    error: u ± e where the square is above twice its error, else within
    the noise of 0, below the root of the square plus twice its error."""
    if math.isfinite(square) and square > 2 * error:
        root = math.sqrt(square)
        return f"uniformity {plus_minus(root, error / (2 * root))}"
    return (f"uniformity within the noise of 0 (below "
            f"{math.sqrt(max(square, 0.0) + 2 * error):.2g})")


def predicted_words(found, args):
    """The criterion the surface predicts at the optimum, with its error."""
    value, error = found["value"], found["value_se"]
    if args.criterion == "uniform" and found.get("squared"):
        return "predicted " + uniformity_words(value, error)
    if args.criterion == "uniform":
        return f"predicted uniformity {plus_minus(value, error)}"
    return f"predicted mean flux coefficient {plus_minus(-value, error)}"


def placement_words(row):
    return ", ".join(f"{name} {row[name]:.4g}" for name in AXES)


def figure_words(row):
    """A candidate's figures, each value to the decimal place of its error."""
    u = uniformity_column(row)
    words = (f"{u.replace('_', ' ')} {plus_minus(row[u], row[u + '_se'])}, "
             f"mean flux coefficient {plus_minus(row['mean_flux'], row['mean_flux_se'])}, "
             f"peak {plus_minus(row['peak_flux'], row['peak_flux_se'])}")
    for column, what, unit in (("flux_density", "mean flux density", units.FLUX_WORDS),
                               ("deposition_rate", "mean deposition rate", units.DEPOSITION_UNIT)):
        if column in row and math.isfinite(row[column]):
            words += f", {what} {plus_minus(row[column], row[column + '_se'])} {unit}"
    return words


# ---------------------------------------------------------------- the bound

# The column of a report row that a bound of each kind is compared with, and
# the words of that column.
BOUND_COLUMNS = {"flux coefficient": ("mean_flux", "mean flux coefficient"),
                 "flux density": ("flux_density", "mean flux density"),
                 "deposition rate": ("deposition_rate", "mean deposition rate"),
                 "uniformity": ("uniformity", "uniformity")}


def parse_flux_bound(text):
    """--min-flux: a flux coefficient (a plain number) or a flux density."""
    try:
        value = float(text)
    except ValueError:
        return parse_physical_bound(text, ("flux density",))
    if not (math.isfinite(value) and value > 0):
        raise ValueError(f"'{text}' is not a flux coefficient above 0")
    return "flux coefficient", value


def parse_physical_bound(text, kinds=("deposition rate",)):
    return units.parse_bound(text, kinds)


def parse_uniformity_bound(text):
    """--max-uniformity: 0.05 or 5%."""
    match = re.fullmatch(r"\s*(.*?)\s*(%?)\s*", text)
    try:
        value = float(match.group(1)) / (100 if match.group(2) else 1)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise ValueError(f"'{text}' is not a uniformity above 0 (0.05, or 5%)")
    return "uniformity", value


def bound_value(bound, run):
    """The bound as the report's figure that score() compares: a physical
    bound as the flux coefficient of this round's run (the report's
    conversion, through the run's transmitted rate)."""
    if bound is None:
        return None
    kind, value = bound
    if kind in units.BOUND_KINDS:
        return units.flux_coefficient(run["units"], value, run["tube_units"]["transmitted_rate"])
    return value


def bound_words(args, coefficient=None):
    if args.bound is None:
        return "no bound"
    kind, value = args.bound
    _, words = BOUND_COLUMNS[kind]
    least = "at most" if kind == "uniformity" else "at least"
    text = f"{words} {least} " + (f"{value:g}" if kind not in units.BOUND_KINDS
                                  else f"{value.magnitude:g} {value.units:~P}")
    if kind in units.BOUND_KINDS and coefficient is not None:
        text += f" (a mean flux coefficient of {coefficient:.4g} in this run)"
    return text


def infeasible_words(number, rows, args, coefficient):
    """Why no candidate of round `number` meets the bound: the candidate
    that comes closest, with its figure, and the bound."""
    kind, _ = args.bound
    column, words = BOUND_COLUMNS[kind]
    if kind == "uniformity" and rows:
        column = uniformity_column(rows[0])
        words = column.replace("_", " ")
    known = [r for r in rows if math.isfinite(r[column])]
    if not known:
        return f"round {number}: no candidate has a {words} over the region"
    pick = min if kind == "uniformity" else max
    closest = pick(known, key=lambda r: r[column])
    which = "lowest" if kind == "uniformity" else "highest"
    return (f"no candidate of round {number} meets the bound {bound_words(args, coefficient)}: "
            f"the {which} {words} of its {len(rows)} candidates is "
            f"{closest[column]:.4g} ± {closest[column + '_se']:.2g}, at "
            f"{placement_words(closest)}; loosen the bound or widen the ranges")


# ---------------------------------------------------------------- the rounds

def search(args, tubeflow, say=print):
    """Runs the rounds; returns the best round as a dict: its best row, its
    directory, its run and ranking (report.read_run, ranked), the bound as
    score() compares it, the fitted optimum of the candidates measured
    ("optimum", fitted_optimum, or None) and why the search stopped ("why")."""
    limits = [args.angle, args.tilt, args.distance]
    free = free_axes(limits)
    box = list(limits)
    best = None
    trusted = None  # the latest round's optimum that the search takes
    for number in range(1, args.rounds + 1):
        axes = grid_axes(box, args.candidates)
        directory, runs = round_runs(number, axes, args)
        run_round(f"round {number}", runs, args, tubeflow)
        run, figures = read_round(runs, args)
        rows = run["rows"]
        value = bound_value(args.bound, run)
        order = ranked(rows, args.criterion, value)
        if not order:
            if best is None:
                raise OptimiseError(infeasible_words(number, rows, args, value))
            return dict(best, why=f"no candidate of round {number} meets the bound: the best "
                                  f"of round {number - 1} stands")
        say(f"round {number}: {len(rows)} candidates over "
            + ", ".join(f"{name} {low:.4g} to {high:.4g}" for name, (low, high) in zip(AXES, box))
            + f"; best {placement_words(order[0])}: {figure_words(order[0])}")
        found = fitted_optimum(rows, free, args.criterion, [low for low, _ in limits], box,
                               run, value, limits)
        if found is not None and found["cut"]:
            say(f"round {number}: fitted optimum {point_words(found, args)}, but many of its "
                "draws end on an end of the round's box: its candidates are too close together "
                "to place it" + (", and the optimum of an earlier round stands"
                                 if trusted is not None else ""))
            found = None
        elif found is not None:
            say(f"round {number}: fitted optimum {point_words(found, args)}")
        if found is not None:
            trusted = found
        best = {"row": order[0], "directory": directory, "run": run, "order": order,
                "bound": value, "figures": figures, "optimum": trusted}
        # A first round fitted with independent errors only places the next
        # round: over the ranges given a quadratic seldom holds, and the
        # residuals, smooth along candidates that share molecules,
        # understate the optimum's error.
        local = found is not None and (number > 1 or found["paired"])
        if local and confident(found, free, args.resolution):
            return dict(best, why=f"the optimum's confidence region ({CONFIDENCE_Z:g} standard "
                                  f"errors either side) lies within the resolution "
                                  f"{args.resolution:g}")
        if all(high - low <= args.resolution for low, high in box):
            return dict(best, why=(f"every free range is within the resolution "
                                   f"{args.resolution:g}" + ("" if found else
                                   ", but the surface fitted to its candidates has no "
                                   "optimum within the ranges")))
        if unresolved(rows, axes, order[0], args.criterion, value, run["covariance"]):
            steps = {name: values[1] - values[0] for name, values in zip(AXES, axes)
                     if len(values) > 1}
            return dict(best, why=(
                "no neighbour of the best one grid step away ("
                + ", ".join(f"{name} ±{step:.4g}" for name, step in steps.items())
                + f") differs from it by {SEPARATION:g} standard errors of the difference "
                + ("(from the shared batches)" if run["covariance"] is not None
                   else "(taken as independent)")
                + ": these molecules place "
                "the best to about that step, and narrowing further would follow the noise "
                "(a larger TargetTransmitted or --target-error resolves it finer)"
                + ("; " + cannot_words(found, free, args, run["tr"], short=True)
                   if found is not None else "")))
        # Where the quadratic does not hold over the round's candidates, its
        # optimum may lie far from the best; the best places the next round.
        holds = local and found["surface"]["inflation"] <= HOLDS ** 2
        centre = (tuple(found["point"]) if holds else tuple(order[0][name] for name in AXES))
        new = next_box(axes, centre, limits, found if local else None)
        shrinks = any(high - low < 0.95 * (h1 - l1) for (low, high), (l1, h1) in zip(new, box))
        if local and not shrinks:
            return dict(best, why=cannot_words(found, free, args, run["tr"]))
        box = new
    why = f"{args.rounds} rounds done (--rounds)"
    if best["optimum"] is not None:
        why += ": " + cannot_words(best["optimum"], free, args, best["run"]["tr"], short=True)
    else:
        why += ": without an optimum of the surface"
    return dict(best, why=why)


def cannot_words(found, free, args, tr, short=False):
    """Why the confidence region stays wider than the resolution, and the
    transmitted molecules a round that would bring it within: errors fall
    as one over the square root of the molecules."""
    factor = max((2 * CONFIDENCE_Z * found["errors"][i] / args.resolution) ** 2 for i in free)
    widths = ", ".join(f"{AXES[i]} {2 * CONFIDENCE_Z * found['errors'][i]:.2g}" for i in free)
    start = ("the confidence region is still wider" if short else
             "the candidates span no more than twice the optimum's confidence region, where "
             "a narrower grid no longer sharpens it, and the region is wider")
    return (f"{start} than the resolution {args.resolution:g} ({widths}): about "
            f"{report.significant(tr * factor)} transmitted molecules a round "
            "(TargetTransmitted) would bring it within")


OPTIONS = dict(zip(AXES, ("--angle", "--tilt", "--distance")))


def edge_notes(row, args):
    """A note for each free range whose end the best lies on: the best may
    lie beyond it."""
    notes = []
    for name, (low, high) in zip(AXES, (args.angle, args.tilt, args.distance)):
        end = min((low, high), key=lambda v: abs(row[name] - v))
        if high > low and abs(row[name] - end) <= 1e-6 * (high - low):
            notes.append(f"Note: {name} {row[name]:.4g} is an end of its range ({low:g} to "
                         f"{high:g}): the best may lie beyond it; widen {OPTIONS[name]} to see.")
    return notes


def criterion_words(args):
    return ("the most uniform candidate" if args.criterion == "uniform"
            else "the candidate of the highest mean flux")


def optimum_lines(best, args, tubeflow):
    """The optimum with its confidence region, and the run that confirms it."""
    found = best["optimum"]
    if found is None:
        return ["No optimum: the latest round's candidates fix no response surface (fewer "
                "of them than its terms, or a free parameter with one value), or no point of "
                "its box meets the bound; the best candidate measured stands."]
    paired = ("the errors from the batches the candidates share" if found["paired"]
              else "the candidates' errors taken as independent")
    lines = [f"Optimum of the response surface (a quadratic fitted to {found['count']} "
             f"candidates, {paired}; ± one standard error, the confidence region "
             f"{CONFIDENCE_Z:g} of them either side): {point_words(found, args)}; "
             f"{predicted_words(found, args)}."]
    if found["surface"]["inflation"] > 1:
        lines.append(f"The candidates scatter about the surface by "
                     f"{math.sqrt(found['surface']['inflation']):.2g} times their errors (a "
                     "quadratic holds over them only so far): the errors of the optimum are "
                     "widened by that factor.")
    lines.append(confirmation_words(found, confirm(best, args, tubeflow), args))
    return lines


def final_verdict(best, args):
    """The ranking section of the final round's report: the search's own
    ranking, the candidates that miss the bound after it."""
    order, rows = best["order"], best["run"]["rows"]
    chosen = {row["placement"] for row in order}
    missing = [row for row in rows if row["placement"] not in chosen]
    lines = list(best.get("lines", []))
    lines += [f"Chosen by {PROGRAM}: {criterion_words(args)} over the region, "
             f"{bound_words(args, best['bound'])}. Ranked: "
             + ", ".join(str(row["placement"]) for row in order) + "."]
    if missing:
        lines.append("Not meeting the bound (or without a value): "
                     + ", ".join(str(row["placement"]) for row in missing) + ".")
    return lines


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
        raise ValueError(f"'{text}' is not a value V or a range LOW:HIGH")
    return tuple(values)


def typed(parse):
    """An option type of argparse from a parser that raises ValueError with
    its own message (argparse would replace a plain ValueError's)."""
    def convert(text):
        try:
            return parse(text)
        except ValueError as e:
            raise cli.argparse.ArgumentTypeError(str(e)) from None
    convert.__name__ = parse.__name__
    return convert


def arguments(argv):
    parser = cli.Parser(prog=PROGRAM, description=__doc__.split("\n\n")[2],
                        epilog=__doc__.split("\n\n")[3],
                        formatter_class=cli.argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--from", dest="source", required=True, metavar="FILE",
                        help="the parameter file of the tube (its placements are replaced)")
    report.add_region_options(parser, "the region the criterion is taken over, in tube radii")
    parser.add_argument("--angle", type=typed(parse_range), default=(0.0, 0.0), metavar="A|A0:A1",
                        help="PlacementAngle, degrees (default: 0)")
    parser.add_argument("--tilt", type=typed(parse_range), default=(0.0, 0.0), metavar="T|T0:T1",
                        help="TiltAngle, degrees (default: 0)")
    parser.add_argument("--distance", type=typed(parse_range), required=True, metavar="D|D0:D1",
                        help="Distance, tube radii")
    parser.add_argument("--criterion", choices=("uniform", "flux"), default="uniform",
                        help="the most uniform (default), or the highest mean flux")
    least = parser.add_mutually_exclusive_group()
    least.add_argument("--min-flux", type=typed(parse_flux_bound), metavar="F",
                       help="with --criterion uniform: the least mean flux over the region, a "
                            "flux coefficient (0.05) or with --units a flux density (1e14/cm^2/s)")
    least.add_argument("--min-deposition-rate", type=typed(parse_physical_bound), metavar="R",
                       help="with --criterion uniform and --units: the least mean deposition "
                            "rate over the region (0.5nm/s)")
    parser.add_argument("--max-uniformity", type=typed(parse_uniformity_bound), metavar="U",
                        help="with --criterion flux: the largest uniformity (0.05, or 5%%)")
    parser.add_argument("--units", metavar="FILE",
                        help="the tube's radius, the gas and its inlet flow, as tubeflow-report "
                             "--units takes them (doc/units.md): bounds and figures in "
                             "physical units")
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
    parser.add_argument("--candidates", type=int, default=MAX_CANDIDATES, metavar="N",
                        help=f"at most N candidates a round (default: {MAX_CANDIDATES}, one "
                             f"run of the tube; more are split over runs of the same "
                             f"molecules, {MAX_CANDIDATES} placements a run)")
    parser.add_argument("--copies", metavar="K|auto",
                        help="rotated copies of each transmitted molecule (tubeflow --copies)")
    parser.add_argument("--html", action="store_true", help="the final round's report.html too")
    parser.add_argument("--tubeflow", help="the tubeflow program (default: build/tubeflow of "
                                           "this repository, or tubeflow on the PATH)")
    launchers.add_options(parser)
    cli.add_version(parser)
    args = parser.parse_args(cli.joined_values(argv, ("--region", "--angle", "--tilt",
                                                      "--distance")))
    launchers.check_options(parser, args)
    if args.region is None and args.centre is None:
        parser.error("give the region of the criterion: --centre SIDE or --region X0,X1,Y0,Y1")
    least = args.min_flux or args.min_deposition_rate
    if args.criterion == "uniform" and args.max_uniformity is not None:
        parser.error("--max-uniformity is the bound of --criterion flux")
    if args.criterion == "flux" and least is not None:
        parser.error("--min-flux and --min-deposition-rate are bounds of --criterion uniform")
    if least is not None and least[0] in units.BOUND_KINDS and not args.units:
        parser.error(f"a bound in physical units ({least[1].magnitude:g} {least[1].units:~P}) "
                     "needs --units FILE")
    if args.rounds < 1 or not args.resolution > 0:
        parser.error("--rounds must be at least 1 and --resolution above 0")
    if not 1 <= args.candidates <= sweep.MAX_GRID:
        parser.error(f"--candidates must be from 1 to {sweep.MAX_GRID}")
    args.bound = least if args.criterion == "uniform" else args.max_uniformity
    return args


def check_units(args):
    """The units file read before any run: refused as the report would refuse
    it, or when a deposition-rate bound finds no deposit in it."""
    if not args.units:
        return
    physical = units.read_units(args.units)
    if args.bound and args.bound[0] == "deposition rate" and "DepositMolarMass" not in physical:
        raise OptimiseError(f"{args.units}: --min-deposition-rate needs DepositMolarMass and "
                            "DepositDensity in the units file")


def main(argv):
    args = arguments(argv[1:])
    try:
        check_units(args)
        tubeflow = launchers.from_options(args, sweep.find_tubeflow(args.tubeflow))
        best = search(args, tubeflow)
        row, directory, run = best["row"], best["directory"], best["run"]
        print(f"Best candidate: {placement_words(row)} (placement {row['placement']} of "
              f"{directory}): {figure_words(row)}; {bound_words(args, best['bound'])}.")
        print(f"Stopped: {best['why']}.")
        best["lines"] = optimum_lines(best, args, tubeflow)
        for line in best["lines"]:
            print(line)
        for note in edge_notes(row, args):
            print(note)
        if best["bound"] is not None:  # drawn on the comparison of the final report
            run["bound"] = {("mean_flux" if args.criterion == "uniform" else "uniformity"):
                            best["bound"]}
        physical = (report.physical_tube_lines(run["tube_units"], run["transmission"],
                                               run["transmission_se"]) if run["units"] else [])
        mapped = [r["placement"] for r in best["order"][:REPORT_MAPS]]
        for name in report_command.write_report(directory, run, final_verdict(best, args),
                                                best["order"], physical, args.html, best["figures"],
                                                mapped):
            print(name)
    except BrokenPipeError:
        raise  # a reader that stopped early: cli.command ends quietly
    except (OptimiseError, launchers.LaunchError, ResultError, parameter_file.ParameterError,
            report.ReportError, units.UnitsError, OSError) as e:
        return cli.failure(PROGRAM, e)
    return 0
