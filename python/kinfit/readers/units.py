"""Concentration units and their conversion to molar.

Molar units convert by their prefix. Mass concentrations convert through
g/L and the analyte's molecular weight in Da (g/mol): c[mol/L] = c[g/L] / MW.
A bare mass such as "25 µg" in an instrument's cycle header stands for
µg/mL, as those exports write it.
"""

from __future__ import annotations

import math
import re
from typing import Optional

from .errors import InputError

# unit (lower case, micro written as "u") -> (factor, kind); molar units give
# mol/L, mass units g/L.
_UNITS = {
    "m": (1.0, "molar"), "mm": (1e-3, "molar"), "um": (1e-6, "molar"),
    "nm": (1e-9, "molar"), "pm": (1e-12, "molar"), "fm": (1e-15, "molar"),
    "mol/l": (1.0, "molar"),
    "g/l": (1.0, "mass"), "mg/ml": (1.0, "mass"), "mg/l": (1e-3, "mass"),
    "ug/ml": (1e-3, "mass"), "ug/l": (1e-6, "mass"), "ng/ml": (1e-6, "mass"),
    "ng/ul": (1e-3, "mass"), "pg/ml": (1e-9, "mass"),
    "mg": (1.0, "mass"), "ug": (1e-3, "mass"), "ng": (1e-6, "mass"), "pg": (1e-9, "mass"),
}

# The spellings a header may use: "µM", "μM", "uM", "nM", "µg/mL", "µg", ...
UNIT_PATTERN = r"(?:[fpnuµμm]?M|mol/L|(?:[pnuµμm]?g)(?:/[uµμm]?[lL])?)"

_NUMBER_UNIT = re.compile(
    r"(?<![\w.])([-+]?\d+(?:[.,]\d+)?(?:[eE][-+]?\d+)?)\s*(" + UNIT_PATTERN + r")(?![\w/])")


def _lookup(unit: str) -> tuple[float, str]:
    key = unit.strip().replace("µ", "u").replace("μ", "u").lower()
    if key not in _UNITS:
        raise InputError(f"unknown concentration unit '{unit}' "
                         f"(known: {', '.join(known_units())})")
    return _UNITS[key]


def known_units() -> list[str]:
    return ["M", "mM", "uM", "nM", "pM", "fM", "g/L", "mg/mL", "mg/L", "ug/mL",
            "ug/L", "ng/mL", "ng/uL", "pg/mL"]


def is_mass_unit(unit: str) -> bool:
    return _lookup(unit)[1] == "mass"


def check_unit(unit: str) -> None:
    """Raises InputError for a unit this module does not know."""
    _lookup(unit)


def to_molar(value: float, unit: str, mw: Optional[float] = None) -> float:
    """`value` in `unit` as mol/L. Mass units need the molecular weight `mw`
    in Da (g/mol)."""
    factor, kind = _lookup(unit)
    if kind == "molar":
        return value * factor
    if mw is None:
        raise InputError(f"the concentration is a mass concentration ({unit}): "
                         "give the analyte's molecular weight with --mw DALTON")
    if not (mw > 0 and math.isfinite(mw)):
        raise InputError(f"the molecular weight must be a positive number of Da, not {mw}")
    return value * factor / mw


def find_concentration(text: str) -> Optional[tuple[float, str]]:
    """The last "number unit" in a header text, e.g. ("25", "µg") in
    "Cycle: 19  Analyte-A  25 µg", as (value, unit); None if there is none."""
    matches = list(_NUMBER_UNIT.finditer(text))
    if not matches:
        return None
    m = matches[-1]
    return float(m.group(1).replace(",", ".")), m.group(2)


def unit_in_header(header: str) -> Optional[str]:
    """The unit a column header names: "concentration (nM)", "conc [uM]",
    "conc_nM", "Concentration/nM"."""
    m = re.search(r"[(\[]\s*(" + UNIT_PATTERN + r")\s*[)\]]|[_/ ](" + UNIT_PATTERN + r")\s*$",
                  header.strip())
    if not m:
        return None
    return m.group(1) or m.group(2)
