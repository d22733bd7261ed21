"""Refits of a finished fit: the same model, data treatment and settings,
started from the fitted values, with some global parameters held at given
values or with other responses. Profiles, bootstraps and model comparison
are all made of such refits.

What a refit needs to know of a model comes from the registry: its global
parameters, which can be held, its per-curve nuisance terms, the phases
it is fitted to and its derived ratios; the fitting function is
kinfit.fit_<name> (dashes as underscores), whose keyword for a start value
is the parameter's name in snake case (Ka → ka, FirstPercent →
first_percent). A `Refit` is plain data (curves and keywords), so it can
be sent to worker processes and cluster workers.
"""

from __future__ import annotations

import inspect
import math
from dataclasses import dataclass, field, replace
from typing import Any, Mapping, Optional, Sequence

import numpy as np

from . import _registry
from .types import Curve, FitResult

# Keywords every fitting function takes and a refit sets itself.
COMMON_KEYWORDS = ("association_start", "dissociation_start", "tolerance", "max_iterations",
                   "response_scale", "fix", "rmax")
NUISANCE = ("Shift", "Bulk")


@dataclass(frozen=True)
class Recipe:
    """How the package fits one model.

    `starts` maps each global parameter to the keyword of its start value;
    `fixable` the globals the fitting function can hold (by name in `fix`).
    `nuisance` are the per-curve terms it can fit (a subset of Shift and
    Bulk). `window` names the points fitted ("both phases", "association",
    "dissociation", "plateaus"): models are ranked against each other only on the same
    points. `family` groups models whose equations treat the dissociation
    phase alike. `settings` are the keywords taken over from a result's
    settings unchanged. `ratios` are derived constants num/den.
    `positive` lists the globals that cannot be zero or negative."""

    name: str
    function: str
    starts: Mapping[str, str]
    fixable: tuple[str, ...]
    nuisance: tuple[str, ...] = NUISANCE
    window: str = "both phases"
    family: str = "seed one-site"
    settings: tuple[str, ...] = ()
    takes_rmax: bool = True
    ratios: Mapping[str, tuple[str, str]] = field(default_factory=dict)
    positive: tuple[str, ...] = ()


def _family(model: _registry.Model) -> str:
    # The seed's records: their one-site and heterogeneous models start the
    # dissociation from a level estimated from the data.
    if model.record_kind == _registry.RECORD_BIEXPONENTIAL:
        return "bi-exponential"
    if model.record_kind in (_registry.RECORD_ONESITE, _registry.RECORD_HETEROGENEOUS):
        return "seed one-site"
    return "rate equations"


def _window(model: _registry.Model) -> str:
    if model.plateaus:
        return "plateaus"  # one equilibrium response per curve
    if model.needs_association and model.needs_dissociation:
        return "both phases"
    return "association" if model.needs_association else "dissociation"


def _recipe_of(model: _registry.Model) -> Optional[Recipe]:
    import kinfit

    if model.scheduled:
        return None  # its curves need a schedule of injections: not refitted here
    function_name = "fit_" + model.name.replace("-", "_")
    function = getattr(kinfit, function_name, None)
    if function is None:
        return None
    keywords = inspect.signature(function).parameters
    globals_ = [p for p in model.globals]
    starts = {p.name: _registry.argument_name(p.name) for p in globals_ if _registry.argument_name(p.name) in keywords}
    nuisance = tuple(n for n in NUISANCE if any(p.name == n and p.per_curve and p.fixable
                                               and p.position for p in model.parameters))
    settings = tuple(k for k in keywords if k not in COMMON_KEYWORDS
                     and k not in starts.values() and k != "curves"
                     and keywords[k].kind == inspect.Parameter.KEYWORD_ONLY)
    return Recipe(
        name=model.name, function=function_name, starts=starts,
        fixable=tuple(p.name for p in globals_ if p.fixable), nuisance=nuisance,
        window=_window(model), family=_family(model), settings=settings,
        # "global"/"local" or capacities: only functions whose rmax takes the
        # modes share the comparison's treatment; to others it is a start.
        takes_rmax="rmax" in keywords and isinstance(keywords["rmax"].default, str),
        ratios={d.name: (d.numerator, d.denominator) for d in model.derived},
        positive=tuple(p.name for p in globals_ if _is_rate(p.unit) or p.capacity))


def _is_rate(unit: str) -> bool:
    """Rate constants and coefficients: 1/s, 1/(M·s), RU/(M·s)."""
    return unit.rstrip(")").endswith("s") and "/" in unit


_recipes: dict[str, Recipe] = {}


def models() -> dict[str, Recipe]:
    """Every model of the registry that the package can fit, by name."""
    for model in _registry.models().values():
        if model.name not in _recipes:
            found = _recipe_of(model)
            if found is not None:
                _recipes[model.name] = found
    return {name: _recipes[name] for name in _registry.names() if name in _recipes}


def recipe(model: str) -> Recipe:
    table = models()
    if model not in table:
        raise ValueError(f"unknown model {model!r}; the models are " + ", ".join(table))
    return table[model]


def fit_function(model: str):
    import kinfit

    return getattr(kinfit, recipe(model).function)


@dataclass
class Refit:
    """A fit that can be run again: model, curves (with the fitted per-curve
    values as their start values) and the fitting function's keywords
    (starts at the fitted values). Picklable."""

    model: str
    curves: list[Curve]
    keywords: dict[str, Any]
    fixed: tuple[str, ...] = ()

    def run(self, hold: Optional[Mapping[str, float]] = None,
            responses: Optional[Sequence[np.ndarray]] = None,
            starts: Optional[Mapping[str, float]] = None) -> FitResult:
        """The fit with the globals in `hold` held at those values, other
        start values from `starts`, and optionally other responses (one
        array per curve)."""
        model = recipe(self.model)
        keywords = dict(self.keywords)
        fix = set(self.fixed)
        for name, value in {**(starts or {}), **(hold or {})}.items():
            if name not in model.starts:
                raise ValueError(f"the {self.model} model has no global parameter {name!r}")
            keywords[model.starts[name]] = float(value)
        for name in hold or {}:
            if name not in model.fixable:
                raise ValueError(f"the {self.model} model cannot hold {name} fixed")
            fix.add(name)
        if fix:
            keywords["fix"] = sorted(fix)
        curves = self.curves
        if responses is not None:
            curves = [replace(c, response=np.asarray(y, dtype=np.float64))
                      for c, y in zip(curves, responses)]
        return fit_function(self.model)(curves, **keywords)

    def with_starts(self, result: FitResult) -> "Refit":
        """This refit, started from the values of `result` (a fit of the
        same model to the same curves)."""
        return from_result(result, fixed=self.fixed, curves=self.curves)


def _global_values(result: FitResult) -> dict[str, float]:
    return {p.name: p.value for p in result.parameters if p.curve is None}


def from_result(result: FitResult, *, fixed: Optional[Sequence[str]] = None,
                curves: Optional[Sequence[Curve]] = None) -> Refit:
    """The refit of `result` from its fitted values: same settings, same
    fixed parameters (or `fixed`), same response scale."""
    model = recipe(result.model)
    settings = result.settings
    values = _global_values(result)
    keywords: dict[str, Any] = {
        "association_start": settings["association_start"],
        "dissociation_start": settings["dissociation_start"],
        "tolerance": settings.get("tolerance", 1e-6),
        "max_iterations": settings.get("max_iterations", 200),
        "response_scale": result.response_scale,
    }
    for key in model.settings:
        if key in settings:
            keywords[key] = settings[key]
    for name, keyword in model.starts.items():
        if name in values and (keyword != "rmax" or not model.takes_rmax):
            # A positive parameter that ended on 0 (a component that
            # vanished) is no start the fitting function takes: it starts
            # from the function's own default instead.
            if name in model.positive and not values[name] > 0:
                continue
            keywords[keyword] = values[name]
    base = list(curves if curves is not None else result.curves)
    if model.takes_rmax:
        # One capacity: its fitted value(s) as the start; several (set by
        # keywords of their own): the same mode as the fit.
        mode = settings.get("rmax", "global")
        local = [_curve_value(result, "Rmax", i, None) for i in range(len(base))]
        if mode == "local" and all(v is not None for v in local):
            keywords["rmax"] = local
        elif mode != "local" and "Rmax" in values:
            keywords["rmax"] = values["Rmax"]
        else:
            keywords["rmax"] = mode
    start_curves = [replace(c, shift=_curve_value(result, "Shift", i, c.shift),
                            bulk=_curve_value(result, "Bulk", i, c.bulk))
                    for i, c in enumerate(base)]
    held = tuple(fixed if fixed is not None else settings.get("fixed", ()))
    return Refit(result.model, start_curves, keywords, held)


def _curve_value(result: FitResult, name: str, curve: int, default):
    for p in result.parameters:
        if p.name == name and p.curve == curve:
            return p.value
    return default


def global_value(result: FitResult, name: str) -> float:
    """A global parameter's value or a derived constant's."""
    for p in result.parameters:
        if p.name == name and p.curve is None:
            return p.value
    if name in result.derived:
        return result.derived[name][0]
    raise KeyError(name)


def sum_of_squares(result: FitResult) -> float:
    """The least-squares objective over the fitting window, in the data's
    units (the one every statistic here is built on)."""
    return float(result.statistics["chi2"])


def free_globals(result: FitResult) -> list[str]:
    """Names of the free global parameters of a fit, in the model's order."""
    return [p.name for p in result.parameters if p.curve is None and p.free]


def status_of(result: FitResult) -> str:
    """The fit's status where the result carries one; otherwise "ok",
    "at a limit" (a free parameter ended on a range limit of the library)
    or "broke down" (the library's reset values)."""
    status = getattr(result, "status", None)
    if isinstance(status, str):
        return status
    if broke_down(result):
        return "broke down"
    if any(p.at_limit for p in result.parameters if p.free):
        return "at a limit"
    return "ok"


def broke_down(result: FitResult) -> bool:
    """True when the library's range rules reset the fit: its values are
    the reset values, no optimum."""
    return any(p.at_limit and p.at_limit.startswith("the reset values")
               for p in result.parameters)


def is_finite(value: float) -> bool:
    return value is not None and math.isfinite(value)
