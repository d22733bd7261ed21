"""Data types shared by the whole package: the curves a user fits and the
result of a fit. The fitting functions, readers, plots and reports all speak
in these types."""

from __future__ import annotations

import dataclasses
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


_CURVE_FIELDS = frozenset(Curve.__dataclass_fields__)


def changed(curve: Curve, **fields: Any) -> Curve:
    """`dataclasses.replace(curve, **fields)`: a new curve with these
    fields changed and the same conversions, made directly (the preparation
    copies every curve several times)."""
    if type(curve) is not Curve or not fields.keys() <= _CURVE_FIELDS:
        return dataclasses.replace(curve, **fields)
    new = object.__new__(Curve)
    new.__dict__.update(curve.__dict__)
    new.__dict__.update(fields)
    new.__post_init__()
    return new


@dataclass
class ParameterEstimate:
    """One fitted parameter.

    `value` is the fitted value in the caller's units. `library_error` is the
    error field exactly as the library reports it (its own definition: the
    residual variance divided by the last curve's point count minus the free
    parameters; for the models kinfit_eval fits itself, by all observations
    minus the free parameters). `standard_error` is the covariance-based error with the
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
    def termination_text(self) -> str:
        """The termination as a sentence, with the iteration count ("" when
        the result has no outcome)."""
        verdict = self.verdict()
        return verdict.termination_text if verdict is not None else ""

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
        raise KeyError(name if curve is None else f"{name} of the curve at index {curve}")

    def value(self, name: str, curve: Optional[int] = None) -> float:
        return self.parameter(name, curve).value

    def to_dict(self) -> dict[str, Any]:
        """A JSON-safe dict, the shape of a fit in every JSON report, with the
        curves' data, fitted values, residuals and the iteration history
        added: arrays become lists, NaN and infinities None."""
        from .report import fit_record

        return fit_record(self, arrays=True)

    def table(self) -> str:
        """A plain-text table of the fit: every parameter with its value, the
        library's error, the linearised standard error and t-value, then the
        derived constants, the statistics and the warnings (the command
        line's rendering, kinfit.report.format_table)."""
        from .report import format_table

        return format_table(self)

    def __str__(self) -> str:
        return self.table()
