"""Injection schedules of single-cycle curves: several injections of rising
concentration in one curve, each a (start, end, concentration).

A schedule comes from one of three places:

- a text such as ``"60:180:1.23nM,240:360:3.7nM"`` (`parse_injections`),
  every concentration with its unit;
- a CSV file with the columns curve, start, end, concentration, unit, one
  row per injection (`read_schedule`); the curve column names a curve of
  the data file (by name or 1-based position), or ``*`` for all curves;
- the data (`detect_injections`): each injection's start and end found where
  the slope of the response jumps up and where it falls most into a
  decline, as the one-injection detection does, the concentrations given
  separately.

Concentrations are held in molar. `check_schedule` refuses what the model
cannot use, naming the injection: unordered or overlapping injections, an
injection that ends before it starts or lies outside the curve's times.
"""

from __future__ import annotations

import csv
import math
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, Sequence

import numpy as np

from .prepare import Mark, _window_slopes, refine_mark
from .readers.errors import InputError
from .readers.units import UNIT_PATTERN, to_molar
from .types import Curve
from .units_display import molar


@dataclass(frozen=True)
class Injection:
    """One injection: analyte flows over start < t <= end at `concentration`
    (molar, the unit of Ka)."""

    start: float
    end: float
    concentration: float

    def label(self) -> str:
        return molar(self.concentration)

    def as_dict(self) -> dict:
        return {"start": self.start, "end": self.end, "concentration": self.concentration}


_CONCENTRATION = re.compile(r"^\s*([-+]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?)\s*("
                            + UNIT_PATTERN + r")?\s*$")


def concentration(text: str, what: str, mw: Optional[float] = None) -> float:
    """"1.23nM" or "1.23 nM" as molar; a number without a unit is refused."""
    match = _CONCENTRATION.match(text)
    if match is None:
        raise InputError(f"{what}: '{text.strip()}' is not a concentration with a unit "
                         f"(for example 1.23nM)")
    if match.group(2) is None:
        raise InputError(f"{what}: the concentration '{text.strip()}' has no unit "
                         f"(write it as, for example, {text.strip()}nM)")
    value = to_molar(float(match.group(1)), match.group(2), mw)
    if not (math.isfinite(value) and value >= 0.0):
        raise InputError(f"{what}: the concentration must not be negative, not '{text.strip()}'")
    return value


def _time(text: str, what: str) -> float:
    try:
        value = float(text)
    except ValueError:
        raise InputError(f"{what}: '{text.strip()}' is not a time") from None
    if not math.isfinite(value):
        raise InputError(f"{what}: the time must be finite, not '{text.strip()}'")
    return value


def parse_injections(text: str, mw: Optional[float] = None,
                     concentrations: Optional[Sequence[float]] = None) -> list[Injection]:
    """"start:end:concentration,…" as a list of injections. With
    `concentrations` (molar) the items are "start:end" and take them in order;
    their counts must agree."""
    items = [item for item in text.split(",") if item.strip()]
    if not items:
        raise InputError("--injections: no injection given (start:end:concentration,…)")
    if concentrations is not None and len(concentrations) != len(items):
        n, m = len(items), len(concentrations)
        lacking = (f"injection {m + 1} has no concentration" if n > m
                   else f"concentration {n + 1} has no injection")
        raise InputError(f"--injections gives {n} injections but --conc {m} "
                         f"concentrations: {lacking}")
    injections = []
    for k, item in enumerate(items, start=1):
        parts = item.split(":")
        what = f"injection {k} ('{item.strip()}')"
        if concentrations is not None:
            if len(parts) != 2:
                raise InputError(f"{what}: with --conc write each injection as start:end")
            value = concentrations[k - 1]
        elif len(parts) == 3:
            value = concentration(parts[2], what, mw)
        elif len(parts) == 2:
            raise InputError(f"{what}: no concentration; write start:end:concentration "
                             f"(e.g. 60:180:1.23nM) or give them all with --conc")
        else:
            raise InputError(f"{what}: write it as start:end:concentration, e.g. 60:180:1.23nM")
        injections.append(Injection(_time(parts[0], what), _time(parts[1], what), value))
    return injections


def parse_concentrations(text: str, unit: Optional[str] = None,
                         mw: Optional[float] = None) -> list[float]:
    """"1.23,3.7,11" with `unit`, or "1.23nM,3.7nM", as molar."""
    items = [item.strip() for item in text.split(",") if item.strip()]
    if not items:
        raise InputError("--conc: no concentration given")
    values = []
    for k, item in enumerate(items, start=1):
        if unit is not None and _CONCENTRATION.match(item) and \
                _CONCENTRATION.match(item).group(2) is None:
            item = item + unit
        values.append(concentration(item, f"concentration {k} of --conc", mw))
    return values


SCHEDULE_COLUMNS = ("curve", "start", "end", "concentration", "unit")


def read_schedule(path: str | Path, mw: Optional[float] = None) -> dict[str, list[Injection]]:
    """{curve: injections} from a schedule CSV (comma or semicolon, a header
    row naming the five columns in any order). Rows of one curve may come in
    any order; they are sorted by start."""
    path = Path(path)
    try:
        text = path.read_text(encoding="utf-8-sig")
    except (OSError, UnicodeDecodeError) as error:
        raise InputError(f"cannot read the schedule: {error}", file=str(path)) from None
    delimiter = ";" if text.count(";") > text.count(",") else ","
    rows = list(csv.reader(text.splitlines(), delimiter=delimiter))
    rows = [r for r in rows if any(cell.strip() for cell in r)]
    if not rows:
        raise InputError("the schedule is empty", file=str(path))
    header = [cell.strip().lower() for cell in rows[0]]
    missing = [name for name in SCHEDULE_COLUMNS if name not in header]
    if missing:
        raise InputError(f"the schedule has no column {', '.join(missing)} (it needs "
                         f"{', '.join(SCHEDULE_COLUMNS)})", file=str(path), line=1)
    column = {name: header.index(name) for name in SCHEDULE_COLUMNS}
    schedules: dict[str, list[Injection]] = {}
    for line, row in enumerate(rows[1:], start=2):
        cells = {name: row[i].strip() if i < len(row) else "" for name, i in column.items()}
        what = f"injection in line {line}"
        if not cells["curve"]:
            raise InputError(f"{what}: no curve named", file=str(path), line=line)
        if not cells["unit"]:
            raise InputError(f"{what}: the concentration has no unit", file=str(path),
                             line=line, column=column["unit"] + 1)
        try:
            injection = Injection(_time(cells["start"], what), _time(cells["end"], what),
                                  concentration(cells["concentration"] + cells["unit"], what,
                                                mw))
        except InputError as error:
            raise InputError(error.message, file=str(path), line=line) from None
        schedules.setdefault(cells["curve"], []).append(injection)
    return {curve: sorted(items, key=lambda i: i.start) for curve, items in schedules.items()}


def check_schedule(injections: Sequence[Injection], curve: Curve, name: str) -> None:
    """ValueError naming the injection for a schedule the model cannot use."""
    if not injections:
        raise ValueError(f"{name}: the schedule has no injection")
    first, last = float(np.min(curve.time)), float(np.max(curve.time))
    previous: Optional[Injection] = None
    for k, injection in enumerate(injections, start=1):
        what = f"{name}, injection {k} ({injection.start:g}–{injection.end:g})"
        values = (injection.start, injection.end, injection.concentration)
        if not all(math.isfinite(v) for v in values):
            raise ValueError(f"{what}: start, end and concentration must be finite")
        if injection.concentration < 0.0:
            raise ValueError(f"{what}: the concentration must not be negative")
        if not injection.start < injection.end:
            raise ValueError(f"{what}: the injection must end after it starts")
        if injection.start < first or injection.end > last:
            raise ValueError(f"{what}: the injection lies outside the data "
                             f"({first:g} to {last:g})")
        if previous is not None:
            if injection.start < previous.start:
                raise ValueError(f"{what}: the injections are not in time order "
                                 f"(it starts before injection {k - 1})")
            if injection.start < previous.end:
                raise ValueError(f"{what}: it overlaps injection {k - 1}, which ends at "
                                 f"{previous.end:g}")
        previous = injection


def detect_injections(curve: Curve, count: int) -> list[tuple[float, float]]:
    """(start, end) of `count` injections in one curve, in time order (see
    `detect_marks`)."""
    return [(start.time, end.time) for start, end in detect_marks(curve, count)]


def detect_marks(curve: Curve, count: int) -> list[tuple[Mark, Mark]]:
    """The start and end of `count` injections in one curve, each with how
    sure it is.

    Roughly first: the slope change at each point (slope of the following
    window minus that of the preceding one, relative to the response range)
    is largest where an injection starts; its `count` largest peaks where
    the response then rises, at least two windows apart, are the starts.
    Each end is the point between its start and the next where the slope
    falls most while the response then declines. Then every kink to the
    sample, by the fit of a bending line that places the one-injection
    marks (`prepare.refine_mark`). Raises InputError when the curve shows
    fewer kinks."""
    if count < 1:
        raise InputError("detecting injections needs at least one concentration (--conc)")
    t, y = curve.time, curve.response
    span = float(np.ptp(y)) if len(curve) else 0.0
    w = max(3, len(curve) // (12 * count))
    if len(curve) < 4 * w * count or not span > 0.0:
        raise InputError(f"the curve is too short or too flat to find {count} injections: "
                         f"give them with --injections or a schedule file")
    left, right = _window_slopes(t, y, w)
    jump = (right - left) / span
    falling = right / span < 0

    starts: list[int] = []
    # A start is followed by a rise; the end of an injection, where a bulk
    # step falls, makes a jump of the slope too, but a decline follows it.
    candidates = np.where(right > 0, jump, np.nan)
    for _ in range(count):
        if np.all(np.isnan(candidates)) or not np.nanmax(candidates) > 0:
            raise InputError(f"found {len(starts)} injection starts in the curve, not "
                             f"{count}: give the schedule with --injections")
        i = int(np.nanargmax(candidates))
        starts.append(i)
        candidates[max(0, i - 2 * w): i + 2 * w + 1] = np.nan
    starts.sort()

    coarse = []
    for k, i in enumerate(starts):
        stop = starts[k + 1] if k + 1 < count else len(curve)
        later = jump.copy()
        later[: i + w] = np.nan
        later[stop:] = np.nan
        later[~falling] = np.nan
        if np.all(np.isnan(later)):
            raise InputError(f"no end found for injection {k + 1} (starting at t = {t[i]:g}): "
                             f"give the schedule with --injections")
        coarse.append((float(t[i]), float(t[int(np.nanargmin(later))])))
    return _refined(curve, coarse, w)


def _refined(curve: Curve, coarse: list[tuple[float, float]], w: int) -> list[tuple[Mark, Mark]]:
    """Each rough kink to the sample; each fit reaches at most a third of
    the way to the neighbouring kinks, so that it sees one kink alone."""
    step = float(np.median(np.diff(curve.time)))
    edges = [x for window in coarse for x in window]
    marks = []
    for k, x in enumerate(edges):
        gaps = [x - edges[k - 1]] if k > 0 else []
        gaps += [edges[k + 1] - x] if k + 1 < len(edges) else []
        reach = min([w * step] + [g / 3 for g in gaps])
        mark = refine_mark([curve], x, reach) if reach > 2 * step else Mark(x, reach)
        # The fit places a kink on the first sample of the new phase; the
        # schedule's start and end (start < t <= end) are the sample before.
        i = int(np.searchsorted(curve.time, mark.time))
        marks.append(Mark(float(curve.time[i - 1]) if i > 0 else mark.time, mark.spread))
    return [(marks[2 * k], marks[2 * k + 1]) for k in range(len(coarse))]


def describe(injections: Sequence[Injection]) -> str:
    """The schedule as --injections would take it."""
    return ",".join(f"{i.start:g}:{i.end:g}:{i.label().replace(' ', '')}" for i in injections)
