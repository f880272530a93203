#!/usr/bin/env python3
"""Transmission probability W(L) of a tube of radius 1 and length L in free
molecular flow with diffuse (cosine-law) wall re-emission, from Clausing's
integral equation; the reference values of the physics validation tests.

p(z), the probability that a molecule re-emitted by the wall at height z
leaves through the exit at z = L, satisfies

    p(z) = E(L - z) + integral_0^L k(z' - z) p(z') dz',

with E(x) = (x^2 + 2) / (2 sqrt(x^2 + 4)) - x / 2 the share of a wall ring's
emission that crosses the end plane at axial distance x, and
k(x) = -E'(|x|) = 1/2 - |x| (x^2 + 6) / (2 (x^2 + 4)^(3/2)) the density of
the next wall hit at axial offset x. A molecule from the inlet disc reaches
height z without a wall hit with probability G(z), the view factor of two
coaxial unit discs at distance z, so that

    W(L) = G(L) + integral_0^L -G'(z) p(z) dz.

Solved by Nystroem's method on Gauss-Legendre panels, with the kink of k at
x = 0 taken out by subtracting p(z) under the integral (the integral of k
over [0, L] is known in closed form). Run: python3 clausing_integral.py
"""
import numpy as np


def wall_to_plane(x):
    return (x * x + 2) / (2 * np.sqrt(x * x + 4)) - x / 2


def next_hit_density(x):
    a = np.abs(x)
    return 0.5 - a * (a * a + 6) / (2 * (a * a + 4) ** 1.5)


def discs(z):
    X = 2 + z * z
    return (X - np.sqrt(X * X - 4)) / 2


def discs_derivative(z):
    X = 2 + z * z
    return (2 * z - X * 2 * z / np.sqrt(X * X - 4)) / 2


def transmission(L, panels=100, order=8):
    g, w = np.polynomial.legendre.leggauss(order)
    edges = np.linspace(0, L, panels + 1)
    half = (edges[1:] - edges[:-1]) / 2
    mid = (edges[1:] + edges[:-1]) / 2
    z = (mid[:, None] + half[:, None] * g[None, :]).ravel()
    wt = (half[:, None] * w[None, :]).ravel()
    K = next_hit_density(z[None, :] - z[:, None]) * wt[None, :]
    row_integral = (0.5 - wall_to_plane(z)) + (0.5 - wall_to_plane(L - z))
    A = np.eye(len(z)) - K
    A[np.diag_indices(len(z))] -= row_integral - K.sum(axis=1)
    p = np.linalg.solve(A, wall_to_plane(L - z))
    return discs(L) + np.sum(-discs_derivative(z) * p * wt)


if __name__ == "__main__":
    for L in (0.5, 1, 2, 5, 10, 20, 40):
        print(f"L/R {L:5g}: W = {transmission(L):.6f} (panels 50: {transmission(L, 50):.6f})")
