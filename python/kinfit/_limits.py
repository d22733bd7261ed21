"""The library's range limits and reset values, in one table. A free
parameter that ends exactly on one of them has been put there by the
library's range rules, not by the data: the fit has probably not converged
to a meaningful optimum. Values are compared in the library's units (after
response scaling), exactly, since the rules assign these values."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional, Union

ONE_SITE = ("standard", "masstransport", "dissociation")
ASSOCIATING = ("standard", "masstransport")


@dataclass(frozen=True)
class Limit:
    models: tuple[str, ...]
    parameter: str          # FitResult name
    per_curve: bool         # a per-curve parameter (Shift, Bulk, curve Rmax)
    value: Union[float, str]  # a constant, or the record field that holds the bound
    description: str


LIMITS: tuple[Limit, ...] = (
    Limit(ASSOCIATING, "Ka", False, 1e9, "the upper limit 1e9 of Ka"),
    Limit(ONE_SITE, "Kd", False, "KdMin", "the lower limit kd_min of Kd"),
    Limit(ONE_SITE, "Kd", False, 1e10, "the upper limit 1e10 of Kd"),
    Limit(("masstransport",), "Kt", False, "KtMin", "the lower limit kt_min of Kt"),
    Limit(("masstransport",), "Kt", False, "KtMax", "the upper limit kt_max of Kt"),
    Limit(ASSOCIATING, "Rmax", False, 1e10, "the upper limit 1e10 of Rmax"),
    Limit(ASSOCIATING, "Rmax", True, 1e10, "the upper limit 1e10 of a curve's Rmax"),
    Limit(ASSOCIATING, "Rmax", True, 0.0, "the lower limit 0 of a curve's Rmax"),
    Limit(ONE_SITE, "Bulk", True, 100000.0, "the upper limit 100000 of Bulk"),
    Limit(ONE_SITE, "Bulk", True, -100000.0, "the lower limit -100000 of Bulk"),
    Limit(ASSOCIATING, "Shift", True, 0.0,
          "the upper limit 0 of Shift (no curve starts after association_start)"),
    Limit(ASSOCIATING, "Shift", True, -100000.0, "the lower limit -100000 of Shift"),
    Limit(("heterogeneous",), "Ka1", False, 1e9, "the upper limit 1e9 of Ka1"),
    Limit(("heterogeneous",), "Ka2", False, 1e9, "the upper limit 1e9 of Ka2"),
    Limit(("heterogeneous",), "Kd1", False, "Kd1Min", "the lower limit kd1_min of Kd1"),
    Limit(("heterogeneous",), "Kd2", False, "Kd2Min", "the lower limit kd2_min of Kd2"),
    Limit(("heterogeneous",), "Kd1", False, 1e10, "the upper limit 1e10 of Kd1"),
    Limit(("heterogeneous",), "Kd2", False, 1e10, "the upper limit 1e10 of Kd2"),
    Limit(("biexponential",), "FirstPercent", False, 0.0, "the lower limit 0 of FirstPercent"),
    Limit(("biexponential",), "FirstPercent", False, 100.0,
          "the upper limit 100 of FirstPercent"),
)


@dataclass(frozen=True)
class Reset:
    """Values the library assigns together when a fit breaks down (a
    non-positive association rate constant or capacity)."""

    models: tuple[str, ...]
    values: tuple[tuple[str, float], ...]
    description: str


RESETS: tuple[Reset, ...] = (
    Reset(ASSOCIATING, (("Ka", 10000.0), ("Kd", 0.0001)),
          "the reset values Ka = 10000, Kd = 0.0001 (set when Ka or Rmax turns non-positive)"),
    Reset(("heterogeneous",), (("Ka1", 10000.0), ("Kd1", 0.0001)),
          "the reset values Ka1 = 10000, Kd1 = 0.0001 (set when a Ka or Rmax turns non-positive)"),
    Reset(("heterogeneous",), (("Ka2", 10000.0), ("Kd2", 0.0001)),
          "the reset values Ka2 = 10000, Kd2 = 0.0001 (set when a Ka or Rmax turns non-positive)"),
)


def limit_value(limit: Limit, record) -> Optional[float]:
    if isinstance(limit.value, str):
        return float(getattr(record, limit.value))
    return float(limit.value)
