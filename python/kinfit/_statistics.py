"""Linearised statistics at the optimum, beside the library's own figures.

Definitions (all over the points inside the fitting window of each curve,
the points whose model response depends on the parameters):

- chi2: the sum of squared residuals, measured − model (unweighted).
- dof: number of points in the window minus the number of free parameters.
- reduced_chi2 = chi2 / dof; residual_sd = sqrt(chi2 / dof).
- covariance = residual_sd² · (JᵀJ)⁻¹, with J the derivatives of the model
  response with respect to the free parameters at the fitted values, as the
  model-curve library computes them from the model's own derivative code.
- standard error = sqrt of the covariance's diagonal; t-value = value /
  standard error.
- a ratio of two parameters, such as KD = Kd / Ka, gets the error
  propagated to first order through the full covariance:
  var = g·C·g with g = (1/den, −num/den²).

The library's own error fields are something else: they divide the sum of
squares by the point count of the last curve alone minus the free
parameters. They are reported unchanged, next to these.
"""

from __future__ import annotations

import math
from typing import Optional

import numpy as np

# A normal matrix whose equilibrated condition number exceeds this gives
# standard errors that mean little; it is reported as a warning.
ILL_CONDITIONED = 1e12

EPS = float(np.finfo(float).eps)


def covariance(jtj: np.ndarray, variance: float, names: list[str]) -> tuple[np.ndarray, list[str]]:
    """variance · (JᵀJ)⁻¹ and the warnings it raises. The inverse is taken
    on the matrix scaled to a unit diagonal; a singular or undetermined
    matrix gives NaN throughout, with the reason among the warnings."""
    p = jtj.shape[0]
    notes: list[str] = []
    if p == 0:
        return np.zeros((0, 0)), notes
    diagonal = jtj.diagonal()
    flat = np.flatnonzero(~(diagonal > 0.0))
    if flat.size:
        notes.append(
            "no point of the fitting window depends on "
            + ", ".join(names[i] for i in flat.tolist())
            + ": standard errors cannot be computed"
        )
        return np.full((p, p), math.nan), notes
    if not np.isfinite(jtj).all():
        notes.append("the derivatives at the fitted values are not finite: "
                     "standard errors cannot be computed")
        return np.full((p, p), math.nan), notes
    d = np.sqrt(diagonal)
    outer = np.outer(d, d)
    return from_unit_diagonal(jtj / outer, outer, variance)


def from_unit_diagonal(scaled: np.ndarray, scale: np.ndarray,
                       variance: float) -> tuple[np.ndarray, list[str]]:
    """covariance from JᵀJ scaled to a unit diagonal, JᵀJ = scaled · scale
    entry by entry (scale = √dᵢ·√dⱼ of its diagonal d), once JᵀJ has passed
    covariance's first checks: its eigenvalues decide whether it is
    singular and how ill-conditioned."""
    p = scaled.shape[0]
    notes: list[str] = []
    eigenvalues, vectors = np.linalg.eigh(scaled)
    smallest, largest = float(eigenvalues[0]), float(eigenvalues[-1])
    if not smallest > largest * p * EPS:
        notes.append(
            "the free parameters are not determined separately by the data (singular "
            "normal matrix): standard errors cannot be computed"
        )
        return np.full((p, p), math.nan), notes
    condition = largest / smallest
    if condition > ILL_CONDITIONED:
        notes.append(
            f"the normal matrix is ill-conditioned (condition number {condition:.2g}): "
            "the standard errors are unreliable"
        )
    inverse = (vectors / eigenvalues) @ vectors.T
    return variance * inverse / scale, notes


def ratio(numerator: float, denominator: float, var_num: float, var_den: float,
          cov: float) -> tuple[float, float]:
    """numerator / denominator and its first-order error through the
    covariance (pass 0 for a fixed parameter's variance and covariance)."""
    value = numerator / denominator
    g_num = 1.0 / denominator
    g_den = -numerator / (denominator * denominator)
    variance = g_num * g_num * var_num + g_den * g_den * var_den + 2.0 * g_num * g_den * cov
    error = math.sqrt(variance) if variance >= 0.0 else math.nan
    return value, error


def t_value(value: float, error: float) -> float:
    if not (error > 0.0) or not math.isfinite(error):
        return math.nan
    return value / error


def summary(chi2: float, n_points: int, n_free: int) -> dict[str, float]:
    dof = n_points - n_free
    reduced = chi2 / dof if dof > 0 else math.nan
    return {
        "chi2": chi2,
        "dof": dof,
        "reduced_chi2": reduced,
        "residual_sd": math.sqrt(reduced) if dof > 0 else math.nan,
        "n_points": n_points,
        "n_free": n_free,
    }


def optional_sqrt(value: Optional[float]) -> float:
    return math.sqrt(value) if value is not None and value >= 0.0 else math.nan
