"""How parameters and concentrations are shown to people: units per
parameter name and concentrations with a metric prefix."""

from __future__ import annotations

import math

# Names that are no parameter of a model in the registry.
_OTHER_UNITS = {"ResidualError": "RU"}


def rate_constants() -> tuple[str, ...]:
    """The rate constants of all models: the global parameters whose unit
    is per time."""
    from . import _registry

    return tuple(name for name, unit in _registry.units().items()
                 if unit.endswith("s") or unit.endswith("s)"))


def unit_of(name: str, model: str | None = None) -> str:
    """The unit of a parameter or derived constant, as the registry gives
    it: that of `model` when given (a name may have another unit in another
    model, e.g. the two-state model's Ka2 per second), else that of the first
    model that names it."""
    from . import _registry

    if model is not None and model in _registry.names():
        spec = _registry.model(model)
        for p in spec.parameters:
            if p.name == name:
                return p.unit
        for d in spec.derived:
            if d.name == name:
                return d.unit
    units = _registry.units()
    return units.get(name, _OTHER_UNITS.get(name, ""))


def molar(value: float) -> str:
    """A molar concentration with a metric prefix: 2.5e-08 -> "25 nM"."""
    if value is None or not math.isfinite(value):
        return "?"
    if value == 0:
        return "0 M"
    for factor, prefix in ((1.0, ""), (1e-3, "m"), (1e-6, "µ"), (1e-9, "n"), (1e-12, "p"),
                           (1e-15, "f")):
        if abs(value) >= factor * 0.9999:
            return f"{value / factor:.4g} {prefix}M"
    return f"{value:.3g} M"
