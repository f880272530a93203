"""The square of a given side where the smooth flux is flattest: the region
that `--region auto SIZE` of tubeflow-report and tubeflow-plot takes.

Every square of k x k map cells (k cells of the map's side in SIZE) is a
candidate, one cell apart. Over each, the smooth flux is the least-squares
polynomial surface of degree 2 fitted to its cell counts (tubeflow.smooth),
and its flatness the surface's coefficient of variation with the counting
noise the fit keeps taken out (smooth.smooth_uniformity), averaged over the
placements. The fit of every square is the same projection of its cells, so
the figures of all squares at once are correlations of the map with a few
fixed kernels: the projection's orthonormal shapes, its diagonal and the
square of ones.
"""

import math

import numpy as np

from . import smooth

DEGREE = 2  # a gradient and a curvature: what a flat zone is flat of


def _correlate(image, kernel):
    """Sum over every k x k window of image * kernel ("valid" positions)."""
    from scipy.signal import correlate
    return correlate(image, kernel, mode="valid", method="fft")


def square_cells(size, map_cells, map_size):
    """The cells along a side of a square of side `size` (at least 3, so that
    a quadratic fits; at most the map's)."""
    return int(min(map_cells, max(3, round(size * map_cells / map_size))))


def flatness(maps, noise, tr, k, signed=False):
    """The smooth coefficient of variation of every k x k window, averaged
    over the placements: an array (positions, positions), nan where a
    placement has no counts in the window. `maps` and `noise` are
    (placements, cells, cells). `signed`: its square before the noise that
    exceeds the shape is clipped to 0 (negative there), which ranks the
    windows that the clipped figure ties at 0."""
    _, P = smooth.projection(k, k, DEGREE)
    values, vectors = np.linalg.eigh(P)
    shapes = [vectors[:, j].reshape(k, k) for j in range(len(values)) if values[j] > 0.5]
    diagonal = np.diag(P).reshape(k, k)
    K = k * k
    total = None
    for counts, cell_noise in zip(maps, noise):
        shape = sum(_correlate(counts, q) ** 2 for q in shapes)
        kept = _correlate(cell_noise, diagonal)
        mean = _correlate(counts, np.ones((k, k))) / K
        spread = (shape - kept) / (K - 1) / (1 - 1 / tr)
        with np.errstate(divide="ignore", invalid="ignore"):
            cv = np.where(mean > 0.5 / K, spread / mean ** 2 if signed
                          else np.sqrt(np.maximum(spread, 0.0)) / mean, np.nan)
        total = cv if total is None else total + cv
    return total / len(maps)


def flattest_square(maps, noise, tr, size, map_cells, map_size):
    """(X0, X1, Y0, Y1) of the square of side about `size` whose smooth flux
    is flattest (flatness), on cell edges so that the region holds exactly
    its k x k cells, and that flatness; None where no square has counts."""
    k = square_cells(size, map_cells, map_size)
    maps, noise = np.asarray(maps, float), np.asarray(noise, float)
    ranking = flatness(maps, noise, tr, k, signed=True)
    if not np.isfinite(ranking).any():
        return None
    figure = flatness(maps, noise, tr, k)
    row, column = np.unravel_index(np.nanargmin(ranking), ranking.shape)
    cell = map_size / map_cells
    x0, y0 = -map_size / 2 + column * cell, -map_size / 2 + row * cell
    return (x0, x0 + k * cell, y0, y0 + k * cell), float(figure[row, column])


def parse_auto(text):
    """"auto SIZE" as SIZE, None for any other text."""
    words = text.split()
    if len(words) != 2 or words[0] != "auto":
        return None
    try:
        size = float(words[1])
    except ValueError:
        return math.nan
    return size
