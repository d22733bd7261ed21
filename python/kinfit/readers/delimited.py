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
from .table import Table
from .units import find_concentration, unit_in_header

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
    found: dict[str, int] = {}
    for i, h in enumerate(table.header):
        w = _word(h)
        for role, names in (("curve", _CURVE_NAMES), ("time", _TIME_NAMES),
                            ("response", _RESPONSE_NAMES), ("concentration", _CONC_NAMES)):
            if w in names and role not in found:
                found[role] = i
                break
    if {"curve", "time", "response"} <= found.keys():
        return found
    return None


def read_long(table: Table, roles: dict[str, int]) -> list[Column]:
    ci, ti, ri = roles["curve"], roles["time"], roles["response"]
    qi = roles.get("concentration")
    unit = unit_in_header(table.header[qi]) if qi is not None else None
    groups: dict[str, dict] = {}
    for line, cells in table.rows:
        key = cells[ci].strip() if ci < len(cells) else ""
        if not key:
            if all(not c.strip() for c in cells):
                continue
            raise table.error("the curve name is missing", line, ci + 1)
        g = groups.setdefault(key, {"t": [], "y": [], "lines": [], "line": line, "conc": None})
        g["t"].append(table.number(cells[ti], line, ti + 1) if ti < len(cells) else np.nan)
        g["y"].append(table.number(cells[ri], line, ri + 1) if ri < len(cells) else np.nan)
        g["lines"].append(line)
        if qi is not None and qi < len(cells):
            c = table.number(cells[qi], line, qi + 1)
            if not np.isnan(c):
                if g["conc"] is None:
                    g["conc"] = c
                elif c != g["conc"]:
                    raise table.error(f"curve '{key}' changes its concentration "
                                      f"from {g['conc']:g} to {c:g}", line, qi + 1)
    return [Column(name=key, time=np.array(g["t"]), response=np.array(g["y"]),
                   lines=np.array(g["lines"]), line=g["line"], column=ci + 1,
                   concentration=g["conc"], unit=unit if g["conc"] is not None else None,
                   concentration_column=None if qi is None else qi + 1)
            for key, g in groups.items()]


_BARE_NUMBER = re.compile(r"^\s*[-+]?\d+(?:[.,]\d+)?(?:[eE][-+]?\d+)?\s*$")


def _header_concentration(header: str) -> tuple[Optional[float], Optional[str]]:
    """The concentration a column header names: "25 nM", or a bare "25"
    whose unit then comes from --unit."""
    found = find_concentration(header)
    if found:
        return found[0], found[1]
    if _BARE_NUMBER.match(header):
        return float(header.replace(",", ".")), None
    return None, None


def read_wide(table: Table) -> list[Column]:
    header = table.header
    width = max([len(header)] + [len(c) for _, c in table.rows])
    while width > 1 and not _column_used(table, width - 1):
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
            conc, unit = _header_concentration(header[i + 1])
            if conc is None:
                conc, unit = _header_concentration(header[i])
            columns.append(Column(name, t, y, lines, table.header_line, i + 2, conc, unit))
    else:
        t, lines = table.column(0)
        for i in range(1, width):
            y, _ = table.column(i)
            name = header[i] or f"curve {i}"
            conc, unit = _header_concentration(header[i])
            columns.append(Column(name, t, y, lines, table.header_line, i + 1, conc, unit))
    return columns


def _column_used(table: Table, index: int) -> bool:
    if index < len(table.header) and table.header[index]:
        return True
    return any(index < len(c) and c[index].strip() for _, c in table.rows)
