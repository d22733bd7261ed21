"""Profile-likelihood confidence intervals.

The profile of a global parameter θ is the least sum of squares with θ
held at a value and every other free parameter refitted by the library.
With Gaussian noise of unknown SD, the 1−α interval is the set of θ whose
profile stays below

    S_min · (1 + F(1, n − p; 1 − α) / (n − p)),

n the points in the fitting window and p the free parameters of the full
fit. The interval follows the model's nonlinearity, where the linearised
interval value ± t·SE assumes a parabola.

The profile is walked outward from the estimate on each side, on a
logarithmic grid for positive parameters, each refit started from the one
before; the step starts at a quarter of the linearised half-width and
doubles once six steps have not reached the threshold, until a range limit
of the parameter. A side that never reaches the threshold leaves the
interval open: the data bound the parameter from one side only. The
crossings are found by interpolating sign(θ − θ̂)·√(S − S_min), which is
linear where the profile is a parabola, and refined by two refits each.

A ratio such as KD = Kd/Ka is profiled by holding Kd = KD·Ka for a grid of
KD and minimising over Ka (a bounded one-dimensional search).
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Optional, Sequence

import numpy as np

from . import refit as rf
from .types import FitResult

LEVEL = 0.95
# Profile and linearised intervals that differ by more than this factor in
# the half-width of either side are reported as disagreeing: the
# linearisation then misstates the uncertainty.
DISAGREEMENT_FACTOR = 1.5
# Steps of the walk on each side before the step starts doubling, and the
# first step as a share of the linearised half-width.
STEADY_STEPS = 6
FIRST_STEP = 0.25
# A walk stops at this factor from the estimate (positive parameters) or
# this many linearised half-widths (others): past it the data are taken to
# leave the side open.
MAX_FACTOR = 1e4
MAX_HALF_WIDTHS = 200.0
REFINEMENTS = 2


@dataclass
class Profile:
    """The profile of one parameter: `values` (sorted) with their least
    sums of squares `sse`; `threshold` the level that bounds the interval;
    `lower`/`upper` the interval (None on a side the data leave open);
    `linear` the linearised interval; `open_side` "below", "above" or
    "both" when the interval is open there; `disagrees` when the two
    intervals differ by more than DISAGREEMENT_FACTOR; `fits` the refits
    made."""

    parameter: str
    estimate: float
    values: np.ndarray
    sse: np.ndarray
    minimum: float
    threshold: float
    lower: Optional[float]
    upper: Optional[float]
    linear: tuple[float, float]
    open_side: Optional[str] = None
    disagrees: bool = False
    fits: int = 0
    notes: list[str] = field(default_factory=list)
    # The fit the profile belongs to, and the best refit seen on the way.
    fit: Optional[FitResult] = field(default=None, repr=False)
    lowest: Optional[FitResult] = field(default=None, repr=False)

    def to_dict(self) -> dict:
        return {"parameter": self.parameter, "estimate": self.estimate,
                "lower": self.lower, "upper": self.upper,
                "linear_lower": self.linear[0], "linear_upper": self.linear[1],
                "open_side": self.open_side, "disagrees": self.disagrees,
                "minimum": self.minimum, "threshold": self.threshold, "fits": self.fits,
                "values": self.values.tolist(), "sse": self.sse.tolist(),
                "notes": list(self.notes)}


def threshold(minimum: float, n_points: int, n_free: int, level: float = LEVEL) -> float:
    from scipy.stats import f as f_distribution

    dof = n_points - n_free
    if dof <= 0:
        return math.nan
    return minimum * (1.0 + f_distribution.ppf(level, 1, dof) / dof)


def linear_interval(result: FitResult, name: str, level: float = LEVEL) -> tuple[float, float]:
    from scipy.stats import t as t_distribution

    value = rf.global_value(result, name)
    if name in result.derived:
        error = result.derived[name][1]
    else:
        error = result.parameter(name).standard_error
    dof = result.statistics.get("dof", 0)
    if not (rf.is_finite(error) and dof > 0):
        return (math.nan, math.nan)
    half = float(t_distribution.ppf(0.5 + level / 2, dof)) * error
    return (value - half, value + half)


class _Objective:
    """The profile's objective at one value of the parameter: refits from
    the last solution on the same side."""

    def __init__(self, result: FitResult, name: str) -> None:
        self.result = result
        self.name = name
        self.model = rf.recipe(result.model)
        self.base = rf.from_result(result)
        self.ratio = self.model.ratios.get(name)
        self.fits = 0
        self.lowest: Optional[FitResult] = None
        if self.ratio is None and name not in self.model.fixable:
            raise ValueError(f"{name} of the {result.model} model cannot be held fixed, "
                             f"so it has no profile")
        if self.ratio is not None and not all(p in self.model.fixable for p in self.ratio):
            raise ValueError(f"{name} of the {result.model} model cannot be profiled")

    def _fit(self, start: rf.Refit, hold: dict) -> FitResult:
        self.fits += 1
        fitted = start.run(hold=hold)
        if self.lowest is None or rf.sum_of_squares(fitted) < rf.sum_of_squares(self.lowest):
            self.lowest = fitted
        return fitted

    def __call__(self, value: float, start: rf.Refit) -> tuple[float, rf.Refit]:
        if self.ratio is None:
            fitted = self._fit(start, {self.name: value})
            return rf.sum_of_squares(fitted), start.with_starts(fitted)
        return self._ratio(value, start)

    def _ratio(self, value: float, start: rf.Refit) -> tuple[float, rf.Refit]:
        from scipy.optimize import minimize_scalar

        numerator, denominator = self.ratio
        den_start = float(start.keywords.get(self.model.starts[denominator],
                                             rf.global_value(self.result, denominator)))
        num_start = float(start.keywords.get(self.model.starts[numerator],
                                             rf.global_value(self.result, numerator)))
        # The search spans the denominator of the last solution and the one
        # that keeps its numerator: the optimum lies near one of them.
        guesses = (math.log(den_start), math.log(num_start / value))
        bounds = (min(guesses) - 1.0, max(guesses) + 1.0)
        best: dict = {}

        def objective(log_den: float) -> float:
            den = math.exp(log_den)
            fitted = self._fit(start, {denominator: den, numerator: value * den})
            sse = rf.sum_of_squares(fitted)
            if not best or sse < best["sse"]:
                best.update(sse=sse, fit=fitted)
            return sse

        minimize_scalar(objective, bounds=bounds, method="bounded", options={"xatol": 1e-3})
        # The denominator is free again in the next start: only the ratio
        # is held along the profile.
        return best["sse"], rf.from_result(best["fit"], fixed=start.fixed, curves=start.curves)


def _limits(result: FitResult, name: str) -> tuple[float, float]:
    model = rf.recipe(result.model)
    positive = name in model.positive or name in model.ratios
    estimate = rf.global_value(result, name)
    if positive:
        return estimate / MAX_FACTOR, estimate * MAX_FACTOR
    return -math.inf, math.inf


def profile(result: FitResult, name: str, *, points: int = 20,
            level: float = LEVEL) -> Profile:
    """The profile of the global parameter or ratio `name` of `result` on
    about `points` refits (more when a side must be walked far)."""
    if points < 4:
        raise ValueError(f"a profile needs at least 4 points, not {points}")
    if not 0.0 < level < 1.0:
        raise ValueError(f"the confidence level must lie between 0 and 1, not {level}")
    model = rf.recipe(result.model)
    estimate = rf.global_value(result, name)
    if name not in model.ratios and not result.parameter(name).free:
        raise ValueError(f"{name} was held fixed in the fit, so it has no profile")
    objective = _Objective(result, name)
    minimum = rf.sum_of_squares(result)
    n_points, n_free = int(result.statistics["n_points"]), int(result.statistics["n_free"])
    limit = threshold(minimum, n_points, n_free, level)
    linear = linear_interval(result, name, level)
    positive = name in model.positive or name in model.ratios
    to_axis, from_axis = ((math.log, math.exp) if positive and estimate > 0
                          else (float, float))
    half = (linear[1] - linear[0]) / 2.0
    if positive and estimate > 0:
        width = half / estimate if rf.is_finite(half) and half > 0 else 0.1
        width = min(width, 2.0)
    else:
        width = half if rf.is_finite(half) and half > 0 else max(abs(estimate) * 0.1, 1e-3)
    low_limit, high_limit = _limits(result, name)
    centre = to_axis(estimate)
    samples: list[tuple[float, float]] = [(estimate, minimum)]
    bounds: dict[str, Optional[float]] = {}
    per_side = max(2, points // 2)
    for direction, side in ((-1.0, "below"), (1.0, "above")):
        bound_limit = low_limit if direction < 0 else high_limit
        axis_limit = (to_axis(bound_limit) if math.isfinite(bound_limit) and
                      (bound_limit > 0 or not positive) else
                      centre + direction * MAX_HALF_WIDTHS * width)
        start = objective.base
        step = FIRST_STEP * width
        position = centre
        previous = (centre, minimum)
        crossing = None
        for k in range(per_side * 3):
            if k >= STEADY_STEPS:
                step *= 2.0
            position += direction * step
            if (position - axis_limit) * direction >= 0:
                break
            value = from_axis(position)
            sse, start = objective(value, start)
            samples.append((value, sse))
            if crossing is None and sse > limit:
                crossing = (previous, (position, sse), start)
            previous = (position, sse)
            # Past the crossing the walk goes on for the picture of the
            # profile, up to twice the interval's half-width.
            if crossing is not None and (k + 1 >= per_side
                                         or sse > minimum + 4.0 * (limit - minimum)):
                break
            if crossing is None and k + 1 >= per_side and \
                    abs(position - centre) > MAX_HALF_WIDTHS * width:
                break
        if crossing is None:
            bounds[side] = None
            continue
        bounds[side] = _refine(objective, crossing, minimum, limit, from_axis, samples)
    values = np.array([v for v, _ in sorted(samples)])
    sse = np.array([s for _, s in sorted(samples)])
    notes: list[str] = []
    lowest = float(np.min(sse))
    if lowest < minimum * (1.0 - 1e-9):
        notes.append(f"the profile of {name} found a lower sum of squares ({lowest:.6g}) than "
                     f"the fit ({minimum:.6g}): the fit had not reached its minimum")
    open_side = _open_side(bounds)
    result_profile = Profile(
        parameter=name, estimate=estimate, values=values, sse=sse, minimum=minimum,
        threshold=limit, lower=bounds.get("below"), upper=bounds.get("above"),
        linear=linear, open_side=open_side, fits=objective.fits, notes=notes, fit=result,
        lowest=objective.lowest)
    result_profile.disagrees = _disagree(result_profile)
    return result_profile


def _open_side(bounds: dict) -> Optional[str]:
    below, above = bounds.get("below") is None, bounds.get("above") is None
    if below and above:
        return "both"
    if below:
        return "below"
    if above:
        return "above"
    return None


def _refine(objective: _Objective, crossing, minimum: float, limit: float, from_axis,
            samples: list) -> float:
    """The crossing of the threshold between the last point below it and
    the first above, by secant steps on sign·√(S − S_min)."""
    (x0, s0), (x1, s1), start = crossing
    target = math.sqrt(max(limit - minimum, 0.0))
    y0 = math.sqrt(max(s0 - minimum, 0.0))
    y1 = math.sqrt(max(s1 - minimum, 0.0))
    x = x0 + (target - y0) * (x1 - x0) / (y1 - y0) if y1 != y0 else x1
    for _ in range(REFINEMENTS):
        sse, _ = objective(from_axis(x), start)
        samples.append((from_axis(x), sse))
        y = math.sqrt(max(sse - minimum, 0.0))
        if abs(y - target) <= 1e-4 * target:
            break
        if y < target:
            x0, y0 = x, y
        else:
            x1, y1 = x, y
        x = x0 + (target - y0) * (x1 - x0) / (y1 - y0) if y1 != y0 else x
    return from_axis(x)


def _disagree(p: Profile) -> bool:
    lo, hi = p.linear
    if not (rf.is_finite(lo) and rf.is_finite(hi)):
        return p.lower is not None or p.upper is not None
    if p.lower is None or p.upper is None:
        return True
    for profile_half, linear_half in ((p.estimate - p.lower, p.estimate - lo),
                                      (p.upper - p.estimate, hi - p.estimate)):
        if not (profile_half > 0 and linear_half > 0):
            return True
        ratio = profile_half / linear_half
        if ratio > DISAGREEMENT_FACTOR or ratio < 1.0 / DISAGREEMENT_FACTOR:
            return True
    return False


def profile_parameters(result: FitResult) -> list[str]:
    """The parameters profiled by default: the free globals the model can
    hold, then its ratios (KD)."""
    model = rf.recipe(result.model)
    names = [n for n in rf.free_globals(result) if n in model.fixable]
    names += [r for r, (num, den) in model.ratios.items()
              if num in names and den in names]
    return names


def profiles(result: FitResult, names: Optional[Sequence[str]] = None, *, points: int = 20,
             level: float = LEVEL, refine: bool = True) -> dict[str, Profile]:
    """The profiles of `names` (default: profile_parameters(result)).

    A profile that passes a lower sum of squares than the fit shows that
    the fit stopped short of its minimum. With `refine`, the fit is then
    run again, all parameters free, from the lowest point found, and the
    profiles are made anew around it (at most twice); each profile's `fit`
    is the fit it belongs to and its notes say so."""
    chosen = list(names) if names is not None else profile_parameters(result)
    current = result
    notes: list[str] = []
    for _ in range(3):
        found = {name: profile(current, name, points=points, level=level) for name in chosen}
        if not refine or not found:
            break
        minimum = rf.sum_of_squares(current)
        gap = max(p.threshold - p.minimum for p in found.values())
        candidates = [p.lowest for p in found.values() if p.lowest is not None]
        if not candidates:
            break
        lowest = min(candidates, key=rf.sum_of_squares)
        if not rf.sum_of_squares(lowest) < minimum - 1e-3 * gap:
            break
        base = rf.from_result(current)
        improved = rf.from_result(lowest, fixed=base.fixed, curves=base.curves).run()
        if not rf.sum_of_squares(improved) < minimum - 1e-3 * gap:
            break
        notes.append(f"the fit stopped short of its minimum: refitted from the lowest point of "
                     f"a profile, the sum of squares fell from {minimum:.7g} to "
                     f"{rf.sum_of_squares(improved):.7g}; the profiles belong to the refined fit")
        current = improved
    for p in found.values():
        p.notes = notes + [n for n in p.notes if current is result or "lower sum" not in n]
    return found
