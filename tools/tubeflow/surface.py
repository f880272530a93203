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


def positive_definite(covariance):
    """The covariance with its eigenvalues floored at 10^-9 of the largest:
    one estimated from batches of molecules is singular where the
    candidates outnumber the batches, or where two have the same value in
    every batch."""
    covariance = (covariance + covariance.T) / 2
    values, vectors = np.linalg.eigh(covariance)
    floor = 1e-9 * max(values.max(), 0.0)
    if values.min() > floor:
        return covariance
    return (vectors * np.maximum(values, floor)) @ vectors.T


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
    if n < k or np.any(high <= low) or not (np.all(np.isfinite(covariance))
                                            and np.trace(covariance) > 0):
        return None
    centre, half = (low + high) / 2, (high - low) / 2
    X = _terms((points - centre) / half)
    # Whitened by the Cholesky factor of the covariance: ordinary least
    # squares of L^-1 y on L^-1 X.
    L = np.linalg.cholesky(positive_definite(covariance))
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
    """b and H of the quadratic c + b.x + x.H.x / 2 in scaled coordinates."""
    _, b, H = _parts(surface["coefficients"], surface["p"])
    return b, H


def optimum(surface, kind="minimum"):
    """The stationary point of the surface where it is a `kind` ("minimum"
    or "maximum"): a dict with the point (p), its covariance (p, p) from the
    coefficients' covariance (first order), the value there with its error,
    and `curvature_z`, the least of the square terms' coefficients over their
    errors; None where the surface has no such point (its Hessian not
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
    # How well the curvature along each parameter is known: its coefficient
    # over that coefficient's error. Where it is small the optimum's error,
    # first order in the coefficients, no longer holds.
    squares = [1 + p + index for index, (i, j) in
               enumerate(itertools.combinations_with_replacement(range(p), 2)) if i == j]
    a, C = surface["coefficients"], surface["covariance"]
    curvature = min(abs(a[k]) / math.sqrt(C[k, k]) if C[k, k] > 0 else math.inf for k in squares)
    return {"point": point, "covariance": scaled * np.outer(half, half),
            "value": value, "value_se": error, "curvature_z": curvature}


def errors(found):
    """The standard errors of the optimum's coordinates."""
    return np.sqrt(np.clip(np.diag(found["covariance"]), 0.0, None))


def _parts(a, p):
    """c, b and H of the quadratic c + b.x + x.H.x / 2 with coefficients a."""
    b = np.array(a[1:1 + p], float)
    H = np.zeros((p, p))
    for index, (i, j) in enumerate(itertools.combinations_with_replacement(range(p), 2)):
        value = a[1 + p + index]
        if i == j:
            H[i, i] = 2 * value
        else:
            H[i, j] = H[j, i] = value
    return float(a[0]), b, H


def _box_minimum(a, low, high):
    """The least point of the quadratic with coefficients a over the box
    [low, high] (scaled coordinates): the least, over every face of the box
    (each parameter free, or at its low or high end), of the face's
    stationary point where it lies in the face, and of the vertices. Exact
    for any quadratic, convex or not."""
    p = len(low)
    c, b, H = _parts(a, p)
    best, best_value = None, math.inf
    for ends in itertools.product((None, 0, 1), repeat=p):
        x = np.array([0.0 if e is None else (low[i], high[i])[e] for i, e in enumerate(ends)])
        free = [i for i, e in enumerate(ends) if e is None]
        if free:
            fixed = [i for i, e in enumerate(ends) if e is not None]
            rhs = -(b[free] + H[np.ix_(free, fixed)] @ x[fixed]) if fixed else -b[free]
            try:
                x[free] = np.linalg.solve(H[np.ix_(free, free)], rhs)
            except np.linalg.LinAlgError:
                continue
            if np.any(x[free] < low[free] - 1e-12) or np.any(x[free] > high[free] + 1e-12):
                continue
        value = c + b @ x + x @ H @ x / 2
        if value < best_value:
            best, best_value = np.clip(x, low, high), value
    return best


def bounded_optimum(surface, box, constraint=None, samples=200, seed=1):
    """The least value of the surface over the box [(low, high)] * p (in the
    parameters' own units) where the constraint holds: constraint (surface,
    least) asks that surface be at least `least` there. A dict as optimum()
    gives, its covariance the scatter of the optimum over `samples` draws
    of the coefficients from their covariance (a fixed seed: the same
    figures every time), which holds where the optimum lies on an edge of
    the box or of the constraint and where the curvature is poorly known,
    as the first-order error does not; `edges`, per parameter, whether
    the optimum lies on an end of the box, and `ends`, per parameter, the
    shares of the draws whose optimum lies on its low and its high end. None where no point of the box
    meets the constraint (or too few draws found an optimum to give its
    scatter).

    Without a constraint the least point over the box is exact (every face
    of the box tried, _box_minimum). With one, the least of a grid of points
    that meets it, refined by SLSQP from there where that converges."""
    p = surface["p"]
    low = (np.array([b[0] for b in box], float) - surface["centre"]) / surface["half"]
    high = (np.array([b[1] for b in box], float) - surface["centre"]) / surface["half"]
    if constraint is None:
        solve = lambda a, g: _box_minimum(a, low, high)  # noqa: E731
    else:
        per = {1: 201, 2: 61, 3: 25}.get(p, 9)
        axes = [np.linspace(lo, hi, per) if hi > lo else np.array([lo]) for lo, hi in zip(low, high)]
        grid = np.array(list(itertools.product(*axes)))
        terms = _terms(grid)
        least = constraint[1]

        def solve(a, g):
            values, allowed = terms @ a, terms @ g >= least
            if not allowed.any():
                return None
            start = grid[np.argmin(np.where(allowed, values, np.inf))]
            return _refined(a, g, least, start, low, high)

    g0 = None if constraint is None else constraint[0]["coefficients"]
    x = solve(surface["coefficients"], g0)
    if x is None:
        return None
    rng = np.random.default_rng(seed)
    drawn = rng.multivariate_normal(surface["coefficients"], surface["covariance"], samples,
                                    method="eigh")
    drawn_g = (None if constraint is None else
               rng.multivariate_normal(g0, constraint[0]["covariance"], samples, method="eigh"))
    points = [y for y in (solve(drawn[s], None if drawn_g is None else drawn_g[s])
                          for s in range(samples)) if y is not None]
    if len(points) < samples / 2:
        return None
    half = surface["half"]
    scaled = np.cov(np.array(points).T).reshape(p, p)
    point = surface["centre"] + half * x
    value, error = predict(surface, point)
    span = high - low
    edges = [bool(span[i] > 0 and min(x[i] - low[i], high[i] - x[i]) <= 1e-6 * span[i])
             for i in range(p)]
    # How often a draw's optimum lies on each end of the box: where the box
    # cuts the scatter off, the scatter understates the optimum's error.
    drawn_points = np.array(points)
    ends = [(float(np.mean(drawn_points[:, i] <= low[i] + 1e-6 * span[i])),
             float(np.mean(drawn_points[:, i] >= high[i] - 1e-6 * span[i])))
            if span[i] > 0 else (0.0, 0.0) for i in range(p)]
    return {"point": point, "covariance": scaled * np.outer(half, half), "value": value,
            "value_se": error, "edges": edges, "ends": ends}


def _refined(a, g, least, start, low, high):
    """The least point of the quadratic a where the quadratic g is at least
    `least`, by SLSQP from `start` within the box; `start` where SLSQP does
    not converge to a better point that meets the bound."""
    import warnings
    from scipy.optimize import minimize

    def f(x):
        return float(_terms(x[None, :])[0] @ a)

    def h(x):
        return float(_terms(x[None, :])[0] @ g) - least

    with warnings.catch_warnings():  # a step past a bound is clipped back
        warnings.simplefilter("ignore", RuntimeWarning)
        done = minimize(f, start, method="SLSQP", bounds=list(zip(low, high)),
                        constraints=[{"type": "ineq", "fun": h}],
                        options={"ftol": 1e-12, "maxiter": 200})
    x = np.clip(done.x, low, high)
    if done.success and h(x) >= -1e-9 * (1 + abs(least)) and f(x) <= f(start):
        return x
    return start
