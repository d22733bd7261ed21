"""Input checks made before any record is built: whatever the library's
preconditions exclude is refused here with a ValueError that names the curve
and the problem, so nothing invalid reaches the library (which validates
nothing)."""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Iterable, Optional, Sequence

import numpy as np

from .types import Curve

INT32_MAX = 2**31 - 1
FLOAT32_MAX = float(np.finfo(np.float32).max)


def number(index: int, curve: Curve) -> int:
    """The number a message gives the curve at 0-based `index`: its place in
    the input where the preparation recorded it (`info["number"]`, so that a
    curve keeps its number when blanks and dropped curves are taken out, as
    the command line's --drop and --blank count), else `index` + 1."""
    recorded = curve.info.get("number") if isinstance(curve, Curve) else None
    return int(recorded) if recorded is not None else index + 1


def file_time(curve: Curve, t: float) -> float:
    """The time `t` of the curve in the time base of its file: the fit's times
    are counted from the injection where the preparation made them relative
    (`info["time_origin"]`)."""
    return float(t) + float(curve.info.get("time_origin", 0.0))


def label(index: int, curve: Curve) -> str:
    """How a message names the curve at 0-based `index`: numbered from 1 (see
    `number`), with its name where it has one (and the name is not just that
    number again)."""
    text = f"curve {number(index, curve)}"
    return f"{text} ('{curve.name}')" if curve.name and curve.name != text else text


def slot(name: str, curve, curves: Sequence[Curve] = ()) -> str:
    """How a message names a parameter: `Shift[1]` is the first curve's, by
    the number of `curves[curve]` where the curves are given."""
    if curve is None:
        return name
    return f"{name}[{number(curve, curves[curve]) if curve < len(curves) else curve + 1}]"


def curve_list(curves) -> list[Curve]:
    """The curves as a non-empty list of Curve (a single Curve is accepted)."""
    if isinstance(curves, Curve):
        curves = [curves]
    try:
        items = list(curves)
    except TypeError:
        raise TypeError(f"curves must be a list of kinfit.Curve, not {type(curves).__name__}")
    if not items:
        raise ValueError("no curves to fit")
    if len(items) > INT32_MAX:
        raise ValueError(f"{len(items)} curves do not fit the library's 32-bit curve count")
    for i, curve in enumerate(items):
        if not isinstance(curve, Curve):
            raise TypeError(f"curve {i + 1} is a {type(curve).__name__}, not a kinfit.Curve")
    return items


def real(name: str, value, *, positive: bool = False, allow_infinite: bool = False) -> float:
    """A finite (or, if allowed, infinite but not NaN) float."""
    try:
        number = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number, not {value!r}") from None
    if math.isnan(number) or (math.isinf(number) and not allow_infinite):
        raise ValueError(f"{name} must be finite, not {number}")
    if positive and not number > 0.0:
        raise ValueError(f"{name} must be positive, not {number}")
    return number


def iterations(value) -> int:
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"max_iterations must be an integer, not {value!r}")
    count = int(value)
    # The library runs no iteration for 0 and would return the start values
    # as if they were a result.
    if count < 1:
        raise ValueError(f"max_iterations must be at least 1, not {count}")
    if count > INT32_MAX:
        raise ValueError(f"max_iterations {count} does not fit the library's 32-bit count")
    return count


def tolerance(value) -> float:
    number = real("tolerance", value, allow_infinite=True)
    if number < 0.0:
        raise ValueError(f"tolerance must not be negative, not {number}")
    return number


def time_marks(association_start, dissociation_start) -> tuple[float, float]:
    start = real("association_start", association_start)
    end = real("dissociation_start", dissociation_start)
    if not start < end:
        raise ValueError(
            f"association_start ({start}) must lie before dissociation_start ({end})"
        )
    return start, end


@dataclass
class Flat:
    """The times and responses of all curves one after the other (float64),
    curve c's from offsets[c] to offsets[c + 1] (`bounds` the same offsets
    as a list)."""

    time: np.ndarray
    response: np.ndarray
    offsets: np.ndarray
    bounds: list[int] = field(default_factory=list)

    def __post_init__(self) -> None:
        if not self.bounds:
            self.bounds = self.offsets.tolist()

    @property
    def counts(self) -> np.ndarray:
        return np.diff(self.offsets)

    @property
    def starts(self) -> np.ndarray:
        return self.offsets[:-1]


def flat_curves(curves: Sequence[Curve]) -> Optional[Flat]:
    """The curves as one Flat when each has two 1-D arrays of equal length
    and at least one point; None otherwise (the checks then go curve by
    curve)."""
    times, responses, bounds = [], [], [0]
    end = 0
    for c in curves:
        t = np.asarray(c.time, dtype=np.float64)
        y = np.asarray(c.response, dtype=np.float64)
        if t.ndim != 1 or y.ndim != 1 or t.shape != y.shape or not t.shape[0]:
            return None
        times.append(t)
        responses.append(y)
        end += t.shape[0]
        bounds.append(end)
    return Flat(np.concatenate(times), np.concatenate(responses),
                np.array(bounds, dtype=np.int64), bounds)


def curve_points(
    curves: Sequence[Curve],
    *,
    dissociation_start: float,
    scale: float,
    uses_concentration: bool,
    flat: Optional[Flat] = None,
) -> list[np.ndarray]:
    """Each curve's points as an (n, 2) float32 array of time and
    response / scale, after every check on them.

    All curves are checked together in one pass over their concatenated
    points; only when that pass finds a problem are they checked one by one,
    which names the first curve and point at fault."""
    points = _all_points_if_valid(curves, dissociation_start=dissociation_start, scale=scale,
                                  uses_concentration=uses_concentration,
                                  flat=flat if flat is not None else flat_curves(curves))
    if points is not None:
        return points
    return _curve_points_one_by_one(curves, dissociation_start=dissociation_start, scale=scale,
                                    uses_concentration=uses_concentration)


def _all_points_if_valid(curves: Sequence[Curve], *, dissociation_start: float, scale: float,
                         uses_concentration: bool, flat: Optional[Flat]):
    """The points of every curve, as views of one float32 block, when every
    check passes; None otherwise."""
    if flat is None:
        return None
    bounds = flat.bounds
    if any(not 2 <= b - a <= INT32_MAX for a, b in zip(bounds, bounds[1:])):
        return None
    if uses_concentration and not all(
            math.isfinite(c.concentration) and c.concentration > 0.0 for c in curves):
        return None
    t, y = flat.time, flat.response
    # The largest and smallest value are NaN where any value is: NaN and
    # infinities fail the comparisons with the largest float32.
    if not (t.max() <= FLOAT32_MAX and t.min() >= -FLOAT32_MAX):
        return None
    if scale != 1.0:
        with np.errstate(over="ignore"):
            scaled = y / scale
    else:
        scaled = y
    if not (scaled.max() <= FLOAT32_MAX and scaled.min() >= -FLOAT32_MAX):
        return None
    t32 = t.astype(np.float32)
    # Rounding to float32 keeps the order of the times, so times that
    # increase as float32 increase as float64 too. The step from one
    # curve's last point to the next curve's first is no step.
    increasing = t32[1:] > t32[:-1]
    increasing[[b - 1 for b in bounds[1:-1]]] = True
    if not increasing.all():
        return None
    if not all(second <= dissociation_start
               for second in t32[[a + 1 for a in bounds[:-1]]].tolist()):
        return None
    block = np.empty((t.size, 2), dtype=np.float32)
    block[:, 0] = t32
    block[:, 1] = scaled
    return [block[a:b] for a, b in zip(bounds, bounds[1:])]


def _curve_points_one_by_one(curves: Sequence[Curve], *, dissociation_start: float,
                             scale: float, uses_concentration: bool) -> list[np.ndarray]:
    converted = []
    for i, curve in enumerate(curves):
        name = label(i, curve)
        t = np.asarray(curve.time, dtype=np.float64)
        y = np.asarray(curve.response, dtype=np.float64)
        if t.ndim != 1 or y.ndim != 1:
            raise ValueError(f"{name}: time and response must be 1-D arrays")
        if t.shape[0] != y.shape[0]:
            raise ValueError(
                f"{name}: time has {t.shape[0]} points but response has {y.shape[0]}"
            )
        count = t.shape[0]
        if count == 0:
            raise ValueError(f"{name}: the curve has no points")
        if count > INT32_MAX:
            raise ValueError(f"{name}: {count} points do not fit the library's 32-bit count")
        bad = np.flatnonzero(~np.isfinite(t))
        if bad.size:
            k = int(bad[0])
            where = f" (after time {t[k - 1]:g})" if k > 0 else " (the first time)"
            raise ValueError(f"{name}: time {t[k]} is not finite{where}")
        if np.any(np.abs(t) > FLOAT32_MAX):
            k = int(np.flatnonzero(np.abs(t) > FLOAT32_MAX)[0])
            raise ValueError(f"{name}: time {t[k]:g} exceeds the 32-bit float range")
        bad = np.flatnonzero(np.isnan(y))
        if bad.size:
            raise ValueError(
                f"{name}: the response at time {t[bad[0]]:g} is NaN"
            )
        bad = np.flatnonzero(np.isinf(y))
        if bad.size:
            raise ValueError(
                f"{name}: the response at time {t[bad[0]]:g} is infinite"
            )
        t32 = t.astype(np.float32)
        steps = np.flatnonzero(np.diff(t) <= 0.0)
        if steps.size:
            k = int(steps[0])
            raise ValueError(
                f"{name}: times must increase, but time {t[k + 1]:g} comes after {t[k]:g}"
            )
        steps = np.flatnonzero(np.diff(t32) <= 0.0)
        if steps.size:
            k = int(steps[0])
            raise ValueError(
                f"{name}: the times {t[k]!r} and {t[k + 1]!r} are equal "
                f"as 32-bit floats, which the library works with"
            )
        scaled = y / scale
        if np.any(np.abs(scaled) > FLOAT32_MAX):
            raise ValueError(f"{name}: responses exceed the 32-bit float range")
        if uses_concentration:
            c = curve.concentration
            if not (math.isfinite(c) and c > 0.0):
                raise ValueError(f"{name}: concentration must be positive and finite, not {c}")
        # The level estimate every fit makes looks back from the last point
        # not after the dissociation start and needs a point before it.
        if count < 2 or not float(t32[1]) <= dissociation_start:
            raise ValueError(
                f"{name}: the dissociation-start level needs at least 2 points with the "
                f"second at or before dissociation_start ({dissociation_start:g})"
                + (f"; the second point lies at {float(t32[1]):g}" if count >= 2 else
                   "; the curve has 1 point")
            )
        points = np.empty((count, 2), dtype=np.float32)
        points[:, 0] = t32
        points[:, 1] = scaled.astype(np.float32)
        converted.append(points)
    return converted


def per_curve_start(curves: Sequence[Curve], attribute: str) -> None:
    for i, curve in enumerate(curves):
        value = getattr(curve, attribute)
        if value is None or (type(value) is float and math.isfinite(value)):
            continue
        real(f"{label(i, curve)}: {attribute}", value)


def fixed_names(fix: Iterable[str], allowed: Sequence[str], model: str) -> set[str]:
    """The names in `fix`, matched to `allowed` without regard to case."""
    if isinstance(fix, str):
        fix = {fix}
    elif isinstance(fix, (tuple, list, set, frozenset)) and not fix:
        return set()
    lookup = {name.lower(): name for name in allowed}
    chosen = set()
    for name in fix:
        key = str(name).lower()
        if key not in lookup:
            raise ValueError(
                f"cannot fix {name!r} in the {model} model; it can fix "
                + ", ".join(allowed)
            )
        chosen.add(lookup[key])
    return chosen


def snapshot_space(max_iterations: int, curve_count: int) -> int:
    """⌈max_iterations / 5⌉, the snapshots a fit can take, checked so that
    the per-curve history index fits in 32 bits."""
    snapshots = -(-max_iterations // 5)
    if snapshots * max(curve_count, 1) > INT32_MAX:
        raise ValueError(
            f"{snapshots} snapshots of {curve_count} curves do not fit the library's "
            f"32-bit history index; lower max_iterations"
        )
    return snapshots
