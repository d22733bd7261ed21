"""The SPR compound result file (.blr): an OLE2 compound file.

Streams read: `FileTag` (`key=value`; `ConcUnit` is the unit of every
concentration in the file) and, per cycle, the storage `_Cycle N/` with its
`EventLog` (a count, then lines `F<ms>;<code>;<fields>`: code 33 starts an
injection, 34 ends it; the first pair is the sample injection, a later pair
a regeneration; the curve to fit ends at the first event after the sample
injection) and `_Window W/_Curve K/` storages holding `Labels` (title,
x name, x unit, y name, y unit), `\\x03Keywords` (`key=value`: flow cell,
cycle type, analyte, its concentration and molecular weight), an optional
`TimeCorrection` (a float64 time shift at its end) and the data:

* `Segment 1` (raw flow-cell curves): int32 1, int32 1, float64 first time,
  float64 time step, two float64, int32 n, then n float32 responses;
* `XYData` (subtracted curves): int32 1, int32 1, int32 n, n float32 times,
  n float32 responses.

The stored subtracted curve is the active cell minus the reference cell
shifted in time by the TimeCorrection. By default the subtracted curves of
the sample cycles are fitted; start-up cycles are read but not fitted.
"""

from __future__ import annotations

import math
import re
import struct
from pathlib import Path
from typing import Optional

import numpy as np

from ..types import Curve
from .native import curve, format_error, molar_or_missing

INJECTION_START, INJECTION_END = 33, 34
SEGMENT_HEADER = struct.Struct("<iiddddi")   # 44 bytes
XY_HEADER = struct.Struct("<iii")


def key_values(data: bytes) -> dict[str, str]:
    text = data.decode("utf-8", errors="replace").replace("\r", "")
    out = {}
    for line in text.split("\n"):
        key, sep, value = line.partition("=")
        if sep:
            out[key.strip()] = value.strip()
    return out


def _number(text: Optional[str]) -> Optional[float]:
    try:
        value = float(text) if text not in (None, "") else None
    except ValueError:
        return None
    return value if value is not None and math.isfinite(value) else None


class _Compound:
    """Stream access that names the stream in every error."""

    def __init__(self, path: Path) -> None:
        try:
            import olefile
        except ImportError:
            raise ImportError("reading the SPR compound file (.blr) needs olefile "
                              "(Debian: python3-olefile)") from None

        self.path = path
        try:
            if not olefile.isOleFile(str(path)):
                raise format_error(path, None, "not an OLE2 compound file")
            self.ole = olefile.OleFileIO(str(path))
        except OSError as e:
            raise format_error(path, None, f"cannot open the compound file: {e}") from None
        self.entries = [tuple(e) for e in self.ole.listdir(streams=True, storages=True)]

    def exists(self, *parts: str) -> bool:
        return self.ole.exists("/".join(parts))

    def read(self, *parts: str) -> bytes:
        name = "/".join(parts)
        if not self.ole.exists(name):
            raise format_error(self.path, f"stream {_show(name)}", "missing")
        try:
            return self.ole.openstream(name).read()
        except OSError as e:
            raise format_error(self.path, f"stream {_show(name)}", f"unreadable: {e}") \
                from None

    def children(self, parts: tuple[str, ...], prefix: str) -> list[str]:
        """Names of the storages directly below `parts` that start with
        `prefix`, in numeric order of their number."""
        depth = len(parts)
        names = {e[depth] for e in self.entries
                 if len(e) > depth + 1 and e[:depth] == parts and e[depth].startswith(prefix)}
        return sorted(names, key=lambda n: int(re.sub(r"\D", "", n) or 0))

    def close(self) -> None:
        self.ole.close()


def _show(name: str) -> str:
    return name.replace("\x03", "\\x03")


def events(log: bytes) -> list[tuple[float, int]]:
    """The (time in s, code) of every line of an EventLog."""
    out = []
    for line in log.decode("latin-1").splitlines()[1:]:
        m = re.match(r"F(-?\d+(?:\.\d+)?);(\d+);", line.strip())
        if m:
            out.append((float(m.group(1)) / 1000, int(m.group(2))))
    return out


def injection_marks(log: bytes) -> list[tuple[float, float]]:
    """The (start, end) pairs in s of the injections of an EventLog."""
    starts, pairs = [], []
    for t, code in events(log):
        if code == INJECTION_START:
            starts.append(t)
        elif code == INJECTION_END and starts:
            pairs.append((starts.pop(0), t))
    return pairs


def dissociation_end(log: bytes) -> Optional[float]:
    """Where the dissociation after the first injection ends: at the next
    event the log records after that injection's end (washes and the
    regeneration that follow disturb the response)."""
    marks = injection_marks(log)
    if not marks:
        return None
    later = [t for t, _ in events(log) if t > marks[0][1]]
    return min(later) if later else None


def _curve_data(cf: _Compound, base: tuple[str, ...]) -> tuple[np.ndarray, np.ndarray]:
    segments = sorted(
        (e[-1] for e in cf.entries
         if len(e) == len(base) + 1 and e[:len(base)] == base and e[-1].startswith("Segment ")),
        key=lambda n: int(n.split()[-1]) if n.split()[-1].isdigit() else 0)
    if segments:
        times, values = [], []
        for seg in segments:
            data = cf.read(*base, seg)
            place = f"stream {'/'.join(base + (seg,))}"
            if len(data) < SEGMENT_HEADER.size:
                raise format_error(cf.path, place, f"{len(data)} bytes, shorter than the "
                                                   f"{SEGMENT_HEADER.size}-byte header")
            _, _, first, step, _, _, n = SEGMENT_HEADER.unpack_from(data)
            if n < 0 or len(data) < SEGMENT_HEADER.size + 4 * n:
                raise format_error(cf.path, place, f"the header announces {n} points but the "
                                                   f"stream holds "
                                                   f"{(len(data) - SEGMENT_HEADER.size) // 4}")
            y = np.frombuffer(data, "<f4", n, SEGMENT_HEADER.size).astype(np.float64)
            times.append(first + step * np.arange(n, dtype=np.float64))
            values.append(y)
        return np.concatenate(times), np.concatenate(values)
    if cf.exists(*base, "XYData"):
        data = cf.read(*base, "XYData")
        place = f"stream {'/'.join(base + ('XYData',))}"
        if len(data) < XY_HEADER.size:
            raise format_error(cf.path, place, "shorter than its 12-byte header")
        _, _, n = XY_HEADER.unpack_from(data)
        if n < 0 or len(data) < XY_HEADER.size + 8 * n:
            raise format_error(cf.path, place, f"the header announces {n} points but the stream "
                                               f"holds {(len(data) - XY_HEADER.size) // 8}")
        t = np.frombuffer(data, "<f4", n, XY_HEADER.size).astype(np.float64)
        y = np.frombuffer(data, "<f4", n, XY_HEADER.size + 4 * n).astype(np.float64)
        return t, y
    raise format_error(cf.path, f"storage {'/'.join(base)}", "no curve data (neither "
                                                             "Segment 1 nor XYData)")


def _time_correction(cf: _Compound, base: tuple[str, ...]) -> float:
    if not cf.exists(*base, "TimeCorrection"):
        return 0.0
    data = cf.read(*base, "TimeCorrection")
    if len(data) < 8:
        raise format_error(cf.path, f"stream {'/'.join(base)}/TimeCorrection",
                           "shorter than a float64")
    return struct.unpack_from("<d", data, len(data) - 8)[0]


def read_blr(path: str | Path, *, mw: Optional[float] = None) -> list[Curve]:
    """Every curve of every cycle, in cycle order."""
    path = Path(path)
    cf = _Compound(path)
    try:
        return _read(cf, mw)
    finally:
        cf.close()


def _read(cf: _Compound, mw: Optional[float]) -> list[Curve]:
    unit = key_values(cf.read("FileTag")).get("ConcUnit", "") if cf.exists("FileTag") else ""
    cycles = cf.children((), "_Cycle")
    if not cycles:
        raise format_error(cf.path, None, "no _Cycle storage: the file holds no curves")
    curves = []
    for cycle_name in cycles:
        number = int(re.sub(r"\D", "", cycle_name) or 0)
        log = cf.read(cycle_name, "EventLog") if cf.exists(cycle_name, "EventLog") else b""
        marks, end = injection_marks(log), dissociation_end(log)
        caption = key_values(cf.read(cycle_name, "_Window 1", "Properties")).get("Caption", "") \
            if cf.exists(cycle_name, "_Window 1", "Properties") else ""
        for window in cf.children((cycle_name,), "_Window"):
            for curve_name in cf.children((cycle_name, window), "_Curve"):
                base = (cycle_name, window, curve_name)
                curves.append(_one_curve(cf, base, number, caption, marks, end, unit, mw))
    if not curves:
        raise format_error(cf.path, None, "no _Curve storage in any cycle: the file holds "
                                          "no curves")
    return curves


def _one_curve(cf: _Compound, base: tuple[str, ...], cycle: int, caption: str,
               marks: list[tuple[float, float]], end: Optional[float], unit: str,
               mw: Optional[float]) -> Curve:
    labels = cf.read(*base, "Labels").decode("latin-1").replace("\r", "").split("\n") \
        if cf.exists(*base, "Labels") else []
    title = labels[0].strip() if labels else base[-1]
    y_unit = labels[4].strip() if len(labels) > 4 else ""
    keywords = key_values(cf.read(*base, "\x03Keywords")) \
        if cf.exists(*base, "\x03Keywords") else {}
    t, y = _curve_data(cf, base)
    step = (keywords.get("AssayStep") or caption or "").strip()
    conc_value = _number(keywords.get("Sample_1_Conc#"))
    file_mw = _number(keywords.get("Sample_1_MW#"))
    place = f"storage {'/'.join(base)}"
    molar, why = molar_or_missing(conc_value, unit or None, mw if mw is not None else file_mw,
                                  place)
    if conc_value is not None and not unit:
        why = f"{place}: the concentration {conc_value:g} has no unit (FileTag has no ConcUnit)"
    subtracted = title.lower().startswith("subtracted") or "-" in keywords.get("Fc", "")
    startup = step.lower() == "startup"
    if startup:
        role = "other"
    elif molar == 0:
        role = "blank"
    else:
        role = "sample"
    info = {"cycle": cycle, "end": end,
            "sensor": "Fc=" + keywords.get("Fc", title.rpartition("=")[2]),
            "role": role, "fit": subtracted and not startup, "order": float(cycle),
            "sample": keywords.get("Sample_1_Sample", ""), "subtracted": subtracted,
            "time_correction": _time_correction(cf, base), "stream": place,
            "cycle_type": step}
    if why and not startup:
        info["concentration_missing"] = why
    return curve(t, y, name=f"cycle {cycle} {title}", unit=y_unit, concentration=molar,
                 file=cf.path, marks=marks[0] if marks else None, **info)
