"""The per-sensor text export of a BLI instrument: a folder (or a zip of a
folder) with one `<well>Results.txt`-style file per sensor.

Each file starts with a few `key<TAB>value` lines — the concentration in M,
the step's start and stop (s), the instrument's own fitted values — and then
a table with the columns `Time1`, `Data1`, `Fit1` (further numbered column
groups, when present, continue the curve). The concentration key is the one
naming a concentration; start and stop give the curve's marks. The
instrument's fitted values are kept in the curve's `info` under
`instrument_fit`, never used.
"""

from __future__ import annotations

import math
import re
import zipfile
from pathlib import Path
from typing import Optional

import numpy as np

from ..types import Curve
from .native import ZIP_ERRORS, curve, format_error, zip_member

_RESULTS = re.compile(r"^(.*?)[ _-]?results?\.txt$", re.IGNORECASE)
_HEADER = re.compile(r"^\s*time\s*1\b", re.IGNORECASE)


def _is_results_name(name: str) -> bool:
    return bool(_RESULTS.match(Path(name).name)) and not Path(name).name.startswith(".")


def is_sensor_folder(folder: Path) -> bool:
    return any(p.is_file() and _is_results_name(p.name) for p in folder.iterdir())


def zip_holds_sensor_files(names: list[str]) -> bool:
    return any(_is_results_name(n) for n in names if not n.endswith("/"))


def is_sensor_text(head: bytes) -> bool:
    if b"data1" not in head.lower().replace(b" ", b""):
        return False        # the test below needs it on one line (most text files)
    text = head.decode("utf-8-sig", errors="replace")
    return any(_HEADER.match(line) and "data1" in line.lower().replace(" ", "")
               for line in text.splitlines()[:60])


def _float(text: str) -> Optional[float]:
    try:
        return float(text.strip().replace(",", ".") if "." not in text else text.strip())
    except ValueError:
        return None


def parse_sensor_text(text: str, source: str, sensor: str, mw: Optional[float]) -> Curve:
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    header_at = next((i for i, line in enumerate(lines) if _HEADER.match(line)), None)
    if header_at is None:
        raise format_error(source, None, "no table with a Time1 column")
    values: dict[str, str] = {}
    for line in lines[:header_at]:
        key, sep, value = line.partition("\t")
        if sep and key.strip():
            values[key.strip()] = value.strip()
    header = [h.strip() for h in lines[header_at].split("\t")]
    groups: list[tuple[int, int]] = []
    for j, h in enumerate(header):
        m = re.fullmatch(r"time\s*(\d+)", h, re.IGNORECASE)
        if m:
            k = m.group(1)
            data = next((i for i, g in enumerate(header)
                         if re.fullmatch(rf"data\s*{k}", g, re.IGNORECASE)), None)
            if data is None:
                raise format_error(source, f"line {header_at + 1}",
                                   f"the column Time{k} has no Data{k} column")
            groups.append((j, data))
    t_parts, y_parts = [], []
    for j, d in groups:
        t, y = [], []
        for number, line in enumerate(lines[header_at + 1:], start=header_at + 2):
            cells = line.split("\t")
            a = cells[j].strip() if j < len(cells) else ""
            b = cells[d].strip() if d < len(cells) else ""
            if not a and not b:
                continue
            ta, yb = _float(a), _float(b)
            if ta is None or yb is None:
                raise format_error(source, f"line {number}, column {(j if ta is None else d) + 1}",
                                   f"'{a if ta is None else b}' is not a number")
            t.append(ta)
            y.append(yb)
        t_parts.append(t)
        y_parts.append(y)
    time = np.asarray([v for p in t_parts for v in p], dtype=np.float64)
    response = np.asarray([v for p in y_parts for v in p], dtype=np.float64)
    if time.size == 0:
        raise format_error(source, f"line {header_at + 1}", "the table holds no data")
    conc_key = next((k for k in values if "conc" in k.lower()), None)
    concentration = _float(values[conc_key]) if conc_key else None
    start_key = next((k for k in values if "start" in k.lower()), None)
    stop_key = next((k for k in values if re.search(r"stop|end", k, re.IGNORECASE)), None)
    start = _float(values[start_key]) if start_key else None
    stop = _float(values[stop_key]) if stop_key else None
    marks = (start, stop) if start is not None and stop is not None and stop > start else None
    fitted = {k: v for k, v in values.items() if k not in (conc_key, start_key, stop_key)}
    extra = {}
    if concentration is None or not math.isfinite(concentration):
        extra["concentration_missing"] = (f"{source}: no concentration line (key naming a "
                                          "concentration, in M): give --conc and --unit")
        concentration = math.nan
    return curve(time, response, name=sensor, unit="nm", concentration=concentration,
                 file=source, marks=marks, sensor=sensor,
                 role="blank" if concentration == 0 else "sample", instrument_fit=fitted,
                 **extra)


def _sensor_of(name: str) -> str:
    m = _RESULTS.match(Path(name).name)
    return (m.group(1) if m and m.group(1) else Path(name).stem).strip()


def read_sensor_text(path: str | Path, *, mw: Optional[float] = None) -> list[Curve]:
    path = Path(path)
    items: list[tuple[str, str, str]] = []   # (shown source, sensor, text)
    if path.is_dir():
        files = sorted(p for p in path.iterdir() if p.is_file() and _is_results_name(p.name))
        for f in files:
            items.append((str(f), _sensor_of(f.name), _decode(f.read_bytes())))
    elif zipfile.is_zipfile(path):
        try:
            z = zipfile.ZipFile(path)
        except ZIP_ERRORS as e:
            raise format_error(path, None, f"not a readable zip: {e}") from None
        with z:
            for name in sorted(n for n in z.namelist() if _is_results_name(n)
                               and not n.endswith("/")):
                items.append((f"{path}:{name}", _sensor_of(name),
                              _decode(zip_member(z, name, path))))
    else:
        items.append((str(path), _sensor_of(path.name), _decode(path.read_bytes())))
    curves = []
    for k, (source, sensor, text) in enumerate(items, start=1):
        c = parse_sensor_text(text, source, sensor, mw)
        c.info.update(cycle=1, order=float(k), run=str(path))
        curves.append(c)
    return curves


def _decode(data: bytes) -> str:
    if data.startswith((b"\xff\xfe", b"\xfe\xff")):
        return data.decode("utf-16")
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError:
        return data.decode("cp1252", errors="replace")
