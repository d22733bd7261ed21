"""Preparation of read curves for a fit, each step an option with a sound
default:

1. drop the curves the user names;
2. subtract each curve's baseline, the mean response over the stretch before
   the injection;
3. subtract the blank: the zero-concentration curve(s), baseline-subtracted
   as well, interpolated onto each curve's times; the blanks are left out of
   the fit;
4. find the injection and the end of the injection (given, or detected from
   the kinks of the response where its slope jumps; the settings say in
   `marks_doubt` why detected marks are not to be trusted, when they are
   not);
5. make times relative to the injection (association start = 0);
6. crop to the association and dissociation windows;
7. check that every curve keeps enough points to fit.

The input curves are never changed; every step makes new ones.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Optional, Sequence, Union

import numpy as np

from .readers.errors import InputError
from .types import Curve, changed

Selector = Union[int, str]


@dataclass
class Prepared:
    """Curves ready to fit and the time marks in their (relative) time base."""

    curves: list[Curve]
    association_start: float
    dissociation_start: float
    injection: float
    """The injection in the file's time base (subtracted from every time)."""
    detected: bool = False
    blanks: list[str] = field(default_factory=list)
    dropped: list[str] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    settings: dict = field(default_factory=dict)


def _select(curves: Sequence[Curve], which: Sequence[Selector]) -> set[int]:
    """Indices of the curves named by 1-based position or by name."""
    chosen = set()
    for w in which:
        if isinstance(w, int) or (isinstance(w, str) and w.strip().isdigit()):
            k = int(w)
            if not 1 <= k <= len(curves):
                raise InputError(f"there is no curve {k} (the file holds {len(curves)})")
            chosen.add(k - 1)
        else:
            hits = [i for i, c in enumerate(curves) if c.name == w]
            if not hits:
                raise InputError(f"there is no curve named '{w}'")
            chosen.update(hits)
    return chosen


def drop_curves(curves: Sequence[Curve], which: Sequence[Selector]) -> list[Curve]:
    gone = _select(curves, which)
    return [c for i, c in enumerate(curves) if i not in gone]


def _window_slopes(t: np.ndarray, y: np.ndarray, w: int) -> tuple[np.ndarray, np.ndarray]:
    """Least-squares slopes over the w points ending at and starting at each
    point (NaN where a window does not fit)."""
    n = t.size
    left = np.full(n, np.nan)
    right = np.full(n, np.nan)
    if n < 2 * w:
        return left, right
    t0 = t - t[0]
    cs = [np.concatenate(([0.0], np.cumsum(v))) for v in (t0, y, t0 * t0, t0 * y)]

    def slope(a: np.ndarray, b: np.ndarray) -> np.ndarray:
        sx, sy, sxx, sxy = (c[b] - c[a] for c in cs)
        m = b - a
        den = m * sxx - sx * sx
        with np.errstate(invalid="ignore", divide="ignore"):
            return (m * sxy - sx * sy) / den

    idx = np.arange(n)
    ok_left = idx >= w - 1
    ok_right = idx + w <= n
    left[ok_left] = slope(idx[ok_left] - w + 1, idx[ok_left] + 1)
    right[ok_right] = slope(idx[ok_right], idx[ok_right] + w)
    return left, right


@dataclass
class Mark:
    """A detected time mark and how sure it is: `spread` is the half-width
    of the times whose fit is within three standard errors of the best."""

    time: float
    spread: float
    contrast: float = float("inf")
    """How much better the bend fits than no bend at all (one quadratic
    over the same stretch), in squared standard errors: the most any of the
    narrowing fits saw."""

    def __str__(self) -> str:
        # Fixed-point to the millisecond, as --association-start takes it back:
        # "1700000060.3", not "1.7e+09".
        time = f"{self.time:.3f}".rstrip("0").rstrip(".")
        return f"{time} s (± {self.spread:.2g} s)"


def _noise_sd(y: np.ndarray) -> float:
    """The noise of a series from its point-to-point differences (robust
    to the curve's own course)."""
    d = np.diff(y)
    sd = float(np.median(np.abs(d - np.median(d)))) * 1.4826 / np.sqrt(2.0)
    return sd if sd > 0 else float(np.std(d)) / np.sqrt(2.0) or 1.0


def _kink_cost(curves: Sequence[Curve], sds: Sequence[float], candidates: np.ndarray,
               lo: float, hi: float) -> np.ndarray:
    """For each candidate time t0, the summed noise-scaled squared residuals
    of the curves on [lo, hi] fitted by a line that bends at t0 (and may
    step there): a + b u + [u >= 0] (c u + d u² [+ e]), u = t - t0. A kink of the
    response (the injection, its end) is where this fits best; the line
    before and the quadratic after follow the baseline and the first
    seconds of binding whatever the response's scale."""
    cost = np.zeros(candidates.size)
    for c, sd in zip(curves, sds):
        inside = (c.time >= lo) & (c.time <= hi)
        t, y = c.time[inside], c.response[inside] / sd
        if t.size < 8:
            continue
        # The bases of many candidates are solved at once, in blocks of
        # bounded size for long curves.
        rows = max(1, _BLOCK_ENTRIES // t.size)
        for first in range(0, candidates.size, rows):
            part = slice(first, first + rows)
            cost[part] += _bent_line_cost(t, y, candidates[part])
    return cost


_BLOCK_ENTRIES = 1 << 18


def _bent_line_cost(t: np.ndarray, y: np.ndarray, candidates: np.ndarray) -> np.ndarray:
    """`_kink_cost` of one curve for each of `candidates`."""
    u = t[None, :] - candidates[:, None]
    after = (u >= 0).astype(float)
    stepped = np.stack((np.ones_like(u), u, after * u, after * u * u, after), axis=-1)
    # A step (the bulk jump of an unreferenced curve) is taken only where it
    # fits better by three standard errors: a free step would let the kink
    # slide by a sample on smooth data.
    return np.minimum(_residuals(stepped[..., :4], y), _residuals(stepped, y) + 9.0)


def _residuals(bases: np.ndarray, y: np.ndarray) -> np.ndarray:
    """The least-squares sum of squared residuals of `y` on each basis of a
    stack (candidates × points × columns). Near the ends of a curve columns
    vanish or repeat others (no point after the bend, every point after
    it): directions whose singular value is negligible against the largest
    (below the machine epsilon times the larger dimension, the rank rule of
    np.linalg.lstsq) are not fitted along."""
    q, s, _ = np.linalg.svd(bases, full_matrices=False)
    negligible = s <= np.finfo(float).eps * max(bases.shape[-2:]) * s[..., :1]
    along = np.einsum("kni,n->ki", q, y)
    along[negligible] = 0.0
    return np.sum((np.einsum("kni,ki->kn", q, along) - y) ** 2, axis=-1)


def refine_mark(curves: Sequence[Curve], coarse: float, reach: float) -> Mark:
    """The kink near `coarse` to the sample (see `_kink_cost`): candidate
    times within `reach` of it are tried, the best is taken, and the search
    narrows around it. Each fit spans twice the reach, so that near the end
    the quadratic after the kink has only the first seconds of the rise to
    follow, however slow or fast the binding.

    How sure the mark is: the furthest of the times within three standard
    errors of the best in the last two fits, and how far the mark moved from
    where each wider fit had put it (beyond the spacing of the times that
    fit tried). At a gentle bend (a slow association still rising when the
    injection ends) the narrow fit sees mostly noise and moves the mark by
    seconds, further than its own errors say."""
    grid = max(curves, key=len).time
    if grid.size < 2:
        return Mark(coarse, reach)
    step = float(np.median(np.diff(grid)))
    sds = [_noise_sd(c.response) for c in curves]
    best, spread, contrast = coarse, reach, float("inf")
    found: list[tuple[float, float]] = []
    before = 0.0
    while True:
        candidates = grid[(grid >= best - reach) & (grid <= best + reach)]
        if candidates.size < 3:
            break
        stride = max(1, candidates.size // 40)
        candidates = candidates[::stride]
        lo, hi = best - 2 * reach, best + 2 * reach
        cost = _kink_cost(curves, sds, candidates, lo, hi)
        k = int(np.argmin(cost))
        # A bend before the stretch makes the fit one quadratic throughout.
        smooth = _kink_cost(curves, sds, np.array([lo - step]), lo, hi)[0]
        seen = float(smooth - cost[k])
        contrast = seen if not found else max(contrast, seen)
        best = float(candidates[k])
        # A wider fit tried every stride-th time: its mark is as good as
        # that spacing.
        found.append((best, (stride - 1) * step))
        # The fit is scaled by the noise: a rise of 9 is three standard
        # errors.
        near = candidates[cost <= cost[k] + 9.0]
        sure = max(float(np.max(np.abs(near - best))), step / 2)
        # Where the narrower fit itself sees the noise blur the bend (its
        # times within three standard errors span more than a sample either
        # side), its move away from the wider fits is a measure of how sure
        # the mark is too; a sharp bend's move is the narrower fit following
        # it better.
        moved = max(abs(best - b) - spacing for b, spacing in found) if sure > step else 0.0
        spread = max(sure, before, moved)
        before = sure
        # Narrower fits follow a fast bend better but see more noise: stop
        # where the noise already blurs the kink at this width.
        if reach <= 8 * step or sure > reach / 8:
            break
        reach = max(reach / 4, 8 * step)
    return Mark(best, spread, contrast)


# A detected bend must fit better than no bend by this many squared
# standard errors (five standard errors) to count as seen: pure noise, the
# best of some forty candidate times, rarely gets beyond about 15...
MIN_MARK_CONTRAST = 25.0
# ...and be sure to within this share of the time between the marks (the
# association); a mark less sure than that misplaces a phase the fit needs.
MAX_MARK_SPREAD = 0.1


def mark_doubt(injection: Mark, end: Mark) -> str:
    """Why the detected marks are not to be trusted, in one clause (""
    when they are): a bend not seen above the noise, or one found to no
    better than a tenth of the association."""
    length = end.time - injection.time
    for name, mark in (("injection", injection), ("end of injection", end)):
        if not mark.contrast >= MIN_MARK_CONTRAST:
            return (f"the detected {name} (t = {mark}) is no clear bend of the response: "
                    f"it fits better than none by {mark.contrast:.2g} squared standard "
                    f"errors, {MIN_MARK_CONTRAST:g} needed")
        if mark.spread > MAX_MARK_SPREAD * length:
            return (f"the detected {name} (t = {mark}) is unsure by more than a tenth of "
                    f"the association ({length:g} s)")
    return ""


def detect_marks(curves: Sequence[Curve]) -> tuple[Mark, Mark]:
    """`detect_phases` with how sure each mark is."""
    usable = [c for c in curves if len(c) >= 20 and np.ptp(c.response) > 0]
    inj, end, w = _coarse_phases(curves)
    grid = max(usable, key=len).time
    reach = w * float(np.median(np.diff(grid)))
    first = refine_mark(usable, inj, reach)
    # The end of the injection is refined only up to where the injection is
    # out of sight, so its kink alone is fitted.
    second = refine_mark(usable, end, min(reach, (end - first.time) / 3))
    return first, second


def _check_files_agree(samples: Sequence[Curve], injection: Optional[Mark],
                       end: Optional[Mark]) -> None:
    """Curves of several files fitted together must share their time base.
    Each file's own marks are detected too; where a file is sure of its
    injection (a spread within a quarter of the search's reach: a weak
    curve alone often is not, and its marks then say nothing) and its mark
    lies further from the common one than both are sure of (three times
    their spreads and two samples), the files are refused, since one pair of
    marks would cut that file's curves in the wrong places (or the common
    marks, found over many weak curves, are off). The end of the injection
    is compared where the file is sure of it as well."""
    files: dict[str, list[Curve]] = {}
    for c in samples:
        if c.info.get("file") is not None:
            files.setdefault(str(c.info["file"]), []).append(c)
    if len(files) < 2:
        return
    for name, group in files.items():
        try:
            own = detect_marks(group)
        except InputError:
            continue  # too flat or short to tell: the common marks stand
        grid = max(group, key=len).time
        step = float(np.median(np.diff(grid)))
        sure = max(5, grid.size // 40) * step / 4
        if own[0].spread > sure:
            continue
        for what, common, mine in (("injection", injection, own[0]),
                                   ("end of injection", end, own[1])):
            if common is None or mine.spread > sure:
                continue
            if abs(mine.time - common.time) <= 3 * (mine.spread + common.spread) + 2 * step:
                continue
            raise InputError(
                f"the {what} found in {name} at t = {mine} is not that of all the curves "
                f"together, at t = {common}: curves fitted together need one time base: fit "
                "the files on their own (kinfit batch), or give --association-start and "
                "--dissociation-start where they share one")


def detect_phases(curves: Sequence[Curve]) -> tuple[float, float]:
    """The injection and the end of the injection, in the curves' own time
    base: found roughly from the change of the windowed slopes, then to the
    sample by fitting the kink (see `detect_marks`, which also says how
    sure each is). Raises InputError if the curves show no such kinks."""
    first, second = detect_marks(curves)
    return first.time, second.time


def _coarse_phases(curves: Sequence[Curve]) -> tuple[float, float, int]:
    """For every curve the slope change at each point (the slope of the
    following window minus that of the preceding one, relative to the
    curve's noise, so that each curve counts by how clearly it shows the
    change: scaled by its range instead, the lowest concentrations of a slow
    binder, a few noise SDs high, would put noise on a par with the clear
    kinks of the highest) is summed over the curves on a common time grid:
    the injection is where the slope rises most (from the flat baseline to
    the fast start of binding), the end of the injection the later point
    where it falls most into a decline (the bend of a fast association
    towards its plateau is a fall of the slope too, but the response still
    rises there). Within a window of the kinks, no closer: a fast rise is
    steepest half a window before it. Returns both and the window."""
    usable = [c for c in curves if len(c) >= 20 and np.ptp(c.response) > 0]
    if not usable:
        raise InputError("the curves are too short or too flat to find the injection: "
                         "give --association-start and --dissociation-start")
    grid = max(usable, key=len).time
    w = max(5, grid.size // 40)
    jump = np.zeros(grid.size)
    rising = np.zeros(grid.size)
    for c in usable:
        left, right = _window_slopes(c.time, c.response, w)
        scale = _noise_sd(c.response)
        jump += np.interp(grid, c.time, (right - left) / scale, left=np.nan, right=np.nan)
        rising += np.interp(grid, c.time, right / scale, left=np.nan, right=np.nan)
    if np.all(np.isnan(jump)):
        raise InputError("the curves are too short to find the injection: "
                         "give --association-start and --dissociation-start")
    i = int(np.nanargmax(jump))
    later = jump.copy()
    later[: i + w] = np.nan
    later[~(rising < 0)] = np.nan
    if np.all(np.isnan(later)):
        raise InputError(f"no end of the injection found after t = {grid[i]:g}: "
                         "give --dissociation-start")
    j = int(np.nanargmin(later))
    return float(grid[i]), float(grid[j]), w


def relative_times(curves: Sequence[Curve], origin: float) -> list[Curve]:
    """The curves with `origin` as time 0; each keeps in `info["time_origin"]`
    where its time 0 lies in the file, for messages that name a time."""
    return [changed(c, time=c.time - origin,
                    info=dict(c.info, time_origin=float(c.info.get("time_origin", 0.0)) + origin))
            for c in curves]


def _labels(curves: Sequence[Curve], labels: Optional[Sequence[str]]) -> Sequence[str]:
    return labels if labels is not None else [f"curve '{c.name}'" for c in curves]


def _mean(values: np.ndarray) -> float:
    """float(np.mean(values)) of a 1-D float array, the same sum and
    division without the generic reduction's set-up."""
    return float(np.add.reduce(values)) / values.size


def subtract_baseline(curves: Sequence[Curve], injection: float = 0.0,
                      window: Optional[float] = None, *,
                      labels: Optional[Sequence[str]] = None) -> tuple[list[Curve], list[str]]:
    """Subtracts from each curve the mean response over the points before
    `injection` (the last `window` time units of them when given). Curves
    without such points stay as they are and are named in the notes."""
    out, notes = [], []
    for c, label in zip(curves, _labels(curves, labels)):
        before = c.time < injection
        if window is not None:
            before &= c.time >= injection - window
        if not before.any():
            notes.append(f"{label} has no baseline before the injection; left unchanged")
            out.append(c)
            continue
        out.append(changed(c, response=c.response - _mean(c.response[before])))
    return out, notes


def subtract_blank(curves: Sequence[Curve], blanks: Sequence[Curve], *,
                   labels: Optional[Sequence[str]] = None) -> tuple[list[Curve], list[str]]:
    """Subtracts the blank (the mean of the blank curves, each interpolated
    linearly onto the curve's times) from each curve. Points outside the
    time range every blank covers are dropped, not extrapolated."""
    if not blanks:
        return list(curves), []
    lo = max(float(b.time[0]) for b in blanks)
    hi = min(float(b.time[-1]) for b in blanks)
    out, notes = [], []
    for c, label in zip(curves, _labels(curves, labels)):
        inside = (c.time >= lo) & (c.time <= hi)
        if not inside.all():
            notes.append(f"{label}: {int((~inside).sum())} points outside the "
                         "blank's time range dropped")
        t = c.time[inside]
        blank = np.mean([np.interp(t, b.time, b.response) for b in blanks], axis=0) \
            if t.size else np.zeros(0)
        out.append(changed(c, time=t, response=c.response[inside] - blank))
    return out, notes


def crop(curves: Sequence[Curve], start: Optional[float] = None,
         end: Optional[float] = None) -> list[Curve]:
    """Keeps the points with start <= time <= end (either bound optional)."""
    out = []
    for c in curves:
        if start is not None and end is not None:
            keep = (c.time >= start) & (c.time <= end)
        elif start is not None:
            keep = c.time >= start
        elif end is not None:
            keep = c.time <= end
        else:
            keep = np.ones(len(c), dtype=bool)
        out.append(changed(c, time=c.time[keep], response=c.response[keep]))
    return out


def prepare(curves: Sequence[Curve], *, association_start: Optional[float] = None,
            dissociation_start: Optional[float] = None, relative: bool = True,
            baseline: bool = True, baseline_window: Optional[float] = None,
            blank: Union[str, Sequence[Selector], None] = "auto",
            crop_start: Optional[float] = None, crop_end: Optional[float] = None,
            drop: Sequence[Selector] = (), min_points: int = 5,
            need_association: bool = True, need_dissociation: bool = True) -> Prepared:
    """Runs the preparation steps (see the module text) and returns the
    curves to fit.

    `association_start` and `dissociation_start` are in the file's time
    base; both are detected when not given. `blank` is "auto" (the curves of
    concentration 0), None (no blank subtraction) or curves by 1-based
    position or name. `crop_start` and `crop_end` are in the time base of
    the result (relative to the injection when `relative`); the window
    defaults to the association start through the last point.
    `need_association`/`need_dissociation` say which phases the model fits:
    each curve must keep `min_points` points in them.
    """
    notes: list[str] = []
    names = [c.name for c in curves]
    dropped_idx = _select(curves, drop)
    dropped = [names[i] for i in sorted(dropped_idx)]
    kept = [i for i in range(len(curves)) if i not in dropped_idx]
    work = [curves[i] for i in kept]
    if not work:
        raise InputError("no curves left to fit")

    last = max((float(c.time[-1]) for c in work if len(c)), default=float("inf"))
    for name, mark in (("--association-start", association_start),
                       ("--dissociation-start", dissociation_start)):
        if mark is not None and mark >= last:
            raise InputError(f"{name} ({mark:g} s) is after the data, which end at "
                             f"{last:g} s")

    # --blank counts the curves as --drop does: in the input, from 1.
    if blank == "auto":
        blank_idx = {i for i in kept if curves[i].concentration == 0}
    elif blank is None or blank is False:
        blank_idx = set()
    else:
        blank_idx = _select(curves, blank) & set(kept)
    blanks = [curves[i] for i in kept if i in blank_idx]
    numbers = [i for i in kept if i not in blank_idx]
    # Each curve keeps its number in the input for the fit's messages.
    samples = [changed(curves[i], info=dict(curves[i].info, number=i + 1)) for i in numbers]
    labels = [f"curve {i + 1} ('{curves[i].name}')" for i in numbers]
    blank_labels = [f"curve {i + 1} ('{curves[i].name}')" for i in kept if i in blank_idx]
    if not samples:
        raise InputError("every curve is a blank (concentration 0): nothing to fit")

    # The blank goes first, in the file's time base: it takes the bulk steps
    # at the start and end of the injection out before the kinks are sought.
    if baseline and blanks and association_start is not None:
        # With a known injection each curve's own baseline comes off before
        # the blank is subtracted, so offsets between cycles do not matter.
        samples, n1 = subtract_baseline(samples, float(association_start), baseline_window,
                                        labels=labels)
        blanks, n2 = subtract_baseline(blanks, float(association_start), baseline_window,
                                       labels=blank_labels)
        notes += n1 + n2
        baseline_done = True
    else:
        baseline_done = False
    samples, n3 = subtract_blank(samples, blanks, labels=labels)
    notes += n3

    detected = False
    marks: dict = {}
    doubt = ""
    if association_start is None or dissociation_start is None:
        inj, end = detect_marks(samples)
        _check_files_agree(samples, inj if association_start is None else None,
                           end if dissociation_start is None else None)
        detected = True
        found = []
        if association_start is None:
            association_start = inj.time
            marks["association_start"] = {"time": inj.time, "spread": inj.spread}
            found.append(f"injection at t = {inj}")
        if dissociation_start is None:
            dissociation_start = end.time
            marks["dissociation_start"] = {"time": end.time, "spread": end.spread}
            found.append(f"end of injection at t = {end}")
        notes.append(f"detected {' and '.join(found)} (override with --association-start "
                     "and --dissociation-start)")
        doubt = mark_doubt(inj if "association_start" in marks else Mark(association_start, 0.0),
                           end if "dissociation_start" in marks else
                           Mark(dissociation_start, 0.0))
    if not dissociation_start > association_start:
        raise InputError(f"the dissociation start ({dissociation_start:g}) must come after "
                         f"the association start ({association_start:g})")

    origin = float(association_start) if relative else 0.0
    ta, td = float(association_start) - origin, float(dissociation_start) - origin
    samples = relative_times(samples, origin)
    if baseline and not baseline_done:
        samples, n1 = subtract_baseline(samples, ta, baseline_window, labels=labels)
        notes += n1
    samples = crop(samples, ta if crop_start is None else crop_start, crop_end)

    for c, label in zip(samples, labels):
        for phase, needed in (("association", need_association),
                              ("dissociation", need_dissociation)):
            if not needed:
                continue
            inside = (c.time > ta) & (c.time <= td) if phase == "association" else c.time > td
            count = int(np.count_nonzero(inside))
            if count < min_points:
                raise InputError(f"{label} is too short to fit: {count} points in "
                                 f"the {phase} phase, at least {min_points} needed")
    settings = {
        "association_start_file": float(association_start),
        "dissociation_start_file": float(dissociation_start),
        "phases_detected": detected, "detected_marks": marks, "marks_doubt": doubt,
        "relative_times": relative, "baseline": baseline,
        "baseline_window": baseline_window, "blanks": [b.name for b in blanks],
        "dropped": dropped, "crop_start": ta if crop_start is None else crop_start,
        "crop_end": crop_end,
    }
    return Prepared(samples, ta, td, origin, detected, [b.name for b in blanks], dropped,
                    notes, settings)
