"""Refits of a finished fit: the same model, data treatment and settings,
started from the fitted values, with some global parameters held at given
values or with other responses. Profiles, bootstraps and model comparison
are all made of such refits.

A model is known here by one `ModelSpec` line in MODELS: the fitting
function, the keyword that takes each global parameter's start value, the
nuisance terms it can fit, the points it is fitted to and the family its
equations belong to. A `Refit` is plain data (curves and keywords), so it
can be sent to worker processes and cluster workers.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field, replace
from typing import Any, Mapping, Optional, Sequence

import numpy as np

from .types import Curve, FitResult


@dataclass(frozen=True)
class ModelSpec:
    """How the package fits one model.

    `starts` maps each global parameter to the keyword of its start value;
    `fixable` the globals the fitting function can hold (by name in `fix`).
    `nuisance` are the per-curve terms it can fit (a subset of Shift and
    Bulk). `window` names the points fitted ("both phases", "association",
    "dissociation"): models are ranked against each other only on the same
    points. `family` groups models whose equations treat the dissociation
    phase alike. `settings` are the keywords taken over from a result's
    settings unchanged. `ratios` are derived constants num/den.
    `positive` lists the globals that cannot be zero or negative."""

    name: str
    function: str
    starts: Mapping[str, str]
    fixable: tuple[str, ...]
    nuisance: tuple[str, ...] = ("Shift", "Bulk")
    window: str = "both phases"
    family: str = "seed one-site"
    settings: tuple[str, ...] = ()
    takes_rmax: bool = True
    ratios: Mapping[str, tuple[str, str]] = field(default_factory=dict)
    positive: tuple[str, ...] = ()


MODELS: dict[str, ModelSpec] = {}


def register(spec: ModelSpec) -> ModelSpec:
    MODELS[spec.name] = spec
    return spec


register(ModelSpec(
    "standard", "fit_standard", {"Ka": "ka", "Kd": "kd", "Rmax": "rmax"}, ("Ka", "Kd"),
    settings=("kd_min",), ratios={"KD": ("Kd", "Ka")}, positive=("Ka", "Kd", "Rmax")))
register(ModelSpec(
    "masstransport", "fit_masstransport", {"Ka": "ka", "Kd": "kd", "Kt": "kt", "Rmax": "rmax"},
    ("Ka", "Kd", "Kt"), settings=("kd_min", "kt_min", "kt_max"), ratios={"KD": ("Kd", "Ka")},
    positive=("Ka", "Kd", "Kt", "Rmax")))
register(ModelSpec(
    "heterogeneous", "fit_heterogeneous",
    {"Ka1": "ka1", "Kd1": "kd1", "Ka2": "ka2", "Kd2": "kd2", "Rmax": "rmax"},
    ("Ka1", "Kd1", "Ka2", "Kd2"), nuisance=("Bulk",),
    settings=("fraction", "kd1_min", "kd2_min"),
    ratios={"KD1": ("Kd1", "Ka1"), "KD2": ("Kd2", "Ka2")},
    positive=("Ka1", "Kd1", "Ka2", "Kd2", "Rmax")))
register(ModelSpec(
    "dissociation", "fit_dissociation", {"Kd": "kd"}, ("Kd",), nuisance=("Bulk",),
    window="dissociation", settings=("kd_min",), takes_rmax=False, positive=("Kd",)))
register(ModelSpec(
    "biexponential", "fit_biexponential",
    {"K1": "k1", "K2": "k2", "FirstPercent": "first_percent",
     "PlateauResponse": "plateau_response", "StartResponse": "start_response"},
    ("StartResponse",), nuisance=(), window="association", family="bi-exponential",
    settings=("start_response_limit",), takes_rmax=False, positive=("K1", "K2")))


def spec(model: str) -> ModelSpec:
    try:
        return MODELS[model]
    except KeyError:
        raise ValueError(f"unknown model {model!r}; the models are "
                         + ", ".join(sorted(MODELS))) from None


def fit_function(model: str):
    import kinfit

    name = spec(model).function
    function = getattr(kinfit, name, None)
    if function is None:
        raise ValueError(f"the {model} model cannot be fitted by this version of the package "
                         f"(kinfit.{name} is missing)")
    return function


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
        model = spec(self.model)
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
    model = spec(result.model)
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
        if name in values and keyword != "rmax":
            keywords[keyword] = values[name]
    base = list(curves if curves is not None else result.curves)
    if model.takes_rmax:
        if settings.get("rmax") == "local":
            keywords["rmax"] = [_curve_value(result, "Rmax", i, base[i].rmax)
                                for i in range(len(base))]
        else:
            keywords["rmax"] = values.get("Rmax", settings.get("start_values", {}).get("Rmax"))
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
