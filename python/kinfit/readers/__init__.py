"""Readers of exported sensorgrams. `read(path)` recognises the format and
returns one `Curve` per sensorgram with times and responses as in the file
and the concentration in mol/L.

Formats: the instrument text export (tab-separated `_X`/`_Y` column pairs
per cycle), delimited long form (curve, time, response[, concentration]) and
wide form (a time column and a column per curve, or time/response column
pairs). Encodings UTF-8, Windows-1252, UTF-16 with a byte-order mark; tab,
semicolon, comma or space separators; decimal points or commas.
"""

from __future__ import annotations

from pathlib import Path
from typing import Optional, Sequence

from ..types import Curve
from .assemble import assemble
from .delimited import long_columns, read_long, read_wide
from .errors import InputError
from .instrument import is_instrument_header, read_instrument
from .native import detect_native, read_native
from .selection import NATIVE_FORMATS, default_curves
from .table import read_table
from .units import find_concentration, known_units, to_molar

FORMATS = ("auto", "instrument", "long", "wide") + NATIVE_FORMATS

__all__ = ["FORMATS", "InputError", "read", "detect_format", "to_molar", "known_units",
           "find_concentration"]


def detect_format(path: str | Path) -> str:
    native = detect_native(path)
    if native is not None:
        return native
    table = read_table(path)
    return _detect(table)


def _detect(table) -> str:
    if is_instrument_header(table.header):
        return "instrument"
    if long_columns(table) is not None:
        return "long"
    return "wide"


def read(path: str | Path, *, format: str = "auto", conc: Optional[Sequence[float]] = None,
         unit: Optional[str] = None, mw: Optional[float] = None,
         require_concentration: bool = True, all_curves: bool = False) -> list[Curve]:
    """The curves of one file.

    `conc` (in `unit`) overrides the concentrations of the file, one per
    curve in file order; `unit` also applies to a concentration column
    without a unit in its header; `mw` (Da) converts mass concentrations.
    Raises `InputError` naming file, line and column for bad input.
    Instrument files (and folders) give the curves the file marks for
    fitting; `all_curves` gives every curve they hold.
    """
    if format not in FORMATS:
        raise InputError(f"unknown format '{format}' (known: {', '.join(FORMATS)})",
                         file=str(path))
    native = detect_native(path) if format == "auto" else (
        format if format in NATIVE_FORMATS else None)
    if native is not None:
        found = read_native(path, native, mw=mw)
        if all_curves:
            return found
        return default_curves(found, path, conc=conc, unit=unit, mw=mw,
                              require_concentration=require_concentration)
    table = read_table(path)
    kind = _detect(table) if format == "auto" else format
    if kind == "instrument":
        found = read_instrument(table)
    elif kind == "long":
        roles = long_columns(table)
        if roles is None:
            raise table.error("a long table needs curve, time and response columns",
                              table.header_line)
        found = read_long(table, roles)
    else:
        found = read_wide(table)
    return assemble(table, found, conc=conc, unit=unit, mw=mw,
                    require_concentration=require_concentration)
