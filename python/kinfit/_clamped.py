"""Per-curve offsets that the library's range rules keep putting back on a
limit. A Shift whose optimum lies beyond its upper limit 0 (the curve would
start after the association start) is moved back to 0 after every step; the
steps of the other parameters then never get short enough for the
tolerance, and the fit runs to its iteration limit. Such an offset is fixed
at the limit and the fit is run again from its result."""

from __future__ import annotations

from dataclasses import replace
from typing import Sequence

import numpy as np

from . import _checks as checks
from .types import Curve, FitResult, ParameterEstimate

# Rounds of fixing and refitting: each round may leave another offset on a
# limit, but a handful covers every curve that will ever clamp.
MAX_REFITS = 3

# Snapshots (taken every five iterations) in a row that must show the
# offset on the limit: one could be a step that merely passed by.
SNAPSHOTS_ON_LIMIT = 2

# The per-curve parameters a curve's flags can fix.
FIXABLE = {"Shift": "fix_shift", "Bulk": "fix_bulk"}


def clamped(result: FitResult) -> list[ParameterEstimate]:
    """The free per-curve offsets of a fit that did not converge, that ended
    on one of the library's range limits and that were on it in the last
    snapshots of the iteration as well."""
    if result.converged:
        return []
    return [p for p in result.parameters
            if p.free and p.curve is not None and p.name in FIXABLE and p.at_limit
            and _stayed(result, p)]


def _stayed(result: FitResult, p: ParameterEstimate) -> bool:
    history = result.history.get(p.name)
    if history is None or history.ndim != 2 or history.shape[0] < SNAPSHOTS_ON_LIMIT:
        return False
    recent = history[-SNAPSHOTS_ON_LIMIT:, p.curve].astype(float)
    return bool(np.allclose(recent, p.value, rtol=1e-6, atol=0.0))


def curves_for_refit(result: FitResult, fixed: Sequence[ParameterEstimate]) -> list[Curve]:
    """The fit's curves with every offset, and each curve's Rmax, starting
    at the fitted values and the clamped offsets fixed there."""
    curves = []
    for c, curve in enumerate(result.curves):
        changes = {}
        for name, flag in FIXABLE.items():
            estimate = _find(result, name, c)
            if estimate is not None and estimate.free:
                changes[name.lower()] = estimate.value
        rmax = _find(result, "Rmax", c)
        if rmax is not None and rmax.value > 0.0:
            changes["rmax"] = rmax.value
        for p in fixed:
            if p.curve == c:
                changes[FIXABLE[p.name]] = True
        curves.append(replace(curve, **changes))
    return curves


def note(fixed: Sequence[ParameterEstimate], iterations: int,
         curves: Sequence[Curve] = ()) -> str:
    names = ", ".join(checks.slot(p.name, p.curve, curves) for p in fixed)
    return (f"{names} kept returning to {fixed[0].at_limit if len(fixed) == 1 else 'a range limit'}"
            f" and stalled the fit ({iterations} iterations); fixed there and fitted again "
            f"from the result")


def _find(result: FitResult, name: str, curve: int):
    for p in result.parameters:
        if p.name == name and p.curve == curve:
            return p
    return None
