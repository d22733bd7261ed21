"""Turns the columns a reader found into `Curve` objects: drops missing
points, checks the time order, and settles each curve's concentration (from
the file, else from the list the user gave) in mol/L."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np

from ..types import Curve
from .errors import InputError
from .table import Table
from .units import check_unit, to_molar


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


def assemble(table: Table, found: list[Column], *, conc: Optional[Sequence[float]] = None,
             unit: Optional[str] = None, mw: Optional[float] = None,
             require_concentration: bool = True) -> list[Curve]:
    if not found:
        raise table.error("no curves found", table.header_line)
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
    curves = []
    for k, col in enumerate(found):
        keep = ~(np.isnan(col.time) | np.isnan(col.response))
        time, response, lines = col.time[keep], col.response[keep], col.lines[keep]
        if time.size == 0:
            raise table.error(f"curve '{col.name}' has no data points", col.line, col.column)
        back = np.nonzero(np.diff(time) < 0)[0]
        if back.size:
            raise table.error(f"times of curve '{col.name}' decrease", int(lines[back[0] + 1]),
                              col.column)
        if conc is not None:
            value, value_unit = float(conc[k]), unit
            where = None
        elif col.concentration is not None:
            value, value_unit = col.concentration, col.unit or unit
            where = col.concentration_column or col.column
            if value_unit is None:
                raise table.error(f"the concentration of curve '{col.name}' has no unit: "
                                  "give --unit", col.line, where)
        else:
            value, value_unit, where = math.nan, None, col.column
        if value_unit is None:
            if require_concentration:
                raise table.error(f"no concentration for curve '{col.name}': the file holds "
                                  "none, give --conc and --unit", col.line, where)
            molar = math.nan
        else:
            try:
                molar = to_molar(value, value_unit, mw)
            except InputError as e:
                e.file, e.line, e.column = table.file, (col.line if where else None), where
                raise
        curves.append(Curve(time=time, response=response, concentration=molar, name=col.name))
    return curves
