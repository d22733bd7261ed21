"""Start values of the rate constants from the data, for any model of the
registry: the command line and scripts start fits from these unless told
otherwise.

Kd comes from the log-linear decay of the strongest curve's dissociation,
the observed rate of its association from its half-rise time, and Ka from
both. A model's association rate constants (names Ka…, per molar per
second) start at Ka, Ka/10, …; its rate constants per second named Kd…
at Kd, 10·Kd, …; a first-order rate named Ka… (a conformational change)
at Kd; a rate per response unit (the bivalent analyte's second arm) at
Kd divided by the largest response, so that it starts as fast as the
unbinding in whatever unit the data are. Capacities and other parameters are left to the fitting functions.
"""

from __future__ import annotations

import math
from typing import Sequence

import numpy as np

from . import _registry
from .types import Curve


def observed_rates(curves: Sequence[Curve], association_start: float,
                   dissociation_start: float) -> tuple[float, float]:
    """(ka, kd) of a one-site reading of the strongest curve."""
    ta, td = association_start, dissociation_start
    top = max(curves, key=lambda c: float(np.nanmax(np.abs(c.response))))
    t, y = top.time, top.response
    peak = float(np.nanmax(np.abs(y)))
    kd = 1e-3
    diss = (t > td) & (y > 0.05 * peak)
    if diss.sum() >= 3:
        slope = np.polyfit(t[diss] - td, np.log(y[diss]), 1)[0]
        if math.isfinite(slope) and slope < 0:
            kd = float(min(max(-slope, 1e-6), 1.0))
    assoc = (t > ta) & (t <= td)
    kobs = 10 * kd
    if assoc.sum() >= 3:
        level = float(np.median(y[assoc][-max(3, int(assoc.sum()) // 20):]))
        rising = np.nonzero(y[assoc] >= 0.5 * level)[0] if level > 0 else []
        if len(rising) and t[assoc][rising[0]] > ta:
            kobs = math.log(2) / float(t[assoc][rising[0]] - ta)
    conc = top.concentration if top.concentration > 0 else 1e-9
    ka = max(kobs - kd, 0.1 * kd) / conc
    return ka, kd


def rate_starts(model: str, curves: Sequence[Curve], association_start: float,
                dissociation_start: float) -> dict[str, float]:
    """Keyword arguments of the model's fitting function with start values
    of its rate constants (see the module's description)."""
    if not _rates(model):
        return {}
    ka, kd = observed_rates(curves, association_start, dissociation_start)
    return starts_from(model, ka, kd, curves)


def rate_names(model: str) -> tuple[str, ...]:
    """The keywords rate_starts gives start values for, in its order."""
    return tuple(_registry.argument_name(p.name) for p in _rates(model))


def starts_from(model: str, ka: float, kd: float, curves: Sequence[Curve]) -> dict[str, float]:
    """The start keywords of the model's rate constants from a one-site
    reading (ka, kd) of `curves` (the rules of the module's description)."""
    out = {}
    associations = dissociations = 0
    for p in _rates(model):
        if p.name.startswith("Ka") and "M" in p.unit:
            value = ka / 10.0 ** associations
            associations += 1
        elif p.name in per_response_unit(model):
            value = kd / _largest_response(curves)
        elif p.name.startswith("Ka"):
            value = kd
        else:
            value = kd * 10.0 ** dissociations
            dissociations += 1
        out[_registry.argument_name(p.name)] = value
    return out


def per_response_unit(model: str) -> tuple[str, ...]:
    """The model's rate constants per response unit, whose values depend
    on the unit of the data."""
    return tuple(p.name for p in _rates(model) if p.name.startswith("Ka") and "RU" in p.unit)


def _rates(model: str) -> list:
    return [p for p in _registry.model(model).globals if p.name.startswith(("Ka", "Kd"))]


def _largest_response(curves: Sequence[Curve]) -> float:
    largest = max(float(np.nanmax(np.abs(c.response))) for c in curves)
    return largest if math.isfinite(largest) and largest > 0.0 else 1.0


def start_names(model: str) -> tuple[str, ...]:
    """The start values a model's fitting function takes by keyword: its
    global positions and the bounds its record holds."""
    facts = _registry.model(model)
    names = [_registry.argument_name(p.name) for p in facts.globals]
    for p in facts.globals:
        for field in (p.lower_field, p.upper_field):
            if field:
                names.append(_registry.argument_name(field))
    return tuple(dict.fromkeys(names))
