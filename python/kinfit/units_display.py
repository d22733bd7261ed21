"""How parameters and concentrations are shown to people: units per
parameter name and concentrations with a metric prefix."""

from __future__ import annotations

import math

UNITS = {
    "Ka": "1/(M·s)", "Ka1": "1/(M·s)", "Ka2": "1/(M·s)",
    "Kd": "1/s", "Kd1": "1/s", "Kd2": "1/s", "K1": "1/s", "K2": "1/s",
    "KD": "M", "KD1": "M", "KD2": "M",
    "Rmax": "RU", "Bulk": "RU", "Shift": "s", "Kt": "RU/(M·s)",
    "PlateauResponse": "RU", "StartResponse": "RU", "ResidualError": "RU",
    "FirstPercent": "%", "Fraction": "",
}

RATE_CONSTANTS = ("Ka", "Kd", "Kt", "K1", "K2", "Ka1", "Kd1", "Ka2", "Kd2")


def unit_of(name: str) -> str:
    return UNITS.get(name, "")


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
