"""Residual diagnostics and identifiability of a fit.

Residuals of a model that describes the data are independent noise: their
signs change often and neighbours are uncorrelated. A model that misses a
phase of the binding leaves long stretches of one sign. Per curve:

- the Wald–Wolfowitz runs test on the signs of the residuals in the
  fitting window (zeros left out): with n₊ and n₋ signs, the count of runs
  R has mean μ = 2n₊n₋/n + 1 and variance σ² = 2n₊n₋(2n₊n₋ − n)/(n²(n − 1));
  p is the normal approximation of P(R ≤ observed) with the continuity
  correction, z = (R + ½ − μ)/σ: the chance of so few runs by chance (too
  many runs are no sign of misfit);
- the lag-1 autocorrelation r₁ = Σ eᵢeᵢ₊₁ / Σ eᵢ² of the residuals less
  their mean.

Identifiability: the correlation matrix of the free global parameters
(from the linearised covariance), pairs with |r| above CORRELATED, and,
given profiles, the parameters the data bound from one side only.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Mapping, Optional, Sequence

import numpy as np

from .types import FitResult

# A curve whose runs test gives p below this leaves structure in its
# residuals; a fit where more than half of the curves do is flagged as a
# systematic misfit. So strict a level keeps the few long runs of
# instrument drift in a good fit from raising the flag.
RUNS_P = 1e-3
MISFIT_SHARE = 0.5
# (simpler, larger): the simpler model is the larger one with a parameter
# at a bound or a term switched off.
NESTED: tuple[tuple[str, str], ...] = (
    ("standard", "masstransport"),
    ("one-to-one", "two-state"),
    ("one-to-one", "heterogeneous-ligand"),
)
# Parameters whose estimates correlate beyond this are not determined
# separately: the data fix a combination of them.
CORRELATED = 0.99


@dataclass
class CurveDiagnostics:
    curve: int
    name: str
    points: int
    runs: int
    expected_runs: float
    z: float
    p: float
    lag1: float

    @property
    def structured(self) -> bool:
        return self.p < RUNS_P


@dataclass
class Diagnostics:
    """Per-curve residual tests and the identifiability of one fit."""

    model: str
    curves: list[CurveDiagnostics]
    systematic: bool
    correlation: np.ndarray
    correlation_parameters: list[str]
    correlated_pairs: list[tuple[str, str, float]] = field(default_factory=list)
    one_sided: dict[str, str] = field(default_factory=dict)
    warnings: list[str] = field(default_factory=list)
    better: list[str] = field(default_factory=list)

    def to_dict(self) -> dict:
        return {
            "model": self.model, "systematic_misfit": self.systematic,
            "curves": [dict(vars(c), structured=c.structured) for c in self.curves],
            "correlation": {"parameters": self.correlation_parameters,
                            "matrix": self.correlation.tolist()},
            "correlated_pairs": [list(p) for p in self.correlated_pairs],
            "one_sided": dict(self.one_sided), "warnings": list(self.warnings),
        }


def runs_test(residuals: np.ndarray) -> tuple[int, float, float, float]:
    """(runs, expected runs, z, p) of the signs of `residuals` (NaN and
    exact zeros left out); p = P(so few runs or fewer). Fewer than two of
    either sign gives p = 1 (no test is possible)."""
    values = np.asarray(residuals, dtype=float)
    signs = np.sign(values[np.isfinite(values)])
    signs = signs[signs != 0]
    n = signs.size
    positive = int(np.count_nonzero(signs > 0))
    runs = int(1 + np.count_nonzero(signs[1:] != signs[:-1])) if n else 0
    return runs_figures(n, positive, runs)


def runs_figures(n: int, positive: int, runs: int) -> tuple[int, float, float, float]:
    """(runs, expected runs, z, p) from the counts of signs and runs."""
    negative = n - positive
    if positive < 2 or negative < 2:
        return runs, math.nan, math.nan, 1.0
    product = 2.0 * positive * negative
    mean = product / n + 1.0
    variance = product * (product - n) / (n * n * (n - 1.0))
    if not variance > 0:
        return runs, mean, math.nan, 1.0
    z = (runs + 0.5 - mean) / math.sqrt(variance)
    return runs, mean, z, 0.5 * math.erfc(-z / math.sqrt(2.0))


def runs_p_values(residuals: Sequence[np.ndarray]) -> list[float]:
    """The runs test's p of every curve's residuals, as runs_test gives it,
    from one pass over all curves."""
    arrays = [np.asarray(r, dtype=float).ravel() for r in residuals]
    if not arrays:
        return []
    offsets = np.zeros(len(arrays) + 1, dtype=np.intp)
    np.cumsum([a.size for a in arrays], out=offsets[1:])
    return runs_p_values_flat(np.concatenate(arrays), offsets)


def runs_p_values_flat(values: np.ndarray, offsets: np.ndarray) -> list[float]:
    """runs_p_values of the curves held one after the other in `values`,
    curve c's from offsets[c] to offsets[c + 1]."""
    count = len(offsets) - 1
    if count <= 0:
        return []
    curve = np.repeat(np.arange(count), np.diff(offsets))
    kept = np.isfinite(values)
    kept[kept] = values[kept] != 0.0
    positive_sign = values[kept] > 0.0
    owner = curve[kept]
    n = np.bincount(owner, minlength=count)
    positive = np.bincount(owner[positive_sign], minlength=count)
    change = (positive_sign[1:] != positive_sign[:-1]) & (owner[1:] == owner[:-1])
    runs = 1 + np.bincount(owner[1:][change], minlength=count)
    return [runs_figures(int(n[c]), int(positive[c]), int(runs[c]) if n[c] else 0)[3]
            for c in range(count)]


def lag1_autocorrelation(residuals: np.ndarray) -> float:
    values = np.asarray(residuals, dtype=float)
    e = values[np.isfinite(values)]
    if e.size < 3:
        return math.nan
    e = e - e.mean()
    denominator = float(e @ e)
    return float(e[1:] @ e[:-1]) / denominator if denominator > 0 else math.nan


def correlation_of(result: FitResult) -> tuple[np.ndarray, list[str]]:
    """The correlation matrix of the free global parameters."""
    names = [p for p in result.covariance_parameters]
    index = [i for i, (_, curve) in enumerate(names) if curve is None]
    labels = [names[i][0] for i in index]
    if result.covariance is None or not index:
        return np.zeros((0, 0)), labels
    c = np.asarray(result.covariance)[np.ix_(index, index)]
    d = np.sqrt(np.diag(c))
    with np.errstate(invalid="ignore", divide="ignore"):
        r = c / np.outer(d, d)
    return r, labels


def curve_diagnostics(result: FitResult) -> list[CurveDiagnostics]:
    """The runs test and lag-1 autocorrelation of each curve's residuals."""
    curves = []
    for i, residual in enumerate(result.residuals):
        runs, expected, z, p = runs_test(residual)
        curves.append(CurveDiagnostics(
            curve=i, name=result.curves[i].name if i < len(result.curves) else "",
            points=int(np.count_nonzero(np.isfinite(residual))), runs=runs,
            expected_runs=expected, z=z, p=p, lag1=lag1_autocorrelation(residual)))
    return curves


def systematic_misfit(curves: Sequence[CurveDiagnostics]) -> bool:
    return bool(curves) and sum(c.structured for c in curves) > MISFIT_SHARE * len(curves)


MISFIT = "the model leaves structure in the residuals"


def misfit_warning(curves: Sequence[CurveDiagnostics], advice: str) -> str:
    return misfit_text(sum(c.structured for c in curves), len(curves), advice)


def misfit_text(structured: int, curves: int, advice: str) -> str:
    """The misfit warning of `structured` curves failing the runs test out
    of `curves`."""
    return (f"{MISFIT} ({structured} of {curves} curves fail the runs test at "
            f"p < {RUNS_P:g}): {advice}")


def with_misfit_advice(warnings: Sequence[str], diagnosed: Sequence[str]) -> list[str]:
    """`warnings` of a fit with its own misfit warning replaced by that of
    the diagnostics, whose advice can name the compared models."""
    kept = [w for w in warnings if not w.startswith(MISFIT)]
    return kept + [w for w in diagnosed if w.startswith(MISFIT)]


def nested_around(model: str, available: Sequence[str]) -> list[str]:
    """`model`, then the models of `available` (in their order) it is
    nested in or that are nested in it; just [model] when it has no pair."""
    related = {m for pair in NESTED if model in pair for m in pair}
    return [model] + [m for m in available if m in related and m != model]


def diagnose(result: FitResult, profiles: Optional[Mapping[str, object]] = None,
             better: Sequence[str] = ()) -> Diagnostics:
    """The diagnostics of `result`; `profiles` (name → Profile) adds the
    one-sided parameters, `better` names compared models that fit these
    data better, for the advice of the misfit warning."""
    curves = curve_diagnostics(result)
    systematic = systematic_misfit(curves)
    correlation, labels = correlation_of(result)
    pairs = [(labels[i], labels[j], float(correlation[i, j]))
             for i in range(len(labels)) for j in range(i + 1, len(labels))
             if math.isfinite(correlation[i, j]) and abs(correlation[i, j]) > CORRELATED]
    warnings = []
    if systematic:
        advice = (f"try {', '.join(better)}, which fit{'s' if len(better) == 1 else ''} "
                  f"these data better" if better else
                  "try another model (none of those compared fits better)")
        warnings.append(misfit_warning(curves, advice))
    for a, b, r in pairs:
        warnings.append(f"{a} and {b} are not determined separately (correlation {r:+.4f}): "
                        f"the data fix a combination of them")
    one_sided = {}
    for name, prof in (profiles or {}).items():
        side = getattr(prof, "open_side", None)
        if side:
            one_sided[name] = side
            bound = {"below": "from above only", "above": "from below only",
                     "both": "from neither side"}[side]
            warnings.append(f"the data bound {name} {bound}: its profile stays under the "
                            f"threshold {'on both sides' if side == 'both' else side} "
                            f"the estimate")
    return Diagnostics(model=result.model, curves=curves, systematic=systematic,
                       correlation=correlation, correlation_parameters=labels,
                       correlated_pairs=pairs, one_sided=one_sided, warnings=warnings,
                       better=list(better))
