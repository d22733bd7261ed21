"""Turns the columns a reader found into `Curve` objects: drops missing
points, checks the time order, and settles each curve's concentration (from
the file, else from the list the user gave) in mol/L."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Optional, Sequence

import numpy as np

from ..types import Curve
from .errors import InputError
from .table import Table
from .units import (TIME_UNITS, check_time_unit, check_unit, known_units, to_molar,
                    unknown_unit_at_end)


@dataclass
class Column:
    """One curve as a reader found it. `line`/`column` (1-based) locate its
    header cell; `concentration` is in `unit`, None where the file has none."""

    name: str
    time: np.ndarray
    response: np.ndarray
    lines: np.ndarray
    line: int
    column: int
    concentration: Optional[float] = None
    unit: Optional[str] = None
    concentration_column: Optional[int] = None
    tokens: list[str] = field(default_factory=list)
    """Every concentration-like token of the header: more than one is refused."""
    time_column: Optional[int] = None
    response_column: Optional[int] = None
    """The 1-based columns of the times and responses, for messages."""
    time_unit: tuple[Optional[str], str] = (None, "")
    """The time unit the time column's header names (None: none) and that header."""


@dataclass
class TimeBase:
    """The unit of a file's times, where it was found, and the factor to
    seconds."""

    unit: str = "s"
    source: str = "default"     # "header 'Time (min)'", "--time-unit", "default"

    @property
    def factor(self) -> float:
        return TIME_UNITS[self.unit]


def time_base(table: Table, found: list[Column], time_unit: Optional[str]) -> TimeBase:
    """The time unit: --time-unit where given, else the one the time
    headers name (all the same), else seconds. An option that overrides a
    header naming another unit says so."""
    named = {(c.time_unit[0], c.time_unit[1]) for c in found if c.time_unit[0] is not None}
    if time_unit is not None:
        unit = check_time_unit(time_unit)
        other = sorted(h for u, h in named if u != unit)
        return TimeBase(unit, "--time-unit" + (f", over the header '{other[0]}'" if other else ""))
    units = {u for u, _ in named}
    if len(units) > 1:
        headers = ", ".join(f"'{h}'" for _, h in sorted(named))
        raise table.error(f"the time columns name different units ({headers}): "
                          "give --time-unit", table.header_line)
    if units:
        unit, header = sorted(named)[0]
        return TimeBase(unit, f"header '{header}'")
    return TimeBase()


def assemble(table: Table, found: list[Column], *, conc: Optional[Sequence[float]] = None,
             unit: Optional[str] = None, mw: Optional[float] = None,
             require_concentration: bool = True, file_concentrations: bool = True,
             base: Optional[TimeBase] = None) -> list[Curve]:
    """Curves of the columns: times in seconds (by `base`), concentrations
    in mol/L. With `file_concentrations` False the file's concentrations
    and their units are not looked at (the caller gives them all)."""
    if not found:
        raise table.error("no curves found", table.header_line)
    base = base or TimeBase()
    if unit is not None:
        try:
            check_unit(unit)
        except InputError as e:
            raise e.located(table.file) from None
    if conc is not None:
        if len(conc) != len(found):
            raise table.error(f"--conc gives {len(conc)} concentrations but the file "
                              f"holds {len(found)} curves")
        if unit is None:
            raise table.error("--conc needs --unit (nM, uM, ug/mL, ...)")
        file_concentrations = False
    curves = []
    for k, col in enumerate(found):
        # The smallest value is NaN where any is (NaN is carried through a
        # minimum): the common case, no missing point, is told by two of them.
        if _has_nan(col.time) or _has_nan(col.response):
            keep = ~(np.isnan(col.time) | np.isnan(col.response))
        else:
            keep = None
        if keep is None or keep.all():  # views of the table: a large file is not held twice
            time, response, lines = col.time, col.response, col.lines
        else:
            time, response, lines = col.time[keep], col.response[keep], col.lines[keep]
        if time.size == 0:
            raise table.error(f"curve {k + 1} ('{col.name}') has no data points", col.line,
                              col.column)
        back = np.nonzero(np.diff(time) <= 0)[0]
        if back.size:
            a, b = time[back[0]], time[back[0] + 1]
            how = "repeat" if a == b else "decrease"
            raise table.error(f"times of curve {k + 1} ('{col.name}') {how}: {a:g} then {b:g}",
                              int(lines[back[0] + 1]), col.time_column or col.column)
        if base.factor != 1.0:
            time = time * base.factor
        if conc is not None:
            molar = to_molar(float(conc[k]), unit, mw)
        elif not file_concentrations:
            molar = math.nan
        else:
            molar = _file_concentration(table, col, k, unit, mw, require_concentration)
        curves.append(Curve(time=time, response=response, concentration=molar, name=col.name))
    return curves


def _has_nan(values: np.ndarray) -> bool:
    return values.size > 0 and bool(np.isnan(np.minimum.reduce(values)))


def _file_concentration(table: Table, col: Column, k: int, unit: Optional[str],
                        mw: Optional[float], required: bool) -> float:
    if len(col.tokens) > 1:
        raise table.error(f"the header '{col.name}' holds more than one concentration "
                          f"({', '.join(col.tokens)}): give the concentrations with --conc "
                          "and --unit", col.line, col.column)
    if col.concentration is not None:
        value, value_unit = col.concentration, col.unit or unit
        where = col.concentration_column or col.column
        if value_unit is None:
            raise table.error(f"the concentration of curve {k + 1} ('{col.name}') has no "
                              "unit: give --unit", col.line, where)
    else:
        value, value_unit, where = math.nan, None, col.column
    if value_unit is None:
        if required:
            unknown = unknown_unit_at_end(col.name)
            if unknown is not None:
                raise table.error(f"no concentration for curve {k + 1} ('{col.name}'): "
                                  f"'{unknown}' is not a concentration unit kinfit knows "
                                  f"(known: {', '.join(known_units())}); give --conc and "
                                  "--unit", col.line, where)
            raise table.error(f"no concentration for curve {k + 1} ('{col.name}'): the file "
                              "holds none, give --conc and --unit", col.line, where)
        return math.nan
    try:
        return to_molar(value, value_unit, mw)
    except InputError as e:
        e.file, e.line, e.column = table.file, (col.line if where else None), where
        raise
