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

# A number, also written with a power of ten ("2.5x10^-8 M", "1×10-9 M"),
# before its unit. The exponent of a power written out is never read as the
# number itself: "10^-8 M" holds no concentration this pattern takes.
_NUMBER_UNIT = re.compile(
    r"(?<![\w.^])(?<!\^[-+])(?P<number>[-+]?\d+(?:[.,]\d+)?(?:[eE][-+]?\d+)?)"
    r"(?:\s*[x×*·]\s*10\s*\^?\s*(?P<power>[-+−]?\d+))?"
    r"\s*(?P<unit>" + UNIT_PATTERN + r")(?![\w/])")


def _number(m: re.Match) -> float:
    value = float(m.group("number").replace(",", "."))
    power = m.group("power")
    return value if power is None else value * 10.0 ** int(power.replace("−", "-"))


def _lookup(unit: str) -> tuple[float, str]:
    key = _canonical(unit)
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


def concentrations_in(text: str) -> tuple[Optional[tuple[float, str]], list[str]]:
    """`find_concentration(text)` and `concentration_tokens(text)` from
    one search of the text."""
    matches = list(_NUMBER_UNIT.finditer(text))
    seen: dict[tuple[float, str], str] = {}
    for m in matches:
        seen.setdefault((_number(m), _canonical(m.group("unit"))), m.group(0))
    last = (_number(matches[-1]), matches[-1].group("unit")) if matches else None
    return last, list(seen.values())


def concentration_tokens(text: str) -> list[str]:
    """Every "number unit" in a header text, as written, distinct ones only:
    ["25 nM", "150 mM"] in "25 nM in 150 mM NaCl"."""
    seen: dict[tuple[float, str], str] = {}
    for m in _NUMBER_UNIT.finditer(text):
        key = (_number(m), _canonical(m.group("unit")))
        seen.setdefault(key, m.group(0))
    return list(seen.values())


def _canonical(unit: str) -> str:
    return unit.strip().replace("µ", "u").replace("μ", "u").lower()


def find_concentration(text: str) -> Optional[tuple[float, str]]:
    """The last "number unit" in a header text, e.g. ("25", "µg") in
    "Cycle: 19  Analyte-A  25 µg", as (value, unit); None if there is none.
    (`concentration_tokens` tells whether there is more than one.)"""
    matches = list(_NUMBER_UNIT.finditer(text))
    if not matches:
        return None
    m = matches[-1]
    return _number(m), m.group("unit")


# A header that ends in a number and a short word, as "10 nK" or "5 uMol":
# most likely a concentration in a unit this module does not know.
_NUMBER_WORD_AT_END = re.compile(r"(?<![\w.])\d+(?:[.,]\d+)?(?:[eE][-+]?\d+)?\s*([A-Za-zµμ/]{1,6})\s*$")


def unknown_unit_at_end(text: str) -> Optional[str]:
    """The word after a number at the end of a header when it is not a known
    concentration unit ("nK" in "10 nK"), for a message; None otherwise."""
    m = _NUMBER_WORD_AT_END.search(text)
    if m is None or _canonical(m.group(1)) in _UNITS:
        return None
    return m.group(1)


def unit_in_header(header: str) -> Optional[str]:
    """The unit a column header names: "concentration (nM)", "conc [uM]",
    "conc_nM", "Concentration/nM"."""
    m = re.search(r"[(\[]\s*(" + UNIT_PATTERN + r")\s*[)\]]|[_/ ](" + UNIT_PATTERN + r")\s*$",
                  header.strip())
    if m:
        return m.group(1) or m.group(2)
    # A bracketed word that is no known unit is named, not taken for "no unit".
    other = re.search(r"[(\[]\s*([^()\[\]\s]+)\s*[)\]]\s*$", header.strip())
    if other:
        check_unit(other.group(1))
    return None


# Time units a header or --time-unit may name, in seconds.
TIME_UNITS = {"s": 1.0, "ms": 1e-3, "min": 60.0, "h": 3600.0}
_TIME_SPELLINGS = {
    "s": "s", "sec": "s", "secs": "s", "second": "s", "seconds": "s",
    "ms": "ms", "msec": "ms", "millisecond": "ms", "milliseconds": "ms",
    "min": "min", "mins": "min", "minute": "min", "minutes": "min",
    "h": "h", "hr": "h", "hrs": "h", "hour": "h", "hours": "h",
}


def check_time_unit(unit: str) -> str:
    """The canonical name of a time unit; InputError for an unknown one."""
    key = unit.strip().lower()
    if key not in _TIME_SPELLINGS:
        raise InputError(f"unknown time unit '{unit}' (known: {', '.join(TIME_UNITS)})")
    return _TIME_SPELLINGS[key]


def time_unit_in_header(header: str) -> Optional[str]:
    """The time unit a time column's header names: "Time (min)", "t [ms]",
    "time_s", "Time/s", "Time in minutes"; None where it names none. A
    bracketed word that is no time unit is refused rather than ignored."""
    h = header.strip()
    m = re.search(r"[(\[]\s*([A-Za-z]+)\s*[)\]]", h)
    if m:
        return check_time_unit(m.group(1))
    m = re.search(r"(?:[_/]|\bin\s+)([A-Za-z]+)\s*$", h)
    if m and m.group(1).lower() in _TIME_SPELLINGS:
        return _TIME_SPELLINGS[m.group(1).lower()]
    return None
