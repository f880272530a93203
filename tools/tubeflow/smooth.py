"""The smooth flux over a region: a least-squares polynomial surface fitted to
the region's cell counts, and the figures of it that rank placements.

The fit keeps the flux's shape and drops most of the counting noise: of a
map's noise, whose variance over K cells is about K times the mean count,
the surface keeps only its share on the p - 1 shapes of the polynomial
beyond the mean, and that share is known (the trace of the fit's projection
times each cell's noise) and subtracted. Its coefficient of variation then
scatters far less from run to run than the cells' own does, for the same
expected value where the polynomial follows the flux (doc/study.md).
"""

import functools
import math

import numpy as np

# The degrees the fit chooses among: a degree of 2 holds a gradient and the
# curvature of the flux over a region the size of the exit; higher degrees
# follow a region that takes in the flux's shoulder.
DEGREES = (2, 3, 4)


def coefficients(degree):
    """The number of monomials x^a y^b with a + b <= degree."""
    return (degree + 1) * (degree + 2) // 2


def degrees_that_fit(cells):
    """The degrees whose fits leave at least two cells per coefficient."""
    fit = tuple(d for d in DEGREES if 2 * coefficients(d) <= cells)
    return fit or (0,)


def design(rows, columns, degree):
    """The monomials of the cell centres, row after row, in coordinates that
    run from -1 to 1 across the region (a well conditioned fit)."""
    y = np.linspace(-1.0, 1.0, rows) if rows > 1 else np.zeros(1)
    x = np.linspace(-1.0, 1.0, columns) if columns > 1 else np.zeros(1)
    yy, xx = np.meshgrid(y, x, indexing="ij")
    xx, yy = xx.ravel(), yy.ravel()
    return np.stack([xx ** a * yy ** (total - a) for total in range(degree + 1) for a in range(total + 1)], axis=1)


@functools.lru_cache(maxsize=32)
def basis(rows, columns, degree):
    """An orthonormal basis Q (cells, coefficients) of the polynomials over
    the cell centres: the fit's projection is H = Q Q', never formed (a map
    of 10^4 cells would make it 10^8 numbers), and its diagonal, the
    leverage of each cell, is the sum of the squares of Q's rows."""
    Q, _ = np.linalg.qr(design(rows, columns, degree))
    return Q


def projection(rows, columns, degree):
    """The fit's projection H (fitted values = H counts) and the projection
    onto the surface's shapes beyond its mean, H - J, formed: for small
    regions only (cells^2 numbers)."""
    Q = basis(rows, columns, degree)
    H = Q @ Q.T
    K = rows * columns
    return H, H - np.full((K, K), 1.0 / K)


def fitted(values, Q):
    """H values over the last axis."""
    return (np.asarray(values, dtype=float) @ Q) @ Q.T


def choose_degree(values, noise, rows, columns):
    """The degree of DEGREES (among those that fit) whose fit predicts the
    cells it leaves out best, summed over placements: leave-one-cell-out
    cross-validation, each residual in units of its cell's noise. `values`
    and `noise` are (placements, cells) or (cells)."""
    values = np.atleast_2d(np.asarray(values, dtype=float))
    noise = np.maximum(np.atleast_2d(np.asarray(noise, dtype=float)), 1e-300)
    best, best_score = None, math.inf
    for degree in degrees_that_fit(rows * columns):
        Q = basis(rows, columns, degree)
        leverage = np.clip((Q * Q).sum(axis=1), 0.0, 1.0 - 1e-9)
        residuals = (values - fitted(values, Q)) / (1.0 - leverage)
        score = float(np.sum(residuals ** 2 / noise))
        if score < best_score:
            best, best_score = degree, score
    return best


def surface(values, rows, columns, degree):
    """The fitted surface at the cell centres: (..., cells)."""
    return fitted(values, basis(rows, columns, degree))


def smooth_uniformity(values, noise, tr, rows, columns, degree):
    """The coefficient of variation of the fitted surface over the region's
    cells with the noise the fit keeps taken out: sqrt((c' (H - J) c -
    sum_i (H - J)_ii n_i) / (K - 1) / (1 - 1/TR)) / m, for the cell counts c,
    their noise n (the counts themselves for whole molecules, their sums of
    squared weights with copies), the mean count m and J the projection on
    the mean (in H, as the constant is a polynomial); 0 where the noise
    leaves nothing, nan without counts. Over the last axis: (..., cells)."""
    values = np.asarray(values, dtype=float)
    noise = np.asarray(noise, dtype=float)
    Q = basis(rows, columns, degree)
    K = rows * columns
    m = values.mean(axis=-1)
    shape = ((values @ Q) ** 2).sum(axis=-1) - K * m * m
    kept = noise @ ((Q * Q).sum(axis=1) - 1.0 / K)
    spread = np.maximum(shape - kept, 0.0) / (K - 1) / (1 - 1 / tr)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(m > 0, np.sqrt(spread) / m, np.nan)


def smooth_spread(values, rows, columns, degree):
    """(max - min) / (2 mean) of the fitted surface over the region's cells:
    the half range engineers quote as "+- x %"."""
    fitted = surface(values, rows, columns, degree)
    mean = fitted.mean(axis=-1)
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.where(mean > 0, (fitted.max(axis=-1) - fitted.min(axis=-1)) / (2 * mean), np.nan)
