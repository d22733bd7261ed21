"""The instrument text export of sensorgrams: tab-separated column pairs
whose headers end in "_X" (time) and "_Y" (response), one pair per cycle,
e.g. "Cycle: 19  Analyte-A  25 µg_X" / "Cycle: 19  Analyte-A  25 µg_Y". The
cycle's analyte and concentration stand in the header text; shorter cycles
are padded with empty cells."""

from __future__ import annotations

import re

from .assemble import Column
from .table import Table
from .units import concentrations_in


def is_instrument_header(header: list[str]) -> bool:
    return any(h.strip().upper().endswith(("_X", "_Y")) for h in header)


def _stem(header: str) -> str:
    return re.sub(r"\s+", " ", header.strip()[:-2]).strip()


def read_instrument(table: Table) -> list[Column]:
    """One curve per _X column, paired with the _Y column of the same stem:
    the one beside it in every export seen, but a pair whose names differ
    (a column moved or deleted by hand) is refused, never paired by place."""
    header = table.header
    times: list[int] = []
    responses: dict[str, list[int]] = {}
    for i, h in enumerate(header):
        h = h.strip()
        if not h:
            continue
        if h.upper().endswith("_X"):
            times.append(i)
        elif h.upper().endswith("_Y"):
            responses.setdefault(_stem(h), []).append(i)
        else:
            raise table.error(f"expected a column ending in _X or _Y, found '{h}'",
                              table.header_line, i + 1)
    columns = []
    for i in times:
        h = header[i].strip()
        name = _stem(h)
        same = responses.get(name)
        if not same:
            beside = header[i + 1].strip() if i + 1 < len(header) else ""
            if beside.upper().endswith("_Y"):
                raise table.error(f"the time column '{h}' and the response column "
                                  f"'{beside}' beside it name different cycles",
                                  table.header_line, i + 2)
            raise table.error(f"the time column '{h}' has no response column '{name}_Y'",
                              table.header_line, i + 2)
        j = same.pop(0)
        t, lines = table.column(i)
        y, _ = table.column(j)
        found, tokens = concentrations_in(name)
        conc, unit = found if found else (None, None)
        columns.append(Column(name, t, y, lines, table.header_line, i + 1, conc, unit,
                              tokens=tokens, time_column=i + 1,
                              response_column=j + 1, time_unit=(None, "")))
    left = sorted(j for js in responses.values() for j in js)
    if left:
        raise table.error(f"the response column '{header[left[0]].strip()}' has no time "
                          "column of the same name ending in _X", table.header_line, left[0] + 1)
    return columns
