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

    def parameter(self, name: str, curve: Optional[int] = None) -> ParameterEstimate:
        """The estimate called `name` (of curve `curve` for per-curve ones)."""
        for p in self.parameters:
            if p.name == name and p.curve == curve:
                return p
        raise KeyError(name if curve is None else f"{name} of curve {curve}")

    def value(self, name: str, curve: Optional[int] = None) -> float:
        return self.parameter(name, curve).value
