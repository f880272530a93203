"""A response surface over placements: a quadratic in the free placement
parameters fitted to measured values by generalised least squares, and the
optimum it predicts with its confidence region.

The values come with a covariance matrix. Candidates of one run share their
molecules, so their errors are correlated; a fit that takes the covariance
weighs their differences, which are sharper than their own errors. A
diagonal matrix (each value's own squared error) is the independent case.

Why a quadratic: near a smooth minimum every surface is one (its Taylor
series), and the rounds of a search narrow the candidates around it, so the
model holds where it is used. Its optimum and that optimum's covariance
then follow in closed form from the coefficients and theirs (first order in
the coefficients' errors), where a Gaussian process would need its length
scales fitted from a few tens of noisy values and its optimum's scatter
sampled. Where the quadratic does not hold over the candidates, the
residuals say so: their chi-square per degree of freedom, above 1, widens
every error by its square root.
"""

import itertools
import math

import numpy as np


def _terms(x):
    """The quadratic's terms at scaled points x (n, p): 1, x_i, then x_i x_j
    for i <= j."""
    n, p = x.shape
    columns = [np.ones(n)] + [x[:, i] for i in range(p)]
    columns += [x[:, i] * x[:, j] for i, j in itertools.combinations_with_replacement(range(p), 2)]
    return np.column_stack(columns)


def term_count(p):
    return (p + 1) * (p + 2) // 2


def fit(points, values, covariance):
    """The quadratic through `values` (n) at `points` (n, p) whose errors have
    the covariance matrix `covariance` (n, n): a dict with the coefficients
    in coordinates scaled to [-1, 1] over the points' box (`centre`,
    `half`), their covariance, the chi-square of the residuals and its
    degrees of freedom, and `inflation`, the factor (at least 1) by which
    the coefficients' covariance was widened for a chi-square per degree
    of freedom above 1. None when the points cannot fix the quadratic
    (fewer than its terms, or a free parameter with one value)."""
    points = np.asarray(points, float)
    values = np.asarray(values, float)
    covariance = np.asarray(covariance, float)
    n, p = points.shape
    k = term_count(p)
    low, high = points.min(axis=0), points.max(axis=0)
    if n < k or np.any(high <= low):
        return None
    centre, half = (low + high) / 2, (high - low) / 2
    X = _terms((points - centre) / half)
    # Whitened by the Cholesky factor of the covariance: ordinary least
    # squares of L^-1 y on L^-1 X.
    L = np.linalg.cholesky(covariance)
    Xw = np.linalg.solve(L, X)
    yw = np.linalg.solve(L, values)
    normal = Xw.T @ Xw
    if np.linalg.matrix_rank(normal) < k:
        return None
    unscaled = np.linalg.inv(normal)
    coefficients = unscaled @ (Xw.T @ yw)
    chi2 = float(np.sum((yw - Xw @ coefficients) ** 2))
    dof = n - k
    inflation = max(1.0, chi2 / dof) if dof > 0 else 1.0
    return {"p": p, "centre": centre, "half": half, "coefficients": coefficients,
            "covariance": unscaled * inflation, "chi2": chi2, "dof": dof,
            "inflation": inflation}


def predict(surface, point):
    """The surface's value at `point` (p) and its standard error."""
    x = (np.asarray(point, float) - surface["centre"]) / surface["half"]
    t = _terms(x[None, :])[0]
    return float(t @ surface["coefficients"]), float(math.sqrt(max(t @ surface["covariance"] @ t, 0.0)))


def _gradient_hessian(surface):
    """b and H of the quadratic c + b.x + x.H.x / 2 in scaled coordinates,
    and the index of each coefficient in them."""
    p, a = surface["p"], surface["coefficients"]
    b = np.array(a[1:1 + p])
    H = np.zeros((p, p))
    for index, (i, j) in enumerate(itertools.combinations_with_replacement(range(p), 2)):
        value = a[1 + p + index]
        if i == j:
            H[i, i] = 2 * value
        else:
            H[i, j] = H[j, i] = value
    return b, H


def optimum(surface, kind="minimum"):
    """The stationary point of the surface where it is a `kind` ("minimum"
    or "maximum"): a dict with the point (p), its covariance (p, p) from the
    coefficients' covariance (first order), and the value there with its
    error; None where the surface has no such point (its Hessian not
    definite of the right sign)."""
    p = surface["p"]
    b, H = _gradient_hessian(surface)
    eigen = np.linalg.eigvalsh(H)
    if not (np.all(eigen > 0) if kind == "minimum" else np.all(eigen < 0)):
        return None
    x = np.linalg.solve(H, -b)
    # x = -H^-1 b, so dx = -H^-1 (db + dH x): one column per coefficient.
    Hinv = np.linalg.inv(H)
    jacobian = np.zeros((p, len(surface["coefficients"])))
    for i in range(p):
        jacobian[:, 1 + i] = -Hinv[:, i]
    for index, (i, j) in enumerate(itertools.combinations_with_replacement(range(p), 2)):
        dHx = np.zeros(p)
        if i == j:
            dHx[i] = 2 * x[i]
        else:
            dHx[i], dHx[j] = x[j], x[i]
        jacobian[:, 1 + p + index] = -Hinv @ dHx
    scaled = jacobian @ surface["covariance"] @ jacobian.T
    half = surface["half"]
    point = surface["centre"] + half * x
    value, error = predict(surface, point)
    return {"point": point, "covariance": scaled * np.outer(half, half),
            "value": value, "value_se": error}


def errors(found):
    """The standard errors of the optimum's coordinates."""
    return np.sqrt(np.clip(np.diag(found["covariance"]), 0.0, None))
