"""Delimited text in long form and in wide form.

Long form: one row per point, with columns for the curve, the time, the
response and optionally the concentration (its unit in the header, e.g.
"concentration (nM)", or given with --unit).

Wide form: either a time column followed by one response column per curve
(all curves share the times), or one time/response column pair per curve.
A curve's concentration may stand in its header ("25 nM", "Analyte 0.5 uM").
"""

from __future__ import annotations

import re
from typing import Optional

import numpy as np

from .assemble import Column
from .errors import InputError
from .table import Table
from .units import concentration_tokens, find_concentration, time_unit_in_header, unit_in_header

_CURVE_NAMES = {"curve", "cycle", "name", "sample", "id", "sensorgram", "series"}
_TIME_NAMES = {"time", "t", "x", "seconds", "sec", "s"}
_RESPONSE_NAMES = {"response", "resp", "y", "signal", "ru", "value"}
_CONC_NAMES = {"concentration", "conc", "c"}


def _word(header: str) -> str:
    """The leading word of a header, lower case: "Time (s)" -> "time"."""
    m = re.match(r"\s*([A-Za-z]+)", header)
    return m.group(1).lower() if m else ""


def is_time_header(header: str) -> bool:
    h = header.strip().lower()
    return _word(header) in _TIME_NAMES or h.endswith("_x") or h.startswith("time")


def long_columns(table: Table) -> Optional[dict[str, int]]:
    """The column indices of a long-form header, or None if it is not one."""
    return long_columns_of(table.header)


def long_columns_of(header: list[str]) -> Optional[dict[str, int]]:
    found: dict[str, int] = {}
    for i, h in enumerate(header):
        w = _word(h)
        for role, names in (("curve", _CURVE_NAMES), ("time", _TIME_NAMES),
                            ("response", _RESPONSE_NAMES), ("concentration", _CONC_NAMES)):
            if w in names and role not in found:
                found[role] = i
                break
    if {"curve", "time", "response"} <= found.keys():
        return found
    return None


def long_text_columns(header: list[str]) -> list[int]:
    """The column of a long table's curve names, which stays text."""
    roles = long_columns_of(header)
    return [roles["curve"]] if roles else []


def read_long(table: Table, roles: dict[str, int], *,
              file_concentrations: bool = True) -> list[Column]:
    ci, ti, ri = roles["curve"], roles["time"], roles["response"]
    qi = roles.get("concentration") if file_concentrations else None
    unit = None
    if qi is not None:
        try:
            unit = unit_in_header(table.header[qi])
        except InputError as e:
            raise table.error(e.message, table.header_line, qi + 1) from None
    t, lines = table.column(ti)
    y, _ = table.column(ri)
    q = table.column(qi)[0] if qi is not None else None
    names = table.text[ci]
    codes = names.codes
    index = {name: code for code, name in enumerate(names.names)}
    if "" in index:
        unnamed = np.nonzero(codes == index[""])[0]
        empty = np.isnan(t[unnamed]) & np.isnan(y[unnamed])
        if q is not None:
            empty &= np.isnan(q[unnamed])
        if not empty.all():
            k = unnamed[np.nonzero(~empty)[0][0]]
            raise table.error("the curve name is missing", int(lines[k]), ci + 1)
    # The rows of each curve, in file order, the curves in order of appearance.
    order = np.argsort(codes, kind="stable")
    bounds = np.searchsorted(codes[order], np.arange(len(index) + 1))
    time_unit = _time_unit(table, ti)
    columns = []
    for key, code in index.items():
        if not key:
            continue
        idx = order[bounds[code]:bounds[code + 1]]
        conc = None
        if q is not None:
            cq = q[idx]
            seen = cq[~np.isnan(cq)]
            if seen.size:
                conc = float(seen[0])
                change = np.nonzero((cq != conc) & ~np.isnan(cq))[0]
                if change.size:
                    raise table.error(f"curve '{key}' changes its concentration from {conc:g} "
                                      f"to {cq[change[0]]:g}", int(lines[idx[change[0]]]),
                                      qi + 1)
        columns.append(Column(name=key, time=t[idx], response=y[idx], lines=lines[idx],
                              line=int(lines[idx[0]]), column=ci + 1, concentration=conc,
                              unit=unit if conc is not None else None,
                              concentration_column=None if qi is None else qi + 1,
                              time_column=ti + 1, response_column=ri + 1,
                              time_unit=time_unit))
    return columns


def _time_unit(table: Table, index: int) -> tuple[Optional[str], str]:
    """The time unit the header of column `index` names, and that header."""
    header = table.header[index] if index < len(table.header) else ""
    try:
        return time_unit_in_header(header), header
    except InputError as e:
        raise table.error(f"{e.message} in the time header '{header}': give --time-unit",
                          table.header_line, index + 1) from None


_BARE_NUMBER = re.compile(r"^\s*[-+]?\d+(?:[.,]\d+)?(?:[eE][-+]?\d+)?\s*$")


def _header_concentration(header: str) -> tuple[Optional[float], Optional[str], list[str]]:
    """The concentration a column header names: "25 nM", or a bare "25"
    whose unit then comes from --unit; and every concentration-like token of
    the header."""
    found = find_concentration(header)
    if found:
        return found[0], found[1], concentration_tokens(header)
    if _BARE_NUMBER.match(header):
        return float(header.replace(",", ".")), None, [header.strip()]
    return None, None, []


def read_wide(table: Table) -> list[Column]:
    header = table.header
    width = max(len(header), table.width)
    while width > 1 and not table.column_used(width - 1):
        width -= 1
    if not header:
        header = ["time"] + [f"curve {i}" for i in range(1, width)]
    header = header + [""] * (width - len(header))
    if width < 2:
        raise table.error("a wide table needs a time column and at least one response column",
                          table.header_line)
    time_columns = [i for i in range(width) if is_time_header(header[i])]
    pairs = len(time_columns) > 1 and time_columns == list(range(0, width, 2))
    columns = []
    if pairs:
        if width % 2:
            raise table.error("time/response columns come in pairs, but the last time "
                              "column has no response column", table.header_line, width)
        for i in range(0, width, 2):
            t, lines = table.column(i)
            y, _ = table.column(i + 1)
            name = header[i + 1] or f"curve {i // 2 + 1}"
            conc, unit, tokens = _header_concentration(header[i + 1])
            if conc is None:
                conc, unit, tokens = _header_concentration(header[i])
            columns.append(Column(name, t, y, lines, table.header_line, i + 2, conc, unit,
                                  tokens=tokens, time_column=i + 1, response_column=i + 2,
                                  time_unit=_time_unit(table, i)))
    else:
        first = header[0]
        if table.header and not is_time_header(first) and _header_concentration(first)[2]:
            raise table.error(f"the first column '{first}' names a concentration, but the "
                              "first column of a wide table holds the times: add the time "
                              "column", table.header_line, 1)
        t, lines = table.column(0)
        time_unit = _time_unit(table, 0)
        for i in range(1, width):
            y, _ = table.column(i)
            name = header[i] or f"curve {i}"
            conc, unit, tokens = _header_concentration(header[i])
            columns.append(Column(name, t, y, lines, table.header_line, i + 1, conc, unit,
                                  tokens=tokens, time_column=1, response_column=i + 1,
                                  time_unit=time_unit))
    return columns
