"""Readers of exported sensorgrams. `read(path)` recognises the format and
returns one `Curve` per sensorgram with times in seconds (converted from
the unit the time header or `time_unit` names), responses as in the file
and the concentration in mol/L. `read_file` returns the same with what was
found on the way: the time unit and its source, and warnings (also issued
as `InputWarning` by `read`).

Formats: the instrument text export (tab-separated `_X`/`_Y` column pairs
per cycle), delimited long form (curve, time, response[, concentration]) and
wide form (a time column and a column per curve, or time/response column
pairs). Encodings UTF-8, Windows-1252, UTF-16 with a byte-order mark; tab,
semicolon, comma or space separators; decimal points or commas.
"""

from __future__ import annotations

import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional, Sequence

from ..types import Curve
from .assemble import TimeBase, assemble, time_base
from .delimited import long_columns, long_columns_of, long_text_columns, read_long, read_wide
from .errors import InputError, InputWarning
from .instrument import is_instrument_header, read_instrument
from .native import detect_native, read_native
from .selection import NATIVE_FORMATS, default_curves
from .table import read_table
from .units import find_concentration, known_units, to_molar

FORMATS = ("auto", "instrument", "long", "wide") + NATIVE_FORMATS

__all__ = ["FORMATS", "InputError", "InputWarning", "Reading", "read", "read_file",
           "detect_format", "to_molar", "known_units", "find_concentration"]


@dataclass
class Reading:
    """The curves of one file and what the reader found on the way."""

    curves: list[Curve]
    format: str
    time: TimeBase
    warnings: list[str] = field(default_factory=list)


def detect_format(path: str | Path) -> str:
    native = detect_native(path)
    if native is not None:
        return native
    return _detect(read_table(path, header_only=True).header)


def _detect(header: list[str]) -> str:
    if is_instrument_header(header):
        return "instrument"
    if long_columns_of(header) is not None:
        return "long"
    return "wide"


def read(path: str | Path, *, format: str = "auto", conc: Optional[Sequence[float]] = None,
         unit: Optional[str] = None, mw: Optional[float] = None,
         require_concentration: bool = True, file_concentrations: bool = True,
         time_unit: Optional[str] = None, all_curves: bool = False) -> list[Curve]:
    """The curves of one file.

    `conc` (in `unit`) overrides the concentrations of the file, one per
    curve in file order; `unit` also applies to a concentration column
    without a unit in its header; `mw` (Da) converts mass concentrations.
    With `file_concentrations` False the concentrations the file states are
    not read at all (NaN), for a caller that gives them itself. `time_unit`
    (s, min, ms, h) is the unit of the file's times where the header names
    none or names it wrongly. Raises `InputError` naming file, line and
    column for bad input; warns (`InputWarning`) of what it read with doubt.
    The arrays may be read-only views of the file's numbers (a large file is
    not held twice): copy them (`np.array`) before changing them in place.
    Instrument files (and folders) give the curves the file marks for
    fitting; `all_curves` gives every curve they hold.
    """
    found = read_file(path, format=format, conc=conc, unit=unit, mw=mw,
                      require_concentration=require_concentration,
                      file_concentrations=file_concentrations, time_unit=time_unit,
                      all_curves=all_curves)
    for w in found.warnings:
        warnings.warn(InputWarning(f"{path}: {w}"), stacklevel=2)
    return found.curves


def read_file(path: str | Path, *, format: str = "auto", conc: Optional[Sequence[float]] = None,
              unit: Optional[str] = None, mw: Optional[float] = None,
              require_concentration: bool = True, file_concentrations: bool = True,
              time_unit: Optional[str] = None, all_curves: bool = False,
              text_file: bool = False) -> Reading:
    """`read` with what was found on the way (see `Reading`). `text_file`
    says that the caller has already found `path` to be no instrument file
    (detect_native gave None), so that it is not looked at twice."""
    if format not in FORMATS:
        raise InputError(f"unknown format '{format}' (known: {', '.join(FORMATS)})",
                         file=str(path))
    native = None if text_file and format not in NATIVE_FORMATS else (
        detect_native(path) if format == "auto" else (
            format if format in NATIVE_FORMATS else None))
    if native is not None:
        if time_unit is not None:
            # The file records its own time base; a unit given for it would
            # otherwise be dropped without a word.
            raise InputError(f"a time unit ({time_unit}) was given, but this {native} file "
                             "records its times in seconds itself: leave the unit out",
                             file=str(path))
        found = read_native(path, native, mw=mw)
        if not all_curves:
            found = default_curves(found, path, conc=conc, unit=unit, mw=mw,
                                   require_concentration=require_concentration)
        return Reading(found, native, TimeBase("s", "the file"))

    def text_columns(header: list[str]) -> list[int]:
        kind = _detect(header) if format == "auto" else format
        return long_text_columns(header) if kind == "long" else []

    table = read_table(path, text_columns)
    kind = _detect(table.header) if format == "auto" else format
    if kind == "instrument":
        found = read_instrument(table)
    elif kind == "long":
        roles = long_columns(table)
        if roles is None:
            raise table.error("a long table needs curve, time and response columns",
                              table.header_line)
        found = read_long(table, roles, file_concentrations=file_concentrations)
    else:
        found = read_wide(table)
    try:
        base = time_base(table, found, time_unit)
        curves = assemble(table, found, conc=conc, unit=unit, mw=mw,
                          require_concentration=require_concentration,
                          file_concentrations=file_concentrations, base=base)
    except InputError as e:
        raise e.located(str(path)) from None
    return Reading(curves, kind, base, list(table.notes))
