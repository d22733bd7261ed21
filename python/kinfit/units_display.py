"""How parameters and concentrations are shown to people: units per
parameter name and concentrations with a metric prefix."""

from __future__ import annotations

import math

import numpy as np

# Names that are no parameter of a model in the registry.
_OTHER_UNITS = {"ResidualError": "RU"}


def rate_constants() -> tuple[str, ...]:
    """The rate constants of all models: the global parameters whose unit
    is per time."""
    from . import _registry

    return tuple(name for name, unit in _registry.units().items()
                 if unit.endswith("s") or unit.endswith("s)"))


def rate_histories(history: dict) -> list[tuple[str, np.ndarray]]:
    """(name, values) of each rate constant a fit's iteration history holds
    as one non-empty series, in the registry's order."""
    import numpy as np

    series = []
    for name in rate_constants():
        values = history.get(name)
        if values is None:
            continue
        values = np.asarray(values, dtype=float)
        if values.ndim == 1 and values.size:
            series.append((name, values))
    return series


def unit_of(name: str, model: str = "") -> str:
    """The unit of a parameter or derived constant, as the registry gives
    it: that of `model` when it names one (a name such as Ka2 has different
    units in different models), else the first model's that has the name."""
    from . import _registry

    described = _registry.models().get(model)
    if described is not None:
        for p in described.parameters:
            if p.name == name:
                return p.unit
        for d in described.derived:
            if d.name == name:
                return d.unit
    units = _registry.units()
    return units.get(name, _OTHER_UNITS.get(name, ""))


def response_unit(result) -> str:
    """The unit of a fit's responses: the one all its curves name (nm of a
    BLI export, say), else RU."""
    units = {getattr(c, "unit", "") for c in result.curves}
    return next(iter(units)) if len(units) == 1 and "" not in units else "RU"


def unit_in(name: str, result) -> str:
    """unit_of for a parameter of `result`, in the unit of its responses:
    a capacity of nm data is in nm, not RU."""
    unit = unit_of(name, result.model)
    return unit.replace("RU", response_unit(result))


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
