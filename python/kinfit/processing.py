"""Processing of instrument curves before the preparation for a fit, in
this order:

1. choose the curves to fit (the file's default selection, or the user's);
2. subtract a reference (a curve, or the reference sensor, flow cell or
   channel of the same cycle) point by point, interpolating the reference
   linearly onto the curve's times;
3. put every curve on the time axis of its own injection, when the file
   records the injection marks of each curve;
4. double referencing: subtract from each reference-subtracted sample a
   reference-subtracted blank (the nearest blank measured before it, or the
   one the user names);
5. thinning: keep every N-th point.

Every step returns new curves and one line for the report saying what it
did.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Optional, Sequence

import numpy as np

from .readers.errors import InputError
from .readers.selection import check_concentrations, select
from .types import Curve, changed

# Injections of the curves of one fit may differ in length by this share of
# the shortest one (a sampling interval or two) and share one dissociation
# start; beyond it they are refused.
INJECTION_LENGTH_TOLERANCE = 0.01


@dataclass
class Processed:
    curves: list[Curve]
    association_start: Optional[float] = None
    dissociation_start: Optional[float] = None
    blanks_subtracted: bool = False
    notes: list[str] = field(default_factory=list)
    settings: dict = field(default_factory=dict)


def _subtract(c: Curve, ref: Curve, shift: float = 0.0,
              what: str = "reference") -> tuple[Curve, int]:
    """`c` minus `ref` (its times moved by `shift`) interpolated onto `c`'s
    times; points outside the reference's time range are dropped. A
    reference that shares no times with the curve (a cycle of another
    time on a run's continuous axis) is refused, not subtracted to nothing."""
    rt = ref.time + shift
    inside = (c.time >= rt[0]) & (c.time <= rt[-1])
    if not inside.any():
        raise InputError(f"the {what} '{ref.name}' ({rt[0]:g} to {rt[-1]:g} s) shares no "
                         f"times with curve '{c.name}' ({c.time[0]:g} to {c.time[-1]:g} s); "
                         "a blank of another cycle is subtracted on the injection's axis by "
                         "--double-reference", file=c.info.get("file"))
    t = c.time[inside]
    y = c.response[inside] - np.interp(t, rt, ref.response)
    return changed(c, time=t, response=y), int((~inside).sum())


def _reference_for(c: Curve, pool: Sequence[Curve], selector: str) -> Curve:
    """The reference of curve `c`: the named curve, or the curve of the
    named sensor in the same cycle of the same run."""
    text = selector.strip()
    if text.isdigit():
        k = int(text)
        if not 1 <= k <= len(pool):
            raise InputError(f"--reference {k}: there is no curve {k} (the input holds "
                             f"{len(pool)})")
        return pool[k - 1]
    named = [r for r in pool if r.name == text]
    if named:
        return named[0]
    same = [r for r in pool if str(r.info.get("sensor", "")) == text
            and r.info.get("cycle") == c.info.get("cycle")
            and r.info.get("subtracted", False) is False
            and _same_run(r, c)]
    if not same:
        raise InputError(f"--reference {text}: no curve of sensor or flow cell '{text}' in "
                         f"cycle {c.info.get('cycle', '?')} of curve '{c.name}'",
                         file=c.info.get("file"))
    return same[0]


def _same_run(a: Curve, b: Curve) -> bool:
    """Curves of one file share cycles; so do the per-sensor files of one
    run (same run id)."""
    return a.info.get("run", a.info.get("file")) == b.info.get("run", b.info.get("file"))


def _is_reference(c: Curve, pool: Sequence[Curve], selector: str) -> bool:
    text = selector.strip()
    if text.isdigit():
        k = int(text)
        return 1 <= k <= len(pool) and pool[k - 1] is c
    return c.name == text or str(c.info.get("sensor", "")) == text


def subtract_reference(curves: Sequence[Curve], pool: Sequence[Curve],
                       selector: str) -> tuple[list[Curve], list[str]]:
    out, notes, used = [], [], []
    # The references themselves are not fitted.
    curves = [c for c in curves if not _is_reference(c, pool, selector)]
    if not curves:
        raise InputError(f"--reference {selector}: only the reference is left to fit")
    for c in curves:
        if c.info.get("subtracted"):
            raise InputError(f"curve '{c.name}' is already reference-subtracted in the file; "
                             "choose the raw curves (--curves) to subtract another reference",
                             file=c.info.get("file"))
        ref = _reference_for(c, pool, selector)
        if ref is c:
            raise InputError(f"--reference {selector}: curve '{c.name}' is its own reference")
        shift = 0.0
        if "time_correction" in c.info and c.info.get("file") == ref.info.get("file"):
            shift = float(c.info["time_correction"]) - float(ref.info.get("time_correction", 0))
        sub, dropped = _subtract(c, ref, shift)
        sub.info = dict(c.info, reference=ref.name)
        if dropped:
            notes.append(f"curve '{c.name}': {dropped} points outside the reference's times "
                         "dropped")
        out.append(sub)
        used.append(ref.name)
    names = sorted(set(used), key=used.index)
    notes.insert(0, "reference subtracted: " + ", ".join(
        f"'{c.name}' minus '{r}'" for c, r in zip(curves, used))
        if len(names) > 1 else f"reference subtracted: '{names[0]}' from every curve")
    return out, notes


def align_to_injection(curves: Sequence[Curve]) -> Optional[tuple[list[Curve], float, float,
                                                                  list[str]]]:
    """Each curve on the time axis of its own injection (0 at the injection),
    when every curve carries its marks; each ends where the file says the
    next injection starts. None when a curve has no marks."""
    if not curves or any(c.marks is None for c in curves):
        return None
    lengths = [c.marks[1] - c.marks[0] for c in curves]
    shortest, longest = min(lengths), max(lengths)
    if not shortest > 0:
        raise InputError(f"curve '{curves[lengths.index(shortest)].name}': the injection ends "
                         "before it starts", file=curves[0].info.get("file"))
    if longest - shortest > INJECTION_LENGTH_TOLERANCE * shortest:
        raise InputError(f"the injections last from {shortest:g} to {longest:g} s: fit curves "
                         "of one injection length together (--curves), or give "
                         "--association-start and --dissociation-start",
                         file=curves[0].info.get("file"))
    out = []
    for c in curves:
        t0 = c.marks[0]
        keep = np.ones(len(c), dtype=bool)
        end = c.info.get("end")
        if end is not None:
            keep &= c.time < end
        out.append(changed(c, time=c.time[keep] - t0, response=c.response[keep],
                           marks=(0.0, c.marks[1] - t0)))
    note = (f"times relative to each curve's injection as the file records it; dissociation "
            f"from {shortest:g} s")
    return out, 0.0, shortest, [note]


def _nearest_preceding_blank(c: Curve, blanks: Sequence[Curve]) -> tuple[Curve, bool]:
    sensor = c.info.get("sensor")
    same = [b for b in blanks if b.info.get("sensor") == sensor] or list(blanks)
    order = c.info.get("order", 0.0)
    before = [b for b in same if b.info.get("order", 0.0) < order]
    if before:
        return max(before, key=lambda b: b.info.get("order", 0.0)), True
    return min(same, key=lambda b: b.info.get("order", 0.0)), False


def double_reference(curves: Sequence[Curve], which: str = "auto"
                     ) -> tuple[list[Curve], list[Curve], list[str]]:
    """(samples minus their blank, the blanks, notes). The blanks are the
    curves of concentration 0 (or marked blank by the file); `which` is
    "auto" (the nearest blank measured before each sample) or a blank by
    number among `curves`, name or sensor."""
    if which != "auto":
        blanks = select(curves, [which])
        if len(blanks) != 1:
            raise InputError(f"--double-reference {which}: names {len(blanks)} curves, "
                             "give one blank")
    else:
        blanks = [c for c in curves if c.concentration == 0 or c.info.get("role") == "blank"]
    if not blanks:
        raise InputError("double referencing needs a blank (a curve of concentration 0) "
                         "among the curves; none found")
    samples = [c for c in curves if all(c is not b for b in blanks)]
    if not samples:
        raise InputError("every curve is a blank: nothing left to fit")
    out, notes, pairs = [], [], []
    for c in samples:
        if which == "auto":
            blank, preceding = _nearest_preceding_blank(c, blanks)
            if not preceding:
                notes.append(f"curve '{c.name}': no blank before it, the first blank after it "
                             f"('{blank.name}') used")
        else:
            blank = blanks[0]
        sub, dropped = _subtract(c, blank, what="blank")
        sub.info = dict(c.info, blank=blank.name)
        if dropped:
            notes.append(f"curve '{c.name}': {dropped} points outside the blank's times "
                         "dropped")
        out.append(sub)
        pairs.append(f"'{c.name}' minus '{blank.name}'")
    notes.insert(0, "double referencing: " + ", ".join(pairs))
    return out, blanks, notes


# Thinning that leaves a curve fewer points than this is refused: a curve
# of a handful of samples cannot show its association and dissociation.
MIN_THINNED_POINTS = 10


def thin(curves: Sequence[Curve], every: int) -> list[Curve]:
    """Every `every`-th point of each curve, starting with the first."""
    if every < 1:
        raise InputError(f"--every must be 1 or more, not {every}")
    if every == 1:
        return list(curves)
    thinned = [changed(c, time=c.time[::every], response=c.response[::every]) for c in curves]
    for k, (before, after) in enumerate(zip(curves, thinned)):
        if len(after) < MIN_THINNED_POINTS <= len(before):
            raise InputError(f"--every {every} leaves curve {k + 1} ('{before.name}') "
                             f"{len(after)} of its {len(before)} points: too few to fit "
                             f"(at least {MIN_THINNED_POINTS}); choose a smaller N")
    return thinned


def process(curves: Sequence[Curve], *, selection: Sequence[str] = (),
            reference: Optional[str] = None, double: Optional[str] = None, every: int = 1,
            marks_given: bool = False, concentrations: Optional[Sequence[float]] = None,
            where: Optional[str] = None) -> Processed:
    """The steps of the module text over the curves of the input files.

    `marks_given` says that the user gave the injection marks, which then
    apply to the curves' own times (no alignment). `concentrations` (mol/L)
    replace those of the chosen curves."""
    from .readers.selection import assign_concentrations

    pool = list(curves)
    chosen = select(pool, selection)
    if not chosen:
        raise InputError("no curves to fit: the input's default selection is empty; choose "
                         "curves with --curves", file=where)
    if concentrations is not None:
        chosen = assign_concentrations(chosen, concentrations, where)
    notes: list[str] = []
    settings: dict = {}
    if reference is not None:
        chosen, n = subtract_reference(chosen, pool, reference)
        notes += n
        settings["reference"] = reference
    ta = td = None
    if not marks_given:
        aligned = align_to_injection(chosen)
        if aligned is not None:
            chosen, ta, td, n = aligned
            notes += n
    blanks_done = False
    if double is not None:
        chosen, blanks, n = double_reference(chosen, double)
        notes += n
        blanks_done = True
        settings["double_reference"] = [b.name for b in blanks]
    check_concentrations(chosen)
    chosen = thin(chosen, every)
    if every > 1:
        settings["every"] = every
        notes.append(f"every {every}-th point fitted ({sum(len(c) for c in chosen)} points)")
    settings["subtracted"] = [n for n in notes if n.startswith(("reference", "double"))]
    return Processed(chosen, ta, td, blanks_done, notes, settings)


def needs_processing(paths: Sequence[str], *, selection: Sequence[str] = (),
                     reference: Optional[str] = None, double: Optional[str] = None,
                     every: int = 1, format: str = "auto") -> bool:
    """Whether the input goes through these steps: instrument files always,
    text exports when one of the steps is asked for."""
    from .readers import detect_native
    from .readers.selection import NATIVE_FORMATS

    if selection or reference is not None or double is not None or every != 1:
        return True
    if format in NATIVE_FORMATS:
        return True
    return format == "auto" and any(detect_native(p) is not None for p in paths)


def load(paths: Sequence[str], *, format: str = "auto", conc: Optional[Sequence[float]] = None,
         unit: Optional[str] = None, mw: Optional[float] = None,
         selection: Sequence[str] = (), reference: Optional[str] = None,
         double: Optional[str] = None, every: int = 1,
         marks_given: bool = False, time_unit: Optional[str] = None) -> Processed:
    """Reads every curve of the files and runs the steps of the module text;
    `conc` (in `unit`) replaces the concentrations of the chosen curves."""
    from .readers import read
    from .readers.units import check_unit, to_molar

    if unit is not None:
        check_unit(unit)
    if conc is not None and unit is None:
        raise InputError("--conc needs --unit (nM, uM, ug/mL, ...)")
    pool: list[Curve] = []
    for p in paths:
        found = read(p, format=format, unit=unit, mw=mw, all_curves=True,
                     require_concentration=conc is None, file_concentrations=conc is None,
                     time_unit=time_unit)
        for c in found:
            c.info.setdefault("file", str(p))
        pool += found
    molar = None if conc is None else [to_molar(float(v), unit, mw) for v in conc]
    return process(pool, selection=selection, reference=reference, double=double,
                   every=every, marks_given=marks_given, concentrations=molar,
                   where=", ".join(str(p) for p in paths))
