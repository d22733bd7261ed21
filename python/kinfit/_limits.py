"""The library's range limits (described by the registry) and reset values. A free
parameter that ends exactly on one of them has been put there by the
library's range rules, not by the data: the fit has probably not converged
to a meaningful optimum. Values are compared in the library's units (after
response scaling), exactly, since the rules assign these values."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Optional

from . import _registry

ASSOCIATING = ("standard", "masstransport")


_by_catalogue: dict[int, tuple] = {}


def limits():
    """The range limits of every model's parameters, from the registry;
    worked out once per catalogue of models (once per loaded library), as
    every fit asks for them."""
    catalogue = _registry.models()
    key = id(catalogue)
    if key not in _by_catalogue:
        _by_catalogue[key] = _registry.limits()
    return _by_catalogue[key]


_by_model: dict[tuple[int, str], dict] = {}


def limits_of(model: str) -> dict[tuple[str, bool], tuple]:
    """The range limits of one model by (parameter, per curve), in the
    order of limits()."""
    key = (id(_registry.models()), model)
    if key not in _by_model:
        table: dict[tuple[str, bool], list] = {}
        for limit in limits():
            if limit.model == model:
                table.setdefault((limit.parameter, limit.per_curve), []).append(limit)
        _by_model[key] = {k: tuple(v) for k, v in table.items()}
    return _by_model[key]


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


def limit_value(limit: "_registry.Limit", record) -> Optional[float]:
    if isinstance(limit.value, str):
        return float(getattr(record, limit.value))
    return float(limit.value)
