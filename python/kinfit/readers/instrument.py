"""The instrument text export of sensorgrams: tab-separated column pairs
whose headers end in "_X" (time) and "_Y" (response), one pair per cycle,
e.g. "Cycle: 19  Analyte-A  25 µg_X" / "Cycle: 19  Analyte-A  25 µg_Y". The
cycle's analyte and concentration stand in the header text; shorter cycles
are padded with empty cells."""

from __future__ import annotations

import re

from .assemble import Column
from .table import Table
from .units import find_concentration


def is_instrument_header(header: list[str]) -> bool:
    return any(h.strip().upper().endswith(("_X", "_Y")) for h in header)


def _stem(header: str) -> str:
    return re.sub(r"\s+", " ", header.strip()[:-2]).strip()


def read_instrument(table: Table) -> list[Column]:
    header = table.header
    columns = []
    i = 0
    while i < len(header):
        h = header[i].strip()
        if not h:
            i += 1
            continue
        if not h.upper().endswith("_X"):
            raise table.error(f"expected a time column ending in _X, found '{h}'",
                              table.header_line, i + 1)
        if i + 1 >= len(header) or not header[i + 1].strip().upper().endswith("_Y"):
            raise table.error(f"the time column '{h}' has no response column ending in _Y "
                              "beside it", table.header_line, i + 2)
        name = _stem(h)
        t, lines = table.column(i)
        y, _ = table.column(i + 1)
        found = find_concentration(name)
        conc, unit = found if found else (None, None)
        columns.append(Column(name, t, y, lines, table.header_line, i + 1, conc, unit))
        i += 2
    return columns
