"""Errors of statistics of a region, and of their differences between
placements, from the region's counts per batch of molecules.

The parallel mode with --region or --centre keeps, in Batches_Region.txt, the
counts of the region's cells of every placement per batch of molecules by
molecule index (64 to 128 batches, the same for any thread and rank count and
over continuations). The placements of one run count the same molecules, so
their figures are correlated, and a difference between two of them scatters
far less than their own errors added would say. The delete-one-batch
jackknife gives the error of any smooth statistic of the counts (the
uniformity, the mean flux, the fraction of the gas in the region, the peak)
and the covariance between placements, hence the error of any difference:
each batch left out in turn, the statistic computed from the rest, and the
spread of these values scaled to the whole (doc/reading-results.md). Batches
of unequal size (the last one holds fewer molecules) take the weighted
jackknife: pseudo-values h_j theta - (h_j - 1) theta_(-j) with h_j = n / n_j.

    from tubeflow import batches
    held = batches.read_batches("study/", params)
    fit = batches.jackknife(held, statistic)        # statistic(sample) -> array
    fit.value, fit.se, fit.covariance
    fit.difference(0, 3)                            # (value, standard error)
    batches.placement_differences("study/", "smooth_uniformity", centre=2)
"""

import math
import os
from dataclasses import dataclass

import numpy as np

from . import smooth
from .results import ResultError, cell_centres, field_bound, map_region, read_lines, region_cells

BATCHES = "Batches_Region.txt"
HEADING = ("REGION COUNTS PER BATCH OF MOLECULES: MOLECULES ENTERED, TRANSMITTED, THEN EACH "
           "PLACEMENT'S REGION CELLS ROW AFTER ROW")


@dataclass
class Batches:
    """The batches of a set: `counts` (batches, placements, rows, columns)
    over the region's cells rows r0..r1 and columns c0..c1 of the map,
    `molnum` and `tr` per batch."""
    span: int
    cells: tuple
    counts: np.ndarray
    molnum: np.ndarray
    tr: np.ndarray

    @property
    def placements(self):
        return self.counts.shape[1]

    def region_mask(self, map_cells):
        """The region as a boolean mask of the map."""
        r0, r1, c0, c1 = self.cells
        mask = np.zeros((map_cells, map_cells), dtype=bool)
        mask[r0:r1 + 1, c0:c1 + 1] = True
        return mask


def read_batches(directory, params=None):
    """The batches of the set in `directory`, None where it holds none (no
    Batches_Region.txt, or one that says "None": a run of the set kept none).
    Refuses a damaged file, or one whose counts do not add up to the set's
    TR and MolNum (given `params`' placement count, checked too)."""
    name = os.path.join(directory, BATCHES)
    if not os.path.exists(name):
        return None
    # At most 128 batches of the counts entered, transmitted and every
    # placement's map cells.
    largest = (field_bound(129, 2 + len(params["Configurations"]) * int(params["MapCells"]) ** 2)
               if params is not None else field_bound(1, 1 << 22))
    lines = read_lines(name, largest)
    if not lines or lines[0] != HEADING:
        raise ResultError(f"{name}: line 1 is not the heading of the region's batches")
    if len(lines) == 2 and lines[1] == "None":
        return None
    words = lines[1].split(" ") if len(lines) > 1 else []
    if len(words) != 11 or words[0:7:2] != ["Span", "Batches", "Placements", "Cells"]:
        raise ResultError(f"{name}: line 2 is not \"Span S Batches N Placements P Cells ROW0 ROW1 "
                          "COLUMN0 COLUMN1\"")
    try:
        span, used, placements = int(words[1]), int(words[3]), int(words[5])
        cells = tuple(int(w) for w in words[7:11])
    except ValueError:
        raise ResultError(f"{name}: line 2 holds a field that is not a whole number") from None
    if params is not None and placements != len(params["Configurations"]):
        raise ResultError(f"{name}: line 2: {placements} placements, but the set has "
                          f"{len(params['Configurations'])}")
    rows, columns = cells[1] - cells[0] + 1, cells[3] - cells[2] + 1
    width = 2 + placements * rows * columns
    if len(lines) != 2 + used:
        raise ResultError(f"{name}: {len(lines) - 2} lines of batches, but line 2 says {used}")
    table = np.empty((used, width))
    for b, line in enumerate(lines[2:]):
        fields = line.split(" ")
        if len(fields) != width:
            raise ResultError(f"{name}: line {b + 3} has {len(fields)} fields: expected {width}")
        try:
            table[b] = [float(f) for f in fields]
        except ValueError:
            raise ResultError(f"{name}: line {b + 3} holds a field that is not a number") from None
    if not np.all(np.isfinite(table)) or np.any(table < 0):
        raise ResultError(f"{name}: a count that is negative or not finite")
    return Batches(span, cells, table[:, 2:].reshape(used, placements, rows, columns),
                   table[:, 0].copy(), table[:, 1].copy())


def check_batches(held, tr, molnum, name):
    """Refuses batches whose molecules are not the set's."""
    if held is None:
        return
    if held.molnum.sum() != molnum or held.tr.sum() != tr:
        raise ResultError(f"{name}: the batches hold {held.molnum.sum():g} molecules entered and "
                          f"{held.tr.sum():g} transmitted, but the set MolNum {molnum:g} and TR {tr:g}: "
                          "the file belongs to another set")


@dataclass
class Sample:
    """The counts of some of the batches, summed: `counts` (placements, rows,
    columns), their `tr` and `molnum`, and `share`, the fraction of the set's
    molecules they hold (by which the noise of copies, kept for the whole set
    only, is scaled)."""
    counts: np.ndarray
    tr: float
    molnum: float
    share: float


@dataclass
class Jackknife:
    """A statistic of the whole set, `value` (flattened), its `covariance`
    over the batches and the standard errors `se`."""
    value: np.ndarray
    covariance: np.ndarray

    @property
    def se(self):
        return np.sqrt(np.maximum(np.diag(self.covariance), 0.0))

    def difference(self, i, j):
        """value[i] - value[j] and its standard error, the covariance of the
        shared molecules taken into account."""
        c = self.covariance
        return (float(self.value[i] - self.value[j]),
                math.sqrt(max(c[i, i] + c[j, j] - 2 * c[i, j], 0.0)))


def jackknife(held, statistic):
    """The delete-one-batch jackknife of statistic(Sample) -> array over the
    batches `held` (Batches). Batches of n_j molecules of n in all: the
    weighted jackknife, which for equal batches is the usual one."""
    total = Sample(held.counts.sum(axis=0), float(held.tr.sum()), float(held.molnum.sum()), 1.0)
    value = np.asarray(statistic(total), dtype=float).ravel()
    n = total.molnum
    groups = len(held.molnum)
    if groups < 2 or not n > 0:
        return Jackknife(value, np.full((value.size, value.size), np.nan))
    left = np.empty((groups, value.size))  # the statistic of all batches but one
    h = n / held.molnum
    for j in range(groups):
        rest = Sample(total.counts - held.counts[j], total.tr - held.tr[j], n - held.molnum[j],
                      1.0 - held.molnum[j] / n)
        left[j] = np.asarray(statistic(rest), dtype=float).ravel()
    # The weighted jackknife's estimate g theta - sum_j (1 - 1/h_j) theta_(-j),
    # the pseudo-values about it, and their spread, each weighted 1/(h_j - 1).
    centre = groups * value - ((1 - 1 / h)[:, None] * left).sum(axis=0)
    pseudo = h[:, None] * value - (h[:, None] - 1) * left
    deviation = pseudo - centre
    covariance = (deviation / (h - 1)[:, None]).T @ deviation / groups
    return Jackknife(value, covariance)


# ------------------------------------------------------------ statistics

def flux_scale(params, tr):
    """A cell count per transmitted molecule as a flux coefficient."""
    cells, size = params["MapCells"], params["MapSize"]
    return (cells / size) ** 2 * math.pi / tr if tr > 0 else math.nan


def noise_of(sample, squares):
    """The counting noise of each cell of a sample: its counts for whole
    molecules, the set's sums of squared weights scaled to the sample's share
    with copies (`squares`, like sample.counts)."""
    return sample.counts if squares is None else squares * sample.share


def statistic(criterion, params, degree=None, squares=None, peak_cells=None):
    """statistic(Sample) -> one value per placement of `criterion`:
    "smooth_uniformity", "spread", "uniformity" (the cells' noise-corrected
    coefficient of variation), "mean_flux", "region_fraction" or "peak" (the
    3 x 3 block average at the cells `peak_cells`, (row, column) in the
    region per placement, whose blocks lie in it). `degree` of the smooth
    fit: one for all placements, or one per placement."""
    def apply(sample):
        P, rows, columns = sample.counts.shape
        values = sample.counts.reshape(P, rows * columns)
        noise = noise_of(sample, squares).reshape(P, rows * columns)
        degrees = np.broadcast_to(np.asarray(degree if degree is not None else 0), (P,))
        if criterion == "smooth_uniformity":
            return np.array([smooth.smooth_uniformity(v, n, sample.tr, rows, columns, d)
                             for v, n, d in zip(values, noise, degrees)])
        if criterion == "spread":
            return np.array([smooth.smooth_spread(v, rows, columns, d) for v, d in zip(values, degrees)])
        if criterion == "uniformity":
            return cell_uniformity(values, noise, sample.tr)
        if criterion == "mean_flux":
            return flux_scale(params, sample.tr) * values.mean(axis=1)
        if criterion == "region_fraction":
            return values.sum(axis=1) / sample.molnum
        if criterion == "peak":
            blocks = [sample.counts[k, r - 1:r + 2, c - 1:c + 2].mean() for k, (r, c) in enumerate(peak_cells)]
            return flux_scale(params, sample.tr) * np.array(blocks)
        raise ValueError(f"no statistic {criterion!r}")
    if criterion in ("smooth_uniformity", "spread") and degree is None:
        raise ValueError("the smooth statistics need the fit's degree")
    return apply


def cell_uniformity(values, noise, tr):
    """The report's uniformity of the cells (placements, cells)."""
    m = values.mean(axis=-1)
    s2 = values.var(axis=-1, ddof=1)
    spread = np.maximum(s2 - noise.mean(axis=-1), 0.0) / (1 - 1 / tr)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(m > 0, np.sqrt(spread) / m, np.nan)


def region_matches(held, region_mask):
    """True when the batches are over exactly the cells of `region_mask`."""
    return held is not None and np.array_equal(held.region_mask(region_mask.shape[0]), region_mask)


def placement_differences(directory, criterion="smooth_uniformity", region=None, centre=None, pairs=None,
                          degree=None):
    """For the set in `directory` with batches over the region (--region or
    --centre, as tubeflow-report takes them): the criterion's value and
    standard error per placement, and for each pair (a, b) of placement
    numbers (every pair by default) (a, b, value_a - value_b, its standard
    error). The errors come from the shared batches; without them (no
    batches, or batches over another region) ResultError says so.
    Returns (values, errors, differences, degrees): the degree of the smooth
    fit of each placement (each its own by cross-validation unless given)."""
    from .results import read_summary, read_tube_counters, SUMMARY
    _, _, params = read_summary(os.path.join(directory, SUMMARY))
    counters = read_tube_counters(directory)
    held = read_batches(directory, params)
    if held is None:
        raise ResultError(f"{directory} holds no batches of the region ({BATCHES}): run it with "
                          "--threads and --region or --centre")
    check_batches(held, counters["TR"][0], counters["MolNum"][0], os.path.join(directory, BATCHES))
    bounds, _ = map_region(region, centre, params["MapSize"])
    mask = region_cells(bounds, params["MapCells"], params["MapSize"])
    if not region_matches(held, mask):
        raise ResultError(f"the batches of {directory} are over other cells than this region")
    P, rows, columns = held.counts.shape[1:]
    total = held.counts.sum(axis=0).reshape(P, rows * columns)
    if degree is None and criterion in ("smooth_uniformity", "spread"):
        degree = [smooth.choose_degree(v, v, rows, columns) for v in total]
    fit = jackknife(held, statistic(criterion, params, degree))
    if pairs is None:
        pairs = [(a, b) for a in range(1, P + 1) for b in range(a + 1, P + 1)]
    differences = [(a, b) + fit.difference(a - 1, b - 1) for a, b in pairs]
    return fit.value, fit.se, differences, degree


def centres_of(held, params):
    """The x and y of the region's cell centres."""
    centres = cell_centres(params["MapCells"], params["MapSize"])
    r0, r1, c0, c1 = held.cells
    return centres[c0:c1 + 1], centres[r0:r1 + 1]
