"""From files and command-line options to a single-cycle fit: the curves
read, their baselines and blanks taken off, a schedule for every curve
(given as --injections, read from a schedule file, or detected with the
concentrations from --conc) and the fit. Times stay in the file's time base,
the one the schedule is written in."""

from __future__ import annotations

import math
from dataclasses import replace
from typing import Any, Optional, Sequence

import numpy as np

from . import _checks as checks
from .prepare import _noise_sd, _select, crop, subtract_baseline, subtract_blank
from .readers import InputError, read
from .readers.units import check_unit
from .schedule import (Injection, describe, detect_marks, parse_concentrations,
                       parse_injections, read_schedule)
from .types import Curve, FitResult


def read_curves(paths: Sequence[str], opts: Any) -> list[Curve]:
    """The curves of all files; a concentration in a file means nothing
    here (each injection has its own), so none is required."""
    if opts.unit is not None:
        check_unit(opts.unit)
    curves: list[Curve] = []
    for path in paths:
        curves += read(path, format=opts.format, unit=opts.unit, mw=opts.mw,
                       require_concentration=False, time_unit=opts.time_unit)
    return [replace(c, concentration=math.nan) for c in curves]


def _schedule_for_curve(table: dict[str, list[Injection]], index: int, curve: Curve,
                        source: str) -> list[Injection]:
    for key in (curve.name, str(index + 1), "*"):
        if key and key in table:
            return table[key]
    raise InputError(f"the schedule names no injections for {checks.label(index, curve)} "
                     f"(its curve column holds {', '.join(sorted(table))})", file=source)


def schedules(curves: list[Curve], opts: Any) -> tuple[list[list[Injection]], str, list]:
    """One schedule per curve, where it came from ("given", "file",
    "detected") and, when detected, the (start, end) spreads of every
    injection of every curve, in seconds."""
    given = [name for name, value in (("--injections", opts.injections),
                                      ("--schedule", opts.schedule)) if value]
    if len(given) > 1:
        raise InputError("give the injections either with --injections or with --schedule")
    if opts.injections:
        return [parse_injections(opts.injections, opts.mw, _concentrations(opts))
                for _ in curves], "given", []
    if opts.schedule:
        table = read_schedule(opts.schedule, opts.mw)
        return [_schedule_for_curve(table, i, c, opts.schedule)
                for i, c in enumerate(curves)], "file", []
    if opts.conc is None:
        raise InputError("a single-cycle fit needs its injections: --injections "
                         "start:end:concentration,…, --schedule FILE, or --conc with the "
                         "concentrations of the injections to find them in the data")
    values = _concentrations(opts)
    out, spreads = [], []
    for curve in curves:
        marks = detect_marks(curve, len(values))
        out.append([Injection(start.time, end.time, c) for (start, end), c in zip(marks, values)])
        spreads.append([(start.spread, end.spread) for start, end in marks])
    return out, "detected", spreads


def _concentrations(opts: Any):
    """--conc as molar concentrations of the injections, or None."""
    if opts.conc is None:
        return None
    if opts.unit is None:
        raise InputError("--conc needs --unit (nM, uM, ...) for the injections' concentrations")
    return parse_concentrations(",".join(f"{v!r}" for v in opts.conc), opts.unit, opts.mw)


def analyse(paths: Sequence[str], opts: Any) -> FitResult:
    """Reads, finds the schedules, takes off baselines and blanks, fits."""
    from .single_cycle import fit_single_cycle

    where = ", ".join(str(p) for p in paths)
    unsupported = [name for name, value in (
        ("--curves", getattr(opts, "curves", None)), ("--reference", getattr(opts, "reference", None)),
        ("--double-reference", getattr(opts, "double_reference", None)),
        ("--every", getattr(opts, "every", 1) != 1)) if value]
    if unsupported:
        raise InputError(f"{', '.join(unsupported)} cannot be used with the single-cycle model "
                         f"yet", file=where)
    curves = read_curves(paths, opts)
    if opts.drop:
        gone = _select(curves, opts.drop)
        curves = [c for i, c in enumerate(curves) if i not in gone]
    # Blanks (buffer runs of the same schedule) only when named.
    chosen = _select(curves, opts.blank) if opts.blank not in ("auto", None) else set()
    blanks = [c for i, c in enumerate(curves) if i in chosen]
    samples = [c for i, c in enumerate(curves) if i not in chosen]
    if not samples:
        raise InputError("no curves left to fit", file=where)
    # Detection looks at the curves as read: a baseline does not move kinks.
    found, source, spreads = schedules(samples, opts)
    doubts = [d for d in (_rise_before(c, s) for c, s in zip(samples, found))
              if d] if source == "detected" else []
    notes: list[str] = []
    if opts.baseline:
        first_start = min(s[0].start for s in found if s)
        samples, n1 = subtract_baseline(samples, first_start, opts.baseline_window)
        blanks, n2 = subtract_baseline(blanks, first_start, opts.baseline_window)
        notes += n1 + n2
    samples, n3 = subtract_blank(samples, blanks)
    notes += n3
    samples = crop(samples, opts.crop_start, opts.crop_end)

    from .single_cycle import MODEL_NAMES, RATE_KEYWORDS, rates_of, facts

    mechanism = next(m for m, name in MODEL_NAMES.items() if name == opts.model)
    # --start names as the registry names the parameters (the two-state
    # binding step's Ka1, Kd1 are the fit's ka, kd).
    rates = rates_of(facts(mechanism))
    accepted = {p.name.lower(): keyword for p, keyword in zip(rates, RATE_KEYWORDS)}
    accepted["rmax"] = "rmax"
    starts: dict[str, Any] = {}
    for name, value in opts.start.items():
        key = name.lower()
        if key not in accepted:
            raise InputError(f"--start {name}: the {opts.model} model takes start values for "
                             f"{', '.join(accepted)}")
        starts[accepted[key]] = value
    options = {"rmax": starts.pop("rmax", opts.rmax), "bulk": opts.bulk,
               "fix": list(opts.fix), "tolerance": opts.tolerance}
    options["mechanism"] = mechanism
    # Rate constants beyond Ka and Kd keep their start in every trial fit.
    for keyword in RATE_KEYWORDS[2:len(rates)]:
        if keyword in starts:
            options[keyword] = starts.pop(keyword)
    try:
        result = fit_single_cycle(
            samples, found, max_iterations=opts.max_iterations,
            **_rate_starts(samples, found, starts, fit_single_cycle, options), **options)
    except (ValueError, TypeError) as error:
        raise InputError(str(error), file=where) from None
    result.settings.update({"file": where, "files": [str(p) for p in paths],
                            "model": opts.model, "schedule_source": source})
    if spreads:
        result.settings["injection_spreads"] = spreads
    for note in notes:
        if note not in result.warnings:
            result.warnings.append(note)
    if doubts and result.verdict() is not None:
        from . import assessment

        assessment.add_findings(result.verdict(), [("uncertain marks", doubts[0])])
    return result


# A curve that rises before the first injection found by at least this share
# of the smallest rise of an injection found (and by five standard errors of
# the levels compared) holds an injection --conc does not name.
MAX_RISE_BEFORE = 0.25


def _rise_before(curve: Curve, injections: Sequence[Injection]) -> Optional[str]:
    """Why the detected schedule misses an injection before its first one,
    or None: the curve's level at the end of its baseline against its level
    at the start, beside the rise of every injection found (the level just
    before its end against that just before its start). Fitted as found,
    the missed rise would be baseline and each concentration would go to
    the injection after its own."""
    t, y = curve.time, curve.response
    before = np.flatnonzero(t <= injections[0].start)
    n = before.size // 4
    if n < 3:
        return None
    rise = float(np.mean(y[before[-n:]]) - np.mean(y[before[:n]]))
    noise = _noise_sd(y)
    levels = []
    for injection in injections:
        ahead = np.flatnonzero(t <= injection.start)[-n:]
        inside = np.flatnonzero((t > injection.start) & (t <= injection.end))[-n:]
        if ahead.size and inside.size:
            levels.append(float(np.mean(y[inside]) - np.mean(y[ahead])))
    if not levels or not rise > 5 * noise * np.sqrt(2 / n):
        return None
    weakest = min(levels)
    if weakest > 0 and not rise >= MAX_RISE_BEFORE * weakest:
        return None
    # (An injection found that does not rise at all is no injection.)
    share = f", {rise / weakest:.0%} of the smallest rise of an injection found" \
        if weakest > 0 else ""
    return (f"curve '{curve.name}' rises by {rise:.3g} before the first injection found "
            f"(t = {injections[0].start:g}){share}: an injection may be missing from --conc "
            "or found in the wrong place; give the schedule with --injections or --schedule")


# Association rate constants tried for a start value, 1/(M·s): the half-rise
# of an injection is hidden by its bulk step, so a few short fits from a
# grid tell the basin of the optimum better than any one reading.
KA_GRID = tuple(10.0 ** e for e in np.arange(3.0, 8.5, 0.5))
GRID_ITERATIONS = 10


def _rate_starts(curves: list[Curve], found: list[list[Injection]], given: dict[str, float],
                 fit, options: dict) -> dict[str, float]:
    """Ka and Kd to start from, unless given: Kd from the log-linear decay
    after the last injection of the strongest curve, Ka the value of
    KA_GRID whose short fit ends with the smallest sum of squares."""
    top = int(np.argmax([float(np.max(np.abs(c.response))) for c in curves]))
    t, y = curves[top].time, curves[top].response
    kd = 1e-3
    last = found[top][-1]
    after = (t > last.end) & (y > 0.05 * float(np.max(np.abs(y))))
    if after.sum() >= 3:
        slope = float(np.polyfit(t[after] - last.end, np.log(y[after]), 1)[0])
        if math.isfinite(slope) and slope < 0:
            kd = min(max(-slope, 1e-6), 1.0)
    starts = {"ka": 1e5, "kd": kd}
    starts.update(given)
    if "ka" not in given:
        trials = [(fit(curves, found, ka=ka, kd=starts["kd"], max_iterations=GRID_ITERATIONS,
                       **options).statistics["chi2"], ka) for ka in KA_GRID]
        starts["ka"] = min((c, ka) for c, ka in trials if math.isfinite(c))[1] \
            if any(math.isfinite(c) for c, _ in trials) else 1e5
    return starts


def schedule_lines(result: FitResult) -> list[str]:
    """The schedules of a fit as printed after its table."""
    source = result.settings.get("schedule_source", "")
    lines = [f"injections ({source}):" if source else "injections:"]
    schedules_ = [[Injection(**i) for i in s] for s in result.settings.get("injections", [])]
    spreads = result.settings.get("injection_spreads")
    if schedules_ and not spreads and all(s == schedules_[0] for s in schedules_):
        lines.append(f"  all curves: {describe(schedules_[0])}")
        return lines
    for c, s in enumerate(schedules_):
        name = result.curves[c].name if c < len(result.curves) else ""
        label = f"curve {c + 1}"
        if name and name != label:
            label += f" ({name})"
        lines.append(f"  {label}: {describe(s)}")
        if spreads:
            sure = ", ".join(f"±{a:.2g}/{b:.2g}" for a, b in spreads[c])
            lines.append(f"    start/end within {sure} s")
    return lines
