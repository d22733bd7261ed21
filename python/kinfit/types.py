"""Data types shared by the whole package: the curves a user fits and the
result of a fit. The fitting functions, readers, plots and reports all speak
in these types."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Optional

import numpy as np


@dataclass
class Curve:
    """One sensorgram measured at one analyte concentration.

    `time` and `response` are equal-length 1-D arrays (converted to float64
    here; the library receives them as 32-bit floats). `concentration` is in
    the concentration unit of the rate constants (molar for the readers).
    The optional start values and fixed flags map onto the library's
    per-curve fields; `rmax` is the per-curve capacity start value.

    Readers of instrument files also fill in `unit` (of the responses),
    `marks` (injection start and end in the curve's own times, when the file
    records them) and `info` (where the curve came from: file, cycle, sensor
    or flow cell, its role in the run).
    """

    time: np.ndarray
    response: np.ndarray
    concentration: float = 0.0
    name: str = ""
    shift: float = 0.0
    bulk: float = 0.0
    rmax: Optional[float] = None
    fix_shift: bool = False
    fix_bulk: bool = False
    unit: str = ""
    marks: Optional[tuple[float, float]] = None
    info: dict[str, Any] = field(default_factory=dict)

    def __post_init__(self) -> None:
        self.time = np.asarray(self.time, dtype=np.float64)
        self.response = np.asarray(self.response, dtype=np.float64)
        self.concentration = float(self.concentration)

    def __len__(self) -> int:
        return int(self.time.shape[0])


@dataclass
class ParameterEstimate:
    """One fitted parameter.

    `value` is the fitted value in the caller's units. `library_error` is the
    error field exactly as the library reports it (its own definition: the
    residual variance divided by the last curve's point count minus the free
    parameters). `standard_error` is the covariance-based error with the
    usual degrees of freedom (all points in the fitting window minus free
    parameters); `t_value` is value / standard_error. `curve` is None for a
    global parameter, else the curve index. `free` says whether it was fitted.
    `at_limit` names a range limit or reset value the parameter ended on, if
    any (a sign that the fit did not really converge).
    """

    name: str
    value: float
    library_error: float = math.nan
    standard_error: float = math.nan
    t_value: float = math.nan
    free: bool = True
    curve: Optional[int] = None
    at_limit: Optional[str] = None


@dataclass
class FitResult:
    """Everything a fit produced.

    `parameters` lists the global parameters first, then the per-curve ones
    in curve order. `derived` holds derived constants with propagated errors,
    e.g. {"KD": (value, error)}. `statistics` holds at least "chi2",
    "sum_of_squares", "dof", "residual_sd", "n_points", "n_free".
    `fitted[i]` and `residuals[i]` are arrays over curve i's times (NaN where
    a point lies outside the fitting window). `history` maps a parameter name
    to the snapshot values (1-D for globals; 2-D, snapshots × curves, for
    per-curve names). `response_scale` is the factor the responses were
    divided by before the library saw them (1.0 when none).

    `library_errors` holds every error field of the record exactly as the
    library wrote it (converted back to the data's units), e.g. {"KaError":
    …, "curves": [{"ShiftError": …}, …]} or {"ResidualError": …};
    `covariance` is the linearised covariance of the free parameters, in the
    order of `covariance_parameters` ((name, curve) pairs). `outcome` is how
    the library's iteration ended (termination, iterations, accepted and
    rejected steps, final sum of squares and damping).
    """

    model: str
    parameters: list[ParameterEstimate]
    curves: list[Curve]
    fitted: list[np.ndarray] = field(default_factory=list)
    residuals: list[np.ndarray] = field(default_factory=list)
    derived: dict[str, tuple[float, float]] = field(default_factory=dict)
    statistics: dict[str, float] = field(default_factory=dict)
    history: dict[str, np.ndarray] = field(default_factory=dict)
    warnings: list[str] = field(default_factory=list)
    response_scale: float = 1.0
    settings: dict[str, Any] = field(default_factory=dict)
    library_version: str = ""
    library_errors: dict[str, Any] = field(default_factory=dict)
    covariance: Optional[np.ndarray] = None
    covariance_parameters: list[tuple[str, Optional[int]]] = field(default_factory=list)
    outcome: Any = None
    assessment: Any = None

    def verdict(self):
        """The assessment of the fit (kinfit.assessment.Assessment), made on
        first use for a result that has an outcome but was not assessed; None
        for a result without an outcome."""
        if self.assessment is None and self.outcome is not None:
            from .assessment import assess

            self.assessment = assess(self)
        return self.assessment

    @property
    def status(self) -> str:
        """"ok" or what is wrong with the fit; see kinfit.assessment."""
        verdict = self.verdict()
        return verdict.status if verdict is not None else "ok"

    @property
    def ok(self) -> bool:
        """The iteration reached its minimum and the values mean something."""
        return self.status == "ok"

    @property
    def converged(self) -> bool:
        """The iteration reached its minimum (the tolerance test passed, or
        it stalled at the damping limit with nothing left to gain)."""
        verdict = self.verdict()
        return verdict.converged if verdict is not None else True

    @property
    def termination(self) -> str:
        """How the library's iteration ended: "converged", "damping limit",
        "iteration limit", "no free parameters" or "not a number"."""
        return self.outcome.termination if self.outcome is not None else ""

    @property
    def message(self) -> str:
        """Why the status is not "ok", in one line ("" when it is)."""
        verdict = self.verdict()
        return verdict.message if verdict is not None else ""

    def parameter(self, name: str, curve: Optional[int] = None) -> ParameterEstimate:
        """The estimate called `name` (of curve `curve` for per-curve ones)."""
        for p in self.parameters:
            if p.name == name and p.curve == curve:
                return p
        raise KeyError(name if curve is None else f"{name} of curve {curve}")

    def value(self, name: str, curve: Optional[int] = None) -> float:
        return self.parameter(name, curve).value

    def to_dict(self) -> dict[str, Any]:
        """A JSON-safe dict: arrays become lists, NaN and infinities None."""
        return _json_safe({
            "model": self.model,
            "library_version": self.library_version,
            "response_scale": self.response_scale,
            "parameters": [vars(p).copy() for p in self.parameters],
            "derived": {k: {"value": v[0], "error": v[1]} for k, v in self.derived.items()},
            "statistics": self.statistics,
            "library_errors": self.library_errors,
            "covariance": {"parameters": [list(p) for p in self.covariance_parameters],
                           "matrix": self.covariance},
            "warnings": self.warnings,
            "settings": self.settings,
            "history": self.history,
            "curves": [
                {"name": c.name, "concentration": c.concentration, "time": c.time,
                 "response": c.response,
                 "fitted": self.fitted[i] if i < len(self.fitted) else None,
                 "residuals": self.residuals[i] if i < len(self.residuals) else None}
                for i, c in enumerate(self.curves)
            ],
        })

    def table(self) -> str:
        """A plain-text table of the fit: every parameter with its value, the
        library's error, the linearised standard error and t-value, then the
        derived constants, the statistics and the warnings."""
        return _table(self)

    def __str__(self) -> str:
        return _table(self)


def _json_safe(value: Any) -> Any:
    if isinstance(value, dict):
        return {str(k): _json_safe(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_json_safe(v) for v in value]
    if isinstance(value, np.ndarray):
        return _json_safe(value.tolist())
    if isinstance(value, (np.floating, float)):
        number = float(value)
        return number if math.isfinite(number) else None
    if isinstance(value, (np.integer,)):
        return int(value)
    if isinstance(value, np.bool_):
        return bool(value)
    return value


def _number(value: float) -> str:
    if value is None or (isinstance(value, float) and math.isnan(value)):
        return "-"
    return f"{value:.6g}"


def _table(result: "FitResult") -> str:
    st = result.statistics
    from . import _registry

    title = _registry.title(result.model)
    count = len(result.curves)
    lines = [f"kinfit {title} fit of {count} curve{'s' if count != 1 else ''}"
             + (f" (library {result.library_version})" if result.library_version else "")]
    if result.response_scale != 1.0:
        lines.append(f"responses divided by {result.response_scale:g} for the library; "
                     f"figures below in the data's units")
    header = ("parameter", "value", "library error", "std. error", "t-value", "")
    rows = []
    for p in result.parameters:
        name = p.name if p.curve is None else f"{p.name}[{p.curve}]"
        note = "fixed" if not p.free else ""
        if p.at_limit:
            note = (note + "; " if note else "") + "at " + p.at_limit
        t = f"{p.t_value:.4g}" if math.isfinite(p.t_value) else "-"
        rows.append((name, _number(p.value), _number(p.library_error),
                     _number(p.standard_error), t, note))
    for name, (value, error) in result.derived.items():
        t = f"{value / error:.4g}" if math.isfinite(error) and error > 0 else "-"
        rows.append((name, _number(value), "-", _number(error), t, "derived"))
    widths = [max(len(r[i]) for r in rows + [header]) for i in range(5)]
    def fmt(r):
        cells = [r[0].ljust(widths[0])] + [r[i].rjust(widths[i]) for i in range(1, 5)]
        return ("  ".join(cells) + ("  " + r[5] if r[5] else "")).rstrip()
    lines.append(fmt(header))
    lines.append("  ".join("-" * w for w in widths))
    lines += [fmt(r) for r in rows]
    if st:
        parts = []
        for key, label in (("n_points", "points"), ("n_free", "free"), ("dof", "dof"),
                           ("chi2", "chi2"), ("residual_sd", "residual SD"),
                           ("sum_of_squares", "library sum of squares"),
                           ("ResidualError", "library ResidualError")):
            if key in st:
                v = st[key]
                parts.append(f"{label} {v}" if isinstance(v, int) else f"{label} {_number(v)}")
        lines.append("; ".join(parts))
    lines.append("library error: the library's own figure (sum of squares over the last curve's "
                 "point count minus free parameters); std. error: covariance at the optimum, "
                 "dof = points in the window minus free parameters")
    for w in result.warnings:
        lines.append(f"warning: {w}")
    return "\n".join(lines)
