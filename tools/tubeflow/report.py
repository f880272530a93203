"""The report of a finished run: its numbers and its lines.

read_run reads the result files of a run and computes, from the counts in
them alone, the tube's coefficients and one row per substrate placement
(fluxes, uniformity, their errors, the smooth surface's statistics), which
ranking_verdict ranks; the text and CSV pieces of tubeflow-report are here
too. See HEADER for the definitions, which the report prints with the
table. The figures (plot) and the HTML page (page) are built on it, and the
command tubeflow-report (report_command) on all three.
"""

import argparse
import csv
import math
import os
import textwrap

import numpy as np

from . import batches, decisions, flat_region, smooth, titles, units
from .results import (PLACEMENT_COUNTERS, PLACEMENT_TALLIES, RUN_LOG, SUMMARY, ResultError, angular_window,
                      cell_centres, check_moments_with_engine, check_result_directory, map_region, read_export,
                      read_image, read_coefficient_errors, read_run_log, read_squares, read_summary,
                      read_tube_counters, read_tube_squares, region_cells, squares_file, SUBSTRATE_COEFFICIENTS,
                      TUBE_COEFFICIENTS, TUBE_STATISTICS)

SUMMARY_CSV = "summary.csv"

# The uniformity's standard error comes from this many resamplings of the
# region's counts, drawn with a fixed seed so that a report is reproducible.
RESAMPLINGS = 200
RESAMPLING_SEED = 20240601

# Two ranked placements are told apart when their difference is at least
# this many times its standard error.
SEPARATION = 2.0

# What each column of the table and of summary.csv holds, in this order.
COLUMNS = (
    ("placement", "placement number N of the result files"),
    ("PlacementAngle", "degrees"),
    ("TiltAngle", "degrees"),
    ("Distance", "tube radii"),
    ("transmitted", "molecules transmitted through the exit: TR (the same on every row)"),
    ("entered", "molecules that entered the tube: MolNum (the same on every row)"),
    ("transmission", "transmission coefficient of the tube: TR / MolNum"),
    ("transmission_se", "its standard error"),
    ("landed", "molecules that landed on the map: TR - LIS - LOS"),
    ("map_fraction", "fraction of the entering gas that lands on the map: landed / MolNum"),
    ("map_fraction_se", "its standard error"),
    ("region_fraction", "fraction of the entering gas that lands in the region"),
    ("region_fraction_se", "its standard error"),
    ("LIS", "fraction of the transmitted molecules that never reach the substrate plane"),
    ("LIS_se", "its standard error"),
    ("LOS", "fraction that reach the plane outside the map"),
    ("LOS_se", "its standard error"),
    ("DB", "fraction that would desorb back into the tube from the substrate"),
    ("DB_se", "its standard error"),
    ("region_cells", "map cells whose centres lie in the region"),
    ("mean_flux", "mean flux coefficient over the region"),
    ("mean_flux_se", "its standard error"),
    ("peak_flux", "largest flux coefficient of the map smoothed over 3 x 3 cells, "
                  "over the cells of the region"),
    ("peak_flux_se", "its standard error"),
    ("peak_x", "x of the centre of that cell"),
    ("peak_y", "y of the centre of that cell"),
    ("uniformity", "coefficient of variation of the flux coefficient over the region, "
                   "with the part due to counting noise taken out (0: uniform)"),
    ("uniformity_se", "its standard error"),
    ("smooth_uniformity", "coefficient of variation of the polynomial surface fitted to the flux over "
                          "the region, with the noise the fit keeps taken out (0: uniform); ranks by default"),
    ("smooth_uniformity_se", "its standard error"),
    ("spread", "(max - min) / (2 mean) of that surface over the region's cells"),
    ("spread_se", "its standard error"),
    ("smooth_degree", "the degree of that surface"),
)
# The columns that physical units (--units FILE) add.
UNIT_COLUMNS = (
    ("flux_density", f"mean flux density over the region, {units.FLUX_WORDS}"),
    ("flux_density_se", "its standard error"),
    ("peak_flux_density", f"the peak flux as a flux density, {units.FLUX_WORDS}"),
    ("peak_flux_density_se", "its standard error"),
    ("deposition_rate", f"mean deposition rate over the region, {units.DEPOSITION_UNIT} "
                        "(with a deposit given)"),
    ("deposition_rate_se", "its standard error"),
    ("peak_deposition_rate", f"the peak flux as a deposition rate, {units.DEPOSITION_UNIT}"),
    ("peak_deposition_rate_se", "its standard error"),
    ("distance_mm", "the placement's Distance in mm (Distance tube radii of TubeRadius)"),
)
COLUMN_NAMES = tuple(name for name, _ in COLUMNS)
UNIT_COLUMN_NAMES = tuple(name for name, _ in UNIT_COLUMNS)
WHOLE_COLUMNS = ("placement", "transmitted", "entered", "landed", "region_cells", "smooth_degree")
PAIRS_CSV = "pairs.csv"

# The definitions, as prose: printed after the table, and on the HTML page.
# doc/reading-results.md and doc/units.md give the formulas in full.
DEFINITIONS = (
    "Flux coefficient of a cell: its count per transmitted molecule and per cell area, "
    "relative to the mean flux density through the exit (of area pi): "
    "C / TR * (MapCells / MapSize)^2 * pi, the FluxCoeff of the profile files. "
    "1 means the flux density that the exit's own mean would give.",
    "Standard errors are those of counts out of TR transmitted molecules: the variance of "
    "a count C is S2 - C^2/TR, where S2 is the sum over molecules of the square of each "
    "molecule's weight in it. A whole molecule has weight 0 or 1, so S2 = C and this is "
    "the binomial C (1 - C/TR). With rotated copies (--copies) a molecule lands as copies "
    "of weight 1/K, and S2 is read from Squares_ConfigN.txt. With a tilted exit face or a "
    "hole the copies walk and TR is a sum of weights too: the tube's coefficients take "
    "their S2 from Squares_Tube.txt, and LIS, LOS and DB the variance of a ratio, "
    "sum (x - p y)^2 / TR^2 over molecules. The errors of the tube's coefficients, LIS, "
    "LOS and (with copies) DB are those that tubeflow writes in Statistics_Tube.txt and "
    "Statistics_Substrate_ConfigN.txt. The fractions of the "
    "entering gas count out of MolNum entered molecules.",
    "Region: the map cells whose centres lie in it (x from X0 to X1, y from Y0 to Y1, "
    "edges included). Mean: the mean flux coefficient over those cells. With rotated "
    "copies one molecule's copies fall in several cells of a region, whose covariance "
    "the per-cell S2 leave out: the errors of the mean, of the fraction in the region and "
    "of the peak are then upper bounds, the smaller of the cells' standard deviations "
    "added (full correlation) and the binomial error of the sum (a molecule's weight in "
    "the region is at most 1); exact when the region is the angular window, whose S2 "
    "the run keeps (W2), or the region of the runs' --target-error with --region or "
    "--centre (R2). Where the copies walk, the mean over such a region is a share of TR "
    "whose weights vary too, and its error that of the ratio, from the products of "
    "Squares_Tube.txt (W_TR, R_TR).",
    "Peak: each cell of the region averaged with its neighbours of a 3 x 3 block on the "
    "map, the largest of these averages; its error is that of the block's count. The "
    "largest of many noisy averages lies above the true peak, by up to about that error "
    "where the map is flat near its peak.",
    "Uniformity: the coefficient of variation of the counts over the region with the part "
    "due to counting noise taken out, sqrt((s^2 - n) / (1 - 1/TR)) / m for the mean count m, "
    "the mean n of the cells' S2 (n = m for whole molecules) and the variance s^2 over the "
    "region's cells; a map uniform within its noise reads 0. Its error is the spread over "
    f"{RESAMPLINGS} Poisson resamplings of the region's counts; with rotated copies "
    "these draw whole molecules, which scatter the region's cells at least as much as "
    "copies do, so the error is then an upper bound.",
    "Smooth uniformity: the same coefficient of variation of a least-squares polynomial "
    "surface fitted to the region's counts, of the degree (2 to 4) that predicts the cells "
    "it leaves out best (leave-one-cell-out cross-validation, each placement on its own), with the "
    "noise the fit keeps, sum_i (H - J)_ii n_i for its projection H, taken out. It keeps "
    "the flux's shape and little of the noise, so it scatters about half as much as the "
    "cells' uniformity. Spread: (max - min) / (2 mean) of the surface. The smooth "
    "uniformity's error, and those of the differences between placements, come from the "
    "region's batches (Batches_Region.txt, a run with --threads and the same --region or "
    "--centre) by the jackknife over them, which takes in that placements of one run share "
    "their molecules; for the cells' uniformity and the spread, whose own errors are "
    "resampled, the batches give the correlation of two placements. Without batches the "
    "errors are resampled, and the differences' errors those of independent placements.",
)
HEADER = "\n\n".join(textwrap.fill(paragraph, 78) for paragraph in DEFINITIONS)


class ReportError(Exception):
    """A bad option value: one line for the user."""


# ---------------------------------------------------------------- numbers

def proportion(count, total, square=None):
    """The fraction p = count/total and its standard error over `total`
    molecules, sqrt((q - p^2) / total) with q = square/total the mean square
    of a molecule's weight; a whole molecule weighs 0 or 1, so the square
    sum is the count itself (the default) and the error is binomial."""
    if not total > 0:
        return math.nan, math.nan
    p = count / total
    q = p if square is None else square / total
    return p, math.sqrt(max(q - p * p, 0.0) / total)


def ratio(count, total, square, total_square, product):
    """The fraction p = count/total where a molecule's weight in the total
    varies too (walking copies): its standard error sqrt(sum (x - p y)^2) /
    total from the sums of x^2, y^2 and x y over molecules."""
    if not total > 0:
        return math.nan, math.nan
    p = count / total
    return p, math.sqrt(max(square - 2 * p * product + p * p * total_square, 0.0)) / total


def sum_error(counts, squares, total, exact_square=None, total_square=None, product=None):
    """Standard deviation of the sum of some cells' counts over `total`
    molecules. Whole molecules (squares None): binomial. With rotated copies
    the cells' second moments give each cell's variance S2 - C^2/total, but
    not the covariance of a molecule's copies in two cells, so the error is
    an upper bound: the smaller of the cells' standard deviations added (full
    correlation) and the binomial error, which a molecule's weight in the
    cells of at most 1 bounds; `exact_square`, the sum of squares of the
    molecules' weights in all these cells together, gives it exactly. Where
    the total is a sum of weights too (TR with walking copies), its sum of
    squares `total_square` and the sum of the products of a molecule's
    weights in the cells and in the total, `product`, give with
    `exact_square` the exact error of the ratio, times the total."""
    c = float(counts.sum())
    binomial = math.sqrt(max(c * (1 - c / total), 0.0))
    if exact_square is not None and product is not None:
        return ratio(c, total, exact_square, total_square, product)[1] * total
    if exact_square is not None:
        return math.sqrt(max(exact_square - c * c / total, 0.0))
    if squares is None:
        return binomial
    correlated = float(np.sqrt(np.maximum(squares - counts * counts / total, 0.0)).sum())
    return min(correlated, binomial)


def block_sums(counts):
    """Sum of each cell's 3 x 3 block (cells off the map left out) and the
    number of cells in the block."""
    padded = np.pad(counts.astype(float), 1)
    ones = np.pad(np.ones(counts.shape), 1)
    rows, columns = counts.shape
    total = np.zeros(counts.shape)
    cells = np.zeros(counts.shape)
    for dr in (0, 1, 2):
        for dc in (0, 1, 2):
            total += padded[dr:dr + rows, dc:dc + columns]
            cells += ones[dr:dr + rows, dc:dc + columns]
    return total, cells


def noise_free_cv(counts, tr, squares):
    """Coefficient of variation of counts (last axis: the region's cells) with
    the variance that counting alone gives taken out, the mean of the cells'
    sums of squared weights (the mean count for whole molecules); 0 where
    that leaves nothing, nan for a region without counts."""
    m = counts.mean(axis=-1)
    s2 = counts.var(axis=-1, ddof=1) if counts.shape[-1] > 1 else np.zeros_like(m)
    spread = np.maximum(s2 - squares.mean(axis=-1), 0.0) / (1 - 1 / tr)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(m > 0, np.sqrt(spread) / m, np.nan)


def uniformity(values, tr, squares=None):
    """The uniformity of the region's counts and its standard error: the
    spread over Poisson resamplings of counts whose means keep each cell's
    pattern but shrink its spread about the mean to the noise-free one.
    `squares` are the cells' sums of squared weights (the counts themselves
    for whole molecules). With rotated copies the resampling still draws
    whole molecules: a molecule's copies land on a ring of cells at one
    distance from the axis and move those cells together, which independent
    cells of the copies' smaller variances would miss (they understate the
    spread over seeds by some 30 %); a weighted sum of cells scatters no more
    from copies of total weight 1 than from the whole molecule, so the
    error is an upper bound."""
    if squares is None:
        squares = values
    if values.size < 2:
        return math.nan, math.nan  # no spread in one cell
    u = float(noise_free_cv(values, tr, squares))
    if not math.isfinite(u):
        return u, math.nan
    m = values.mean()
    s2 = values.var(ddof=1)
    shrink = math.sqrt(max(s2 - squares.mean(), 0.0) / s2) if s2 > 0 else 0.0
    means = m + (values - m) * shrink
    rng = np.random.default_rng(RESAMPLING_SEED)
    resampled = np.empty(RESAMPLINGS)
    chunk = max(1, int(4e6 // values.size))  # a bounded number of draws at a time
    for start in range(0, RESAMPLINGS, chunk):
        n = min(chunk, RESAMPLINGS - start)
        draws = rng.poisson(means, size=(n, values.size)).astype(float)
        resampled[start:start + n] = noise_free_cv(draws, tr, draws)
    return u, float(np.nanstd(resampled, ddof=1))


def region_square(squares, mask, params, products=None):
    """The exact second moment of the region's sum where the file holds one
    for exactly these cells: W2 for the angular window's, R2 for the region
    the runs' --target-error took; and, from `products` (the placement's
    line of Squares_Tube.txt, where copies walk), the sum of the products of
    a molecule's weights there and in TR, W_TR or R_TR. (None, None) where
    the files hold no such sums."""
    if squares is None:
        return None, None
    # The tallies whose sums are those of their cells: the angular window's,
    # and the region's where the file holds it.
    regions = [(squares.get(t.name + "2_cells") if t.region else angular_window(params), t.name)
               for t in PLACEMENT_TALLIES if not t.own_sums]
    for cells_bounds, name in regions:
        if cells_bounds is None:
            continue
        r0, r1, c0, c1 = cells_bounds
        cells = np.zeros_like(mask)
        cells[r0:r1 + 1, c0:c1 + 1] = True
        if np.array_equal(cells, mask):
            return squares[name + "2"], None if products is None else products[name + "_TR"]
    return None, None


def coefficient(count, total, error=None, square=None):
    """The coefficient p = count/total with the standard error the engine's
    files give it (`error`, read_coefficient_errors); where they give none
    (DB of whole molecules, hand-made or earlier files) the one of whole
    molecules or, with `square`, of weights whose total is whole
    (proportion)."""
    p, se = proportion(count, total, square)
    return p, se if error is None else error


def placement_row(n, configuration, counts, counters, totals, region, params, squares=None, tube_squares=None,
                  errors=None):
    """One row of the table: the placement, its substrate fractions, the
    region's flux values and the fractions of the entering gas. `totals` are
    the run's counts TR and MolNum; `squares` the placement's second moments
    (read_squares) from a run with rotated copies, None for whole molecules;
    `tube_squares` those of the tube (read_tube_squares) where copies walk;
    `errors` the coefficients' errors as the files give them, the tube's by
    their counters and this placement's LIS, LOS and DB under n."""
    map_cells, map_size = params["MapCells"], params["MapSize"]
    tr, molnum = totals["TR"], totals["MolNum"]
    scale = (map_cells / map_size) * (map_cells / map_size) * math.pi / tr if tr > 0 else math.nan
    mask = region_cells(region, map_cells, map_size)
    values = counts[mask].astype(float)
    cell_squares = None if squares is None else squares["map"]
    region_squares = None if squares is None else cell_squares[mask]
    tr_square = None if tube_squares is None else tube_squares["TR2"]
    window, window_tr = region_square(squares, mask, params, None if tube_squares is None else tube_squares[n])
    row = {"placement": n, "PlacementAngle": configuration["PlacementAngle"],
           "TiltAngle": configuration["TiltAngle"], "Distance": configuration["Distance"],
           "transmitted": whole_or_weighted(tr), "entered": int(molnum),
           "landed": whole_or_weighted(counts.sum()), "region_cells": int(mask.sum())}
    errors = errors or {}
    row["transmission"], row["transmission_se"] = coefficient(tr, molnum, errors.get("TR"), tr_square)
    for name, cells, cell_sq, exact in (("map_fraction", counts, cell_squares, None),
                                        ("region_fraction", values, region_squares, window)):
        row[name], _ = proportion(float(cells.sum()), molnum)
        row[name + "_se"] = (sum_error(cells, cell_sq, molnum, exact) / molnum if molnum > 0
                             else math.nan)
    for name in PLACEMENT_COUNTERS:
        row[name], row[name + "_se"] = coefficient(counters[name], tr, errors.get(n, {}).get(name),
                                                   None if squares is None else squares[name + "2"])
    if not tr > 0:  # a run that transmitted nothing has no flux values
        row.update({name: math.nan for name in ("mean_flux", "mean_flux_se", "peak_flux",
                                                "peak_flux_se", "peak_x", "peak_y",
                                                "uniformity", "uniformity_se")})
        return row

    # Mean over the region: its total count is a count out of TR (a share of
    # TR, whose weights vary too, where copies walk).
    total = values.sum()
    row["mean_flux"] = scale * total / values.size
    row["mean_flux_se"] = scale * sum_error(values, region_squares, tr, window, tr_square,
                                            window_tr) / values.size

    block, cells = block_sums(counts)
    smoothed = np.where(mask, block / cells, -np.inf)
    r, c = np.unravel_index(np.argmax(smoothed), smoothed.shape)
    k = cells[r, c]
    rows, columns = slice(max(r - 1, 0), r + 2), slice(max(c - 1, 0), c + 2)
    row["peak_flux"] = scale * block[r, c] / k
    row["peak_flux_se"] = scale * sum_error(
        counts[rows, columns], None if squares is None else cell_squares[rows, columns], tr) / k
    centres = cell_centres(map_cells, map_size)
    row["peak_x"], row["peak_y"] = float(centres[c]), float(centres[r])

    row["uniformity"], row["uniformity_se"] = uniformity(values, tr, region_squares)
    return row


def whole_or_weighted(count):
    """A count as an int when whole (always without copies), else as it is."""
    return int(count) if float(count).is_integer() else float(count)


def add_physical_units(row, physical, transmitted_rate):
    """The row's flux coefficients as flux densities and deposition rates,
    and its distance in mm."""
    row["distance_mm"] = row["Distance"] * units.radius_mm(physical)
    for coefficient, name in (("mean_flux", "flux_density"), ("peak_flux", "peak_flux_density")):
        rate = name.replace("flux_density", "deposition_rate")
        for suffix in ("", "_se"):
            flux = units.flux_density(physical, row[coefficient + suffix], transmitted_rate)
            row[name + suffix] = flux.magnitude
            deposition = units.deposition_rate(physical, flux)
            row[rate + suffix] = deposition.magnitude if deposition is not None else math.nan


RANKINGS = {
    # name: (column, larger first, words)
    "smooth": ("smooth_uniformity", False, "most uniform smooth flux first"),
    "uniformity": ("uniformity", False, "most uniform cells first"),
    "spread": ("spread", False, "least spread of the smooth flux first"),
    "mean": ("mean_flux", True, "largest mean flux coefficient first"),
    "peak": ("peak_flux", True, "largest peak flux coefficient first"),
}


def ranking_verdict(rows, rank, tr, run=None, tolerance=None, confidence=decisions.DEFAULT_CONFIDENCE,
                    all_pairs=False):
    """The placements in ranked order and the lines that judge each pair
    ranked next to each other (decisions.judge): better, equivalent within
    the tolerance, or not resolved with the molecules that would settle it.
    The errors of the differences come from the molecules the placements
    share where `run` (read_run) holds batches over its region, otherwise as
    if they were independent. The pairs judged (every pair with all_pairs)
    go into run["pairs"]."""
    column, larger_first, words = RANKINGS[rank]
    known = [r for r in rows if math.isfinite(r[column])]
    ordered = sorted(known, key=lambda r: r[column], reverse=larger_first)
    default = " (the default; --rank uniformity ranks by the cells' own)" if rank == "smooth" else ""
    lines = [f"Ranked by {rank} ({words}){default}: "
             + ", ".join(str(r["placement"]) for r in ordered)]
    if run is not None:
        run["pairs"] = []
    if len(ordered) < 2:
        return ordered, lines
    tol = decisions.tolerance_for(column, tolerance)
    neighbours = list(zip(ordered, ordered[1:]))
    chosen = ([(a, b) for i, a in enumerate(ordered) for b in ordered[i + 1:]] if all_pairs else neighbours)
    pairs = [decisions.judge(pair_of(run, column, a, b), tr, larger_first, tol, confidence) for a, b in chosen]
    if run is not None:
        run["pairs"] = pairs
    shared = pairs[0].shared
    lines.append("Differences and their errors: " + (
        "from the molecules the placements share (the region's batches, Batches_Region.txt)" if shared else
        "as if the placements were independent, an upper bound: " + paired_reason(run)))
    told = decisions.tolerance_text(column, tol)
    lines.append(f"Tolerance {told} ({'--tolerance' if tol.given else 'the default; --tolerance T sets it'}),"
                 f" one-sided tests at {100 * confidence:g} % confidence:")
    judged = {(p.a["placement"], p.b["placement"]): p for p in pairs}
    shown = [judged[(a["placement"], b["placement"])] for a, b in neighbours]
    lines += ["  " + p.words + "." for p in shown]
    open_pairs = [p for p in shown if p.verdict == "not resolved"]
    if not open_pairs:
        lines.append("Every neighbouring pair is settled: the run holds enough molecules for this ranking.")
        return ordered, lines
    coarse = coarser_map_line(run, open_pairs, column, larger_first, tol, confidence, tr) if run else None
    if coarse:
        lines.append(coarse)
    settle = [p.more for p in open_pairs if math.isfinite(p.more) and p.more <= decisions.MOST_IN_ONE_RUN]
    if settle:
        held = f"{int(tr):,}".replace(",", " ")  # in full: only the estimates are rounded
        worst = max(settle)
        lines.append(f"More molecules are needed: about {significant(tr + worst)} transmitted "
                     f"in all (this run has {held}), that is TargetTransmitted "
                     f"about {significant(worst)} more in a continued run.")
    return ordered, lines


def coarser_map_line(run, open_pairs, column, larger_first, tolerance, confidence, tr):
    """The line that says how many times fewer molecules a map of half the
    cells per side would need to settle the pairs not resolved, when that is
    at least 1.5 times fewer: the uniformity (or the smooth one, or the
    spread) of the region's counts summed in blocks of 2 x 2 cells (its last
    row or column left out where the region's cells are odd), and its error:
    the pair's error scaled by the ratio of the resampled errors (uniformity,
    smooth_resampled) of the coarse and the fine cells, or where the pair's
    error is 0 (both read 0, the noise took all) the coarse ones as if
    independent. None where the coarser map gains little."""
    if column not in decisions.SPREADS or run.get("region_values") is None:
        return None
    values, noise = run["region_values"], run["region_noise"]
    P, rows, columns = values.shape
    if rows < 4 or columns < 4:
        return None
    r, c = rows // 2, columns // 2
    coarse_values = values[:, :2 * r, :2 * c].reshape(P, r, 2, c, 2).sum(axis=(2, 4)).reshape(P, r * c)
    coarse_noise = noise[:, :2 * r, :2 * c].reshape(P, r, 2, c, 2).sum(axis=(2, 4)).reshape(P, r * c)
    fine_values, fine_noise = values.reshape(P, rows * columns), noise.reshape(P, rows * columns)
    fit = max(smooth.degrees_that_fit(r * c))
    if column != "uniformity" and fit < min(smooth.DEGREES):
        return None  # too few coarse cells for a surface
    degrees = [min(d, fit) for d in run["degree"]]

    def figures(v, n, k_rows, k_columns, wanted):
        if column == "uniformity":
            return np.array([uniformity(v[k], tr, n[k]) for k in wanted]).T
        chosen = np.array(wanted)
        value, se = smooth_resampled(column, v[chosen], n[chosen], tr, k_rows, k_columns,
                                     [degrees[k] for k in wanted])
        return np.array([value, se])

    fine_total, coarse_total = 0.0, 0.0
    for pair in open_pairs:
        i, j = pair.a["placement"] - 1, pair.b["placement"] - 1
        (fine_a, fine_b), (fine_se_a, fine_se_b) = figures(fine_values, fine_noise, rows, columns, [i, j])
        (a_value, b_value), (se_a, se_b) = figures(coarse_values, coarse_noise, r, c, [i, j])
        if pair.difference_se > 0 and fine_se_a + fine_se_b > 0:
            se = pair.difference_se * (se_a + se_b) / (fine_se_a + fine_se_b)
        else:
            se = math.hypot(se_a, se_b)
        a, b = dict(pair.a, **{column: a_value}), dict(pair.b, **{column: b_value})
        other = decisions.judge(decisions.Pair(a, b, column, a_value - b_value, se, pair.shared), tr, larger_first,
                                tolerance, confidence)
        fine_total = max(fine_total, tr + pair.more if math.isfinite(pair.more) else math.inf)
        coarse_total = max(coarse_total, tr + other.more if math.isfinite(other.more) else
                           (tr if other.verdict != "not resolved" else math.inf))
    if not (math.isfinite(coarse_total) and coarse_total * 1.5 <= fine_total):
        return None
    side = run["params"]["MapSize"] / run["params"]["MapCells"] * 2
    start = f"A map of half the cells per side (MapCells {run['params']['MapCells'] // 2}, cells of {side:.3g} radii)"
    why = f"the {column.replace('_', ' ')} of larger cells carries less of their noise (doc/study.md)"
    if math.isfinite(fine_total):
        return (f"{start} would settle these pairs with about {fine_total / coarse_total:.2g} times fewer "
                f"molecules (about {significant(coarse_total)} transmitted in all): {why}.")
    return (f"{start} would settle these pairs, which the cells of this map do not resolve, with about "
            f"{significant(coarse_total)} transmitted molecules in all: {why}.")


def pair_of(run, column, a, b):
    """The Pair of rows a and b for the column: its difference and error, from
    the batches where the run holds them over its region. For the smooth
    uniformity, the mean, the peak and the fraction the jackknife over the
    batches gives the covariance of the two; for the cells' uniformity and
    the spread, whose jackknife overstates their errors (statistics ruled by
    the square of the noise, and a range), it gives their correlation rho
    only, and the error is sqrt(e_a^2 + e_b^2 - 2 rho e_a e_b) of their
    resampled errors (doc/study.md has the measurements)."""
    difference = a[column] - b[column]
    fit = None if run is None else paired_fit(run, column)
    if fit is not None and column in CORRELATED_ONLY:
        i, j = a["placement"] - 1, b["placement"] - 1
        c = fit.covariance
        scale = math.sqrt(c[i, i] * c[j, j])
        rho = c[i, j] / scale if scale > 0 else 0.0
        ea, eb = a[column + "_se"], b[column + "_se"]
        return decisions.Pair(a, b, column, difference, math.sqrt(max(ea * ea + eb * eb - 2 * rho * ea * eb, 0.0)),
                              True)
    if fit is not None:
        _, se = fit.difference(a["placement"] - 1, b["placement"] - 1)
        return decisions.Pair(a, b, column, difference, se, True)
    return decisions.Pair(a, b, column, difference, math.hypot(a[column + "_se"], b[column + "_se"]), False)


# The columns whose paired error takes only the correlation from the batches.
CORRELATED_ONLY = ("uniformity", "spread")


# The statistic of tubeflow.batches for each column that ranks.
BATCH_STATISTICS = {"smooth_uniformity": "smooth_uniformity", "uniformity": "uniformity",
                    "spread": "spread", "mean_flux": "mean_flux", "peak_flux": "peak",
                    "region_fraction": "region_fraction"}


def paired_fit(run, column):
    """The jackknife over the run's batches of the column's statistic for
    every placement (cached in the run), None without batches over the
    region (or, for the peak, where a peak's 3 x 3 block leaves the region)."""
    held = run.get("batches")
    if held is None or column not in BATCH_STATISTICS:
        return None
    cache = run.setdefault("jackknives", {})
    if column not in cache:
        criterion = BATCH_STATISTICS[column]
        peaks = run.get("peak_cells")
        if criterion == "peak" and peaks is None:
            cache[column] = None
        else:
            cache[column] = batches.jackknife(held, batches.statistic(
                criterion, run["params"], run.get("degree"), run.get("region_squares"), peaks))
    return cache[column]


def paired_reason(run):
    """Why a run's differences take independent errors."""
    if run is None:
        return "no run given"
    return run.get("batches_note") or "the run holds no batches of the region"


def significant(value):
    """A count rounded to two significant digits, written in full."""
    if not math.isfinite(value) or value < 100:
        return f"{value:.2g}"
    return f"{int(float(f'{value:.2g}')):,}".replace(",", " ")


# ---------------------------------------------------------------- tube

def count_words(value, text):
    """A count as the file writes it; a sum of copy weights (with copies that
    walk, TR is one) in groups of three digits, said to be weighted:
    "6 178 085.42 (weighted copies)"."""
    if float(value).is_integer():
        return text
    whole, _, fraction = text.partition(".")
    return f"{int(whole):,}".replace(",", " ") + (f".{fraction}" if fraction else "") + \
        " (weighted copies)"


def tube_lines(counters, tube_squares=None, errors=None):
    """The tube's coefficients in plain words, with their standard errors as
    Statistics_Tube.txt gives them (`errors`, by counter; from the second
    moments of the four ends where copies walk)."""
    value = {name: counters[name][0] for name in counters}
    squares = tube_squares or {}
    errors = errors or {}
    molnum, tr = value["MolNum"], value["TR"]
    lines = [f"Molecules entered: {counters['MolNum'][1]}, transmitted: "
             f"{count_words(tr, counters['TR'][1])}"]
    for words, name, total in (("transmission coefficient", "TR", molnum),
                               ("transmission through the hole", "TRH", molnum),
                               ("backscatter coefficient", "BS", molnum),
                               ("uptake coefficient", "UT", molnum),
                               ("transmitted, last event a gas collision", "TR_LMC", tr),
                               ("transmitted, last event a wall collision", "TR_LTC", tr),
                               ("transmitted straight from the inlet", "TR_DFT", tr)):
        p, se = coefficient(value[name], total, errors.get(name), squares.get(name + "2"))
        lines.append(f"  {words} ({name}): {p:.6g} ± {se:.3g}")
    if molnum > 0:
        lines.append(f"  mean wall collisions per molecule: {value['TC'] / molnum:.6g}")
        lines.append(f"  mean gas collisions per molecule: {value['MC'] / molnum:.6g}")
    return lines


# The tube in physical units: (key of units.tube_figures, words, scales with
# the transmission coefficient).
PHYSICAL_TUBE = (("entering_rate", "molecules entering", False),
                 ("inlet_pressure", "pressure at the inlet", False),
                 ("transmitted_rate", "molecules transmitted", True),
                 ("throughput", "throughput of the tube", True),
                 ("conductance", "conductance of the tube (molecular flow)", True))


def physical_tube_lines(figures, transmission, transmission_se):
    relative = transmission_se / transmission if transmission > 0 else math.nan
    lines = []
    for key, words, with_error in PHYSICAL_TUBE:
        quantity = figures[key]
        text = units.quantity_text(quantity)
        if with_error:
            text = (f"{quantity.magnitude:.4g} ± {quantity.magnitude * relative:.2g} "
                    f"{quantity.units:~P}")
        lines.append(f"  {words}: {text}")
    return lines


def run_log_lines(directory):
    """How the set was made: one line per run of its run log (none for a set
    of an older version, which kept no log)."""
    runs = read_run_log(directory)
    if runs is None:
        return [f"Runs of this set: no {RUN_LOG} (made by an older version)", ""]
    rows = [("start (UTC)", "mode", "random streams", "molecules", "transmitted", "version")]
    for run in runs:
        if run["Mode"] == "parallel":
            streams = (f"key {run['Key']}, molecules {run['FirstMolecule']} to "
                       f"{int(run['NextMolecule']) - 1}" if run["NextMolecule"] != run["FirstMolecule"]
                       else f"key {run['Key']}, no molecule")
        elif run["Mode"] == "reference":
            streams = "seeds " + " ".join(run[f"Seed{j}"] for j in range(4))
        else:
            streams = "before the log"
        rows.append((run["Start"], run["Mode"], streams, run["Molecules"], run["Transmitted"], run["Version"]))
    widths = [max(len(row[k]) for row in rows) for k in range(len(rows[0]))]
    lines = [f"Runs of this set ({os.path.join(directory, RUN_LOG)}):"]
    lines += ["  " + "  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in rows]
    return lines + [""]


def parameter_lines(params):
    """The run's parameters, two to a line."""
    cells = [f"{name} {value}{' ' + unit if unit else ''}"
             for name, value, unit, _ in titles.parameter_rows(params)]
    width = max(len(c) for c in cells) + 3
    return ["  " + "".join(c.ljust(width) for c in cells[k:k + 2]).rstrip()
            for k in range(0, len(cells), 2)]


# ---------------------------------------------------------------- output

def cell_text(name, value, digits=8):
    """A value as the table (4 digits, errors 2) or summary.csv (8) shows it."""
    if name in WHOLE_COLUMNS:
        return str(value)
    if isinstance(value, float) and not math.isfinite(value):
        return "nan"
    if name in ("PlacementAngle", "TiltAngle", "Distance"):
        return f"{value:g}"
    return f"{value:.{digits}g}"


# The columns of the printed and the HTML table; each error joins its value.
SHOWN = (("placement", "N"), ("PlacementAngle", "angle"), ("TiltAngle", "tilt"),
         ("Distance", "distance"), ("smooth_uniformity", "smooth uniformity"),
         ("uniformity", "cells' uniformity"), ("spread", "spread"), ("mean_flux", "mean flux"),
         ("peak_flux", "peak flux"), ("map_fraction", "entering gas on map"),
         ("region_fraction", "in region"), ("LOS", "LOS"), ("LIS", "LIS"), ("DB", "DB"),
         ("landed", "landed"))
SHOWN_UNITS = (("placement", "N"), ("distance_mm", "distance (mm)"),
               ("flux_density", f"mean flux ({units.FLUX_WORDS})"),
               ("peak_flux_density", f"peak flux ({units.FLUX_WORDS})"),
               ("deposition_rate", f"mean deposition ({units.DEPOSITION_UNIT})"),
               ("peak_deposition_rate", f"peak deposition ({units.DEPOSITION_UNIT})"))


def shown_cells(row, shown=SHOWN):
    """The texts of one placement in the columns of `shown`."""
    cells = []
    for name, _ in shown:
        text = cell_text(name, row[name], 4)
        if name + "_se" in row:
            text += " ± " + cell_text(name + "_se", row[name + "_se"], 2)
        cells.append(text)
    return cells


def table_lines(rows, shown=SHOWN):
    table = [[title for _, title in shown]] + [shown_cells(r, shown) for r in rows]
    widths = [max(len(line[j]) for line in table) for j in range(len(shown))]
    return ["  ".join(text.rjust(w) for text, w in zip(line, widths)) for line in table]


def csv_names(rows, extra=()):
    names = list(extra) + list(COLUMN_NAMES)
    if rows and "flux_density" in rows[0]:
        names += UNIT_COLUMN_NAMES
    return names


def write_csv(file_name, rows, extra=()):
    """summary.csv: one row per placement; `extra` names leading columns
    that each row also holds (a sweep's swept values)."""
    names = csv_names(rows, extra)
    with open(file_name, "w", newline="") as f:
        writer = csv.writer(f, lineterminator="\n")
        writer.writerow(names)
        for r in rows:
            writer.writerow([r[name] if name in extra else cell_text(name, r[name])
                             for name in names])


# ---------------------------------------------------------------- the page


# ---------------------------------------------------------------- the run

DEFAULT_PARAMETER_FILE = os.path.join(".", "SimulationParameters", "parameters.txt")


def result_directory(argument):
    """The output directory a tool reads: the directory given, or the Path of
    the parameter file given (relative to the working directory, as tubeflow
    takes it); the parameter file ./SimulationParameters/parameters.txt by
    default."""
    from . import parameter_file
    given = argument if argument is not None else DEFAULT_PARAMETER_FILE
    if os.path.isdir(given):
        return given
    if not os.path.exists(given):
        what = ("no such file (the default parameter file; " if argument is None
                else "not a directory, nor a file (")
        raise ResultError(f"{os.path.abspath(given)}: {what}working directory {os.getcwd()}): "
                          "give the run's output directory or its parameter file")
    try:
        path = parameter_file.read_parameters(given).path
    except parameter_file.ParameterError as e:
        raise ResultError(str(e)) from None
    return path or "."


def read_run(run_dir, region=None, centre=None, units_file=None, degree=None):
    """The run's summary, tube counters and one row per placement; with a
    units file, the tube and the rows in physical units too. `degree` fixes
    the smooth surface's (chosen by cross-validation by default)."""
    check_result_directory(run_dir)
    path, comment, params = read_summary(os.path.join(run_dir, SUMMARY))
    counters = read_tube_counters(run_dir)
    totals = {name: counters[name][0] for name in ("TR", "MolNum")}
    tr = totals["TR"]
    cells, size = params["MapCells"], params["MapSize"]
    auto = None
    if region is not None and region[0] == "auto":
        region, auto = auto_region(run_dir, params, tr, region[1])
    bounds, clipped = map_region(region, centre, size)
    physical = units.read_units(units_file) if units_file else None
    tube_squares = read_tube_squares(run_dir, len(params["Configurations"]))
    errors = coefficient_errors(run_dir, len(params["Configurations"]))
    transmission, transmission_se = coefficient(tr, totals["MolNum"], errors.get("TR"),
                                                None if tube_squares is None else tube_squares["TR2"])
    figures = units.tube_figures(physical, transmission) if physical else None
    rows, notes = [], []
    maps, map_squares = [], []
    held_squares = []  # per placement, whether its squares file was read
    for n, configuration in enumerate(params["Configurations"], start=1):
        counts = read_image(os.path.join(run_dir, f"Image_Config{n}.txt"), cells)
        placement = read_export(os.path.join(run_dir, f"Statistics_export_Config{n}.txt"))
        placement = {name: placement[name][0] for name in PLACEMENT_COUNTERS}
        squares = placement_squares(run_dir, n, counts, placement, notes)
        held_squares.append(squares is not None)
        if n == 1 and not region_cells(bounds, cells, size).any():
            raise ReportError(f"the region x {bounds[0]:g} to {bounds[1]:g}, y {bounds[2]:g} "
                              f"to {bounds[3]:g} holds no cell centre of the map (MapSize "
                              f"{size:g}, MapCells {cells})")
        row = placement_row(n, configuration, counts, placement, totals, bounds, params,
                            squares, tube_squares, errors)
        maps.append(counts)
        map_squares.append(None if squares is None else squares["map"])
        if physical:
            add_physical_units(row, physical, figures["transmitted_rate"])
        rows.append(row)
    # Second moments of every placement: the engine tells whether they belong
    # to the counts (where a file is missing the report keeps the binomial
    # errors of that placement, and the engine could not read the set).
    if (tube_squares is not None or any(held_squares)) and all(held_squares):
        check_moments_with_engine(run_dir)
    run = {"path": path, "comment": comment, "params": params, "counters": counters,
           "tr": tr, "molnum": totals["MolNum"], "transmission": transmission,
           "transmission_se": transmission_se, "region": bounds, "clipped": clipped,
           "region_asked": (region, centre), "rows": rows, "units": physical,
           "units_file": units_file, "tube_units": figures, "notes": notes,
           "tube_squares": tube_squares, "region_auto": auto, "errors": errors}
    if rows:
        add_smooth_columns(run, run_dir, maps, map_squares, degree)
    return run


def auto_region(run_dir, params, tr, side):
    """--region auto SIDE: the square of that side where the smooth flux of
    the placements is flattest (flat_region), and (side, its flatness)."""
    cells, size = params["MapCells"], params["MapSize"]
    maps = [read_image(os.path.join(run_dir, f"Image_Config{n}.txt"), cells)
            for n in range(1, len(params["Configurations"]) + 1)]
    found = flat_region.flattest_square(maps, maps, tr, side, cells, size) if maps else None
    if found is None:
        raise ReportError(f"--region auto {side:g}: no square of that side holds counts on "
                          "every placement's map")
    return found[0], (side, found[1])


def add_smooth_columns(run, run_dir, maps, map_squares, degree=None):
    """The smooth uniformity and spread of every row, of one degree for all
    placements (smooth.choose_degree, or `degree`), and what the pairs need:
    the run's batches where they are over the report's region."""
    params, rows, tr = run["params"], run["rows"], run["tr"]
    mask = region_cells(run["region"], params["MapCells"], params["MapSize"])
    n_rows, n_columns = int(mask.any(axis=1).sum()), int(mask.any(axis=0).sum())
    values = np.array([m[mask].astype(float) for m in maps])
    noise = np.array([v if q is None else q[mask] for v, q in zip(values, map_squares)])
    # Each placement's own degree: its figures do not depend on the other
    # placements of its run (a placement grid split over runs reads alike).
    degrees = ([degree] * len(rows) if degree is not None else
               [smooth.choose_degree(v, n, n_rows, n_columns) for v, n in zip(values, noise)])
    run["degree"] = degrees
    run["region_squares"] = (None if all(q is None for q in map_squares)
                             else noise.reshape(len(rows), n_rows, n_columns))
    run["region_values"] = values.reshape(len(rows), n_rows, n_columns)
    run["region_noise"] = noise.reshape(len(rows), n_rows, n_columns)
    held = batches.read_batches(run_dir, params)
    name = os.path.join(run_dir, batches.BATCHES)
    batches.check_batches(held, tr, run["molnum"], name)
    if held is None:
        run["batches_note"] = (f"the run holds no batches of the region ({batches.BATCHES}: run with --threads "
                               "and --region or --centre)")
    elif not batches.region_matches(held, mask):
        run["batches_note"] = "its batches are over another region than this report's (--region, --centre)"
        held = None
    run["batches"] = held
    r0, c0 = int(np.argmax(mask.any(axis=1))), int(np.argmax(mask.any(axis=0)))
    centres = cell_centres(params["MapCells"], params["MapSize"])
    peaks = []
    for row in rows:
        r = int(np.argmin(abs(centres - row["peak_y"]))) - r0 if math.isfinite(row["peak_y"]) else -1
        c = int(np.argmin(abs(centres - row["peak_x"]))) - c0 if math.isfinite(row["peak_x"]) else -1
        peaks.append((r, c))
    inside = all(1 <= r <= n_rows - 2 and 1 <= c <= n_columns - 2 for r, c in peaks)
    run["peak_cells"] = peaks if inside else None
    for column, criterion in (("smooth_uniformity", "smooth_uniformity"), ("spread", "spread")):
        if not tr > 0 or 0 in degrees:
            for row in rows:
                row[column], row[column + "_se"] = math.nan, math.nan
            continue
        if held is not None and column not in CORRELATED_ONLY:
            fit = paired_fit(run, column)
            value, se = fit.value, fit.se
        else:
            value, se = smooth_resampled(criterion, values, noise, tr, n_rows, n_columns, degrees)
        for row, v, e in zip(rows, value, se):
            row[column], row[column + "_se"] = float(v), float(e)
    for row, d in zip(rows, degrees):
        row["smooth_degree"] = d


def smooth_resampled(criterion, values, noise, tr, n_rows, n_columns, degrees):
    """The smooth statistic of every placement and its error, the spread over
    Poisson resamplings of the region's counts about means that keep each
    cell's pattern with the spread shrunk to the noise-free one (as the
    cells' uniformity), each placement drawn from the fixed seed on its own,
    so that its figures do not depend on the placements beside it."""
    def apply(v, n, d):
        if criterion == "smooth_uniformity":
            return smooth.smooth_uniformity(v, n, tr, n_rows, n_columns, d)
        return smooth.smooth_spread(v, n_rows, n_columns, d)
    value, error = [], []
    for v, n, d in zip(values, noise, degrees):
        value.append(float(apply(v, n, d)))
        m, s2 = v.mean(), v.var(ddof=1)
        shrink = math.sqrt(max(s2 - n.mean(), 0.0) / s2) if s2 > 0 else 0.0
        means = np.maximum(m + (v - m) * shrink, 0.0)
        draws = np.random.default_rng(RESAMPLING_SEED).poisson(means, size=(RESAMPLINGS, v.size)).astype(float)
        error.append(float(np.nanstd(apply(draws, draws, d), ddof=1)))
    return np.array(value), np.array(error)


def coefficient_errors(run_dir, placements):
    """The errors of the coefficients as the set's statistics files give
    them: the tube's by their counters (TR, BS, ...), placement n's LIS, LOS
    and DB under n."""
    errors = read_coefficient_errors(os.path.join(run_dir, TUBE_STATISTICS), TUBE_COEFFICIENTS)
    for n in range(1, placements + 1):
        errors[n] = read_coefficient_errors(os.path.join(run_dir, f"Statistics_Substrate_Config{n}.txt"),
                                            SUBSTRATE_COEFFICIENTS)
    return errors


def placement_squares(run_dir, n, counts, counters, notes):
    """The second moments of placement n from a run with rotated copies
    (which the engine checks against its counts, check_moments_with_engine),
    None for whole molecules. Weighted counts without their Squares file
    keep the binomial errors, an upper bound for weights of at most 1, and
    add a note saying so."""
    name = squares_file(run_dir, n)
    if not os.path.exists(name):
        whole = all(float(v).is_integer() for v in counters.values())
        if not (whole and np.array_equal(counts, np.floor(counts))):
            notes.append(f"{name} is missing: the errors of placement {n}, whose counts are "
                         "weights of rotated copies, are the binomial ones of whole "
                         "molecules, an upper bound")
        return None
    return read_squares(name, counts.shape[0])


def region_words(run):
    bounds, rows = run["region"], run["rows"]
    cells = rows[0]["region_cells"] if rows else 0
    clipped = ""
    if run["clipped"]:
        region, centre = run["region_asked"]
        asked = (f"--centre {centre:g}" if centre is not None
                 else "--region " + ",".join(f"{v:g}" for v in region))
        clipped = (f"; {asked} reaches beyond the map of side {run['params']['MapSize']:g}, "
                   "clipped to it")
    auto = ""
    if run.get("region_auto"):
        side, flatness = run["region_auto"]
        auto = (f" (--region auto {side:g}: the square where the smooth flux is flattest, "
                f"its smooth uniformity {flatness:.3g} averaged over the placements)")
    mm = ""
    if run.get("units"):
        r = units.radius_mm(run["units"])
        mm = (f"; x from {bounds[0] * r:.4g} to {bounds[1] * r:.4g} mm, y from "
              f"{bounds[2] * r:.4g} to {bounds[3] * r:.4g} mm")
    return (f"Region{auto}: x from {bounds[0]:.4g} to {bounds[1]:.4g}, y from {bounds[2]:.4g} to "
            f"{bounds[3]:.4g} (tube radii{clipped}{mm}), {cells} map cells.")


def parse_region(text):
    try:
        values = [float(v) for v in text.split(",")]
    except ValueError:
        values = []
    if len(values) != 4 or not all(map(math.isfinite, values)):
        raise argparse.ArgumentTypeError(f"'{text}' is not X0,X1,Y0,Y1 (four numbers)")
    x0, x1, y0, y1 = values
    if x0 > x1 or y0 > y1:
        raise argparse.ArgumentTypeError(f"'{text}': X0 must not exceed X1, nor Y0 Y1")
    return tuple(values)


def parse_region_or_auto(text):
    """X0,X1,Y0,Y1, or "auto SIZE": ("auto", SIZE)."""
    size = flat_region.parse_auto(text)
    if size is None:
        return parse_region(text)
    if not (math.isfinite(size) and size > 0):
        raise argparse.ArgumentTypeError(f"'{text}' is not auto SIZE with a side above 0")
    return ("auto", size)


def parse_side(text):
    try:
        value = float(text)
    except ValueError:
        value = math.nan
    if not (math.isfinite(value) and value > 0):
        raise argparse.ArgumentTypeError(f"'{text}' is not a positive side length")
    return value


def add_region_options(parser, words="the region of the map, in tube radii", auto=False):
    """--region and --centre; with `auto`, --region auto SIZE too."""
    where = parser.add_mutually_exclusive_group()
    if auto:
        where.add_argument("--region", type=parse_region_or_auto, metavar="X0,X1,Y0,Y1|auto SIZE",
                           help=f"{words} (default: the whole map); auto SIZE: the square of "
                                "side SIZE where the smooth flux is flattest")
    else:
        where.add_argument("--region", type=parse_region, metavar="X0,X1,Y0,Y1",
                           help=f"{words} (default: the whole map)")
    where.add_argument("--centre", type=parse_side, metavar="SIDE",
                       help="a centred square region of this side")


def add_run_argument(parser):
    parser.add_argument("directory", metavar="DIR", nargs="?",
                        help="the run's output directory, or its parameter file, whose Path "
                             f"names it (default: {DEFAULT_PARAMETER_FILE})")


