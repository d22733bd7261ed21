"""Whether a fit worked: how the library's iteration ended and whether the
numbers it left mean anything.

Every fit gets one status, the most serious that applies, from this set:

    "ok"                the iteration reached its minimum and none of the
                        checks below objects
    "failed"            the model could not be evaluated (a sum of squares
                        that is not finite) or the library broke the fit off
                        by resetting the rate constants
    "not converged"     the iteration ended at its limit, or stalled away
                        from the minimum, or nothing was free to fit, or a
                        free parameter was left on a range limit
    "uncertain marks"   the injection and its end were detected, not given,
                        and either their bends are not clear in the data or
                        the fit misses the data by far more than their noise
                        (a misplaced mark does that); see `mark_findings`
    "outlier"           one point carries a large share of the whole sum of
                        squares (and so decides the values)
    "no binding signal" the model explains no more than a flat line per
                        curve (an F-test), or every response is the same
    "degenerate data"   the curves of a concentration series do not rise
                        with concentration, or too few points for the free
                        parameters
    "ill-conditioned"   a free parameter is not determined by the data
                        (t-value below 2, the library's own error above its
                        value, or no standard errors at all)

Each check that applies also leaves a one-line message. The thresholds are
the named constants below.

A fit whose residuals keep long runs of one sign on most curves (the runs
test of kinfit.diagnostics) gets a warning of systematic misfit beside its
status: the values may still be the best this model can do, so the status
stays what the checks above make it.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Optional

import numpy as np

from . import _checks as checks, _curve_checks, _limits, _registry, diagnostics
from ._curve_checks import LARGEST, LARGEST_AT, RUNS, SCATTER, SIGNS, WINDOW

if TYPE_CHECKING:  # pragma: no cover
    from .types import FitResult

STATUSES = ("ok", "failed", "not converged", "uncertain marks", "outlier", "no binding signal",
            "degenerate data", "ill-conditioned")

# A fit whose damping reached its limit is taken as having reached its
# minimum when the Gauss–Newton step at the result would lower chi² by less
# than one residual variance: that step would move the values by less than
# their standard errors. (The model's sum of squares has kinks where a point
# crosses the association start, so the damped steps can fail close to the
# minimum without the increment ever getting below the tolerance.)
STATIONARY_CHI2 = 1.0

# The binding model must beat a flat line per curve at this significance
# (F-test on the sums of squares): pure noise passes one time in a thousand.
SIGNIFICANCE = 1e-3

# A parameter whose estimate is less than two standard errors from zero is
# not determined by the data (roughly a 95 % interval that includes zero).
MIN_T_VALUE = 2.0

# The library's own error field above the value itself (100 %).
MAX_RELATIVE_LIBRARY_ERROR = 1.0

# One point whose squared residual is more than this share of the whole sum
# of squares dominates the fit (a spike, a cell read wrongly)...
OUTLIER_SHARE = 0.25
# ...judged only with enough points that no single one should matter.
OUTLIER_MIN_POINTS = 20

# The response levels at the end of the association must follow the
# concentrations: a rank correlation at least this high...
MIN_RANK_CORRELATION = 0.5
# ...and a spread of levels above this many residual standard deviations
# (identical curves differ by noise alone).
MIN_LEVEL_SPREAD = 3.0

# A steady-state plateau must be one: the response's mean slope over the
# last quarter of the association (or the plateau window, if longer),
# carried over the whole association, may change the level by at most this
# share (a 1:1 curve passes from about 97 % of its equilibrium)...
MAX_PLATEAU_DRIFT = 0.2
DRIFT_WINDOW = 0.25
# ...unless the slope is within this many of its standard errors of zero.
DRIFT_SIGNIFICANCE = 3.0

# Two free global parameters whose estimates correlate beyond this are
# determined only together (as Ka and Rmax are when no curve approaches
# its plateau): the report names the pair. It does not change the status.
CORRELATION_FLAG = 0.99

# Offsets whose natural value is zero: a t-value says nothing about them
# (single-cycle fits have one bulk per injection, Bulk1 … BulkK).
_OFFSETS = ("Shift", "Bulk", "Offset")

_TERMINATION_TEXT = {
    "converged": "the last accepted step was shorter than the tolerance",
    "damping limit": "no step lowered the sum of squares, even the most damped",
    "iteration limit": "the steps never became shorter than the tolerance",
    "no free parameters": "nothing was free to fit",
    "not a number": "the sum of squares is not a number, so no step could be judged",
}


@dataclass
class Assessment:
    """The verdict on one fit: `status` (one of STATUSES), whether the
    iteration reached its minimum, how it ended in words, and every
    (status, message) that the checks raised, most serious first."""

    status: str
    converged: bool
    termination: str
    termination_text: str
    findings: list[tuple[str, str]] = field(default_factory=list)

    @property
    def message(self) -> str:
        """Why the status is what it is, in one line ("" for "ok")."""
        return self.findings[0][1] if self.findings else ""


def describe_termination(termination: str, iterations: int) -> str:
    """A sentence: "iteration limit after 200 iterations: the steps …"."""
    text = _TERMINATION_TEXT.get(termination, termination)
    return f"{termination} after {iterations} iteration{'s' if iterations != 1 else ''}: {text}"


def gauss_newton_reduction(gradient: np.ndarray, covariance: np.ndarray,
                           variance: float) -> float:
    """By how many residual variances one more Gauss–Newton step would lower
    chi²: rᵀJ(JᵀJ)⁻¹Jᵀr / σ², from g = Jᵀr and the covariance σ²(JᵀJ)⁻¹ of
    the free parameters (both in the same units); NaN without them. Fits
    keep it in statistics["gauss_newton_reduction"]."""
    if not len(gradient) or not variance > 0.0:
        return math.nan
    with np.errstate(over="ignore", invalid="ignore"):
        return float(gradient @ covariance @ gradient) / (variance * variance)


@np.errstate(over="ignore", invalid="ignore")
def assess(result: "FitResult") -> Assessment:
    """Judges a finished fit."""
    gauss_newton = float(result.statistics.get("gauss_newton_reduction", math.nan))
    outcome = result.outcome
    termination = outcome.termination if outcome is not None else "converged"
    iterations = outcome.iterations if outcome is not None else 0
    stationary = termination == "damping limit" and gauss_newton < STATIONARY_CHI2
    converged = termination == "converged" or stationary
    figures = _curve_figures(result)
    curves = _Flat.of(result) if figures is None else None
    findings: list[tuple[str, str]] = []
    findings += _failure(result)
    findings += _convergence(result, termination, iterations, converged, gauss_newton)
    findings += _signal(result, curves, figures)
    findings += _degenerate(result)
    findings += _outlier(result, curves, figures)
    findings += _conditioning(result)
    findings.sort(key=lambda finding: STATUSES.index(finding[0]))
    status = findings[0][0] if findings else "ok"
    _warn_of_misfit(result, curves, figures)
    text = describe_termination(termination, iterations)
    if stationary:
        text += f"; at the minimum (one more step would lower chi² by {gauss_newton:.2g} " \
                "residual variances)"
    return Assessment(status=status, converged=converged, termination=termination,
                      termination_text=text, findings=findings)


def _curve_figures(result: "FitResult") -> Optional[np.ndarray]:
    """Curves × 7 figures from the model-curve library (the columns WINDOW
    to LARGEST_AT); None when it has no KinfitEvalCurveChecks or the curves
    are not pairs of 1-D arrays."""
    if len(result.fitted) != len(result.residuals):
        return None
    return _curve_checks.curve_figures(result.fitted, result.residuals)


@dataclass
class _Flat:
    """The model curves and residuals of all curves of a fit one after the
    other, curve c's from offsets[c] on, for the checks that look at every
    point."""

    fitted: np.ndarray
    residual: np.ndarray
    offsets: np.ndarray

    @classmethod
    def of(cls, result: "FitResult") -> "_Flat":
        fitted = [np.asarray(f, dtype=float).ravel() for f in result.fitted]
        residuals = [np.asarray(r, dtype=float).ravel() for r in result.residuals]
        offsets = np.zeros(len(residuals) + 1, dtype=np.intp)
        np.cumsum([r.size for r in residuals], out=offsets[1:])
        if not residuals:
            return cls(np.zeros(0), np.zeros(0), offsets)
        if len(fitted) != len(residuals) or any(f.size != r.size
                                                for f, r in zip(fitted, residuals)):
            fitted = [np.full(r.size, math.nan) for r in residuals]
        return cls(np.concatenate(fitted), np.concatenate(residuals), offsets)


def _warn_of_misfit(result: "FitResult", flat: Optional[_Flat] = None,
                    figures: Optional[np.ndarray] = None) -> None:
    """Adds the systematic-misfit warning to `result.warnings` when most
    curves fail the runs test. A single fit has no rival models to name, so
    the advice is a comparison with the models nested around this one."""
    if figures is not None:
        count = len(figures)
        p_values = [diagnostics.runs_figures(int(n), int(positive), int(runs))[3]
                    for n, positive, runs in figures[:, SIGNS:RUNS + 1].tolist()]
    else:
        flat = flat or _Flat.of(result)
        count = len(flat.offsets) - 1
        p_values = diagnostics.runs_p_values_flat(flat.residual, flat.offsets)
    structured = sum(p < diagnostics.RUNS_P for p in p_values)
    if not (count and structured > diagnostics.MISFIT_SHARE * count):
        return
    models = diagnostics.nested_around(result.model, _registry.names())
    advice = (f"try `kinfit compare --models {','.join(models)}` to see whether another "
              f"model fits better" if len(models) > 1 else
              "try other models with `kinfit compare`")
    advice += "; check too the injection start and end and that the curves belong together"
    warning = diagnostics.misfit_text(structured, count, advice)
    if warning not in result.warnings:
        result.warnings.append(warning)


def _failure(result: "FitResult") -> list[tuple[str, str]]:
    out = []
    total = result.statistics.get("sum_of_squares", math.nan)
    if not math.isfinite(total):
        out.append(("failed", "the sum of squares is not finite: the data hold responses the "
                              "library cannot use (non-finite or beyond single precision)"))
    if not _RESET_TEXTS.isdisjoint([p.at_limit for p in result.parameters]):
        out.append(("failed", "the library reset the rate constants during the fit (a rate "
                              "or capacity turned non-positive): the values mean nothing"))
    return out


def _convergence(result, termination, iterations, converged, reduction) -> list[tuple[str, str]]:
    out = []
    if termination == "no free parameters":
        out.append(("not converged", "nothing was free to fit: the values are the start values"))
    elif not converged and termination != "not a number":
        why = describe_termination(termination, iterations)
        if termination == "damping limit" and math.isfinite(reduction):
            why += f"; one more step would still lower chi² by {reduction:.3g} residual " \
                   "variances"
        out.append(("not converged", why))
    at_limit = [p for p in result.parameters
                if p.free and p.at_limit and not _was_reset(p)]
    for p in at_limit:
        out.append(("not converged", f"{_name(p, result)} ended at {p.at_limit}"))
    return out


def flat_line_test(result: "FitResult", curves_: Optional[_Flat] = None,
                   figures: Optional[np.ndarray] = None) -> Optional[tuple[float, float, float]]:
    """(F, p, flat-line sum of squares) of the fit against a flat line per
    curve over the same points, or None when it cannot be formed."""
    if figures is None:
        flat, points, curves = _flat_line(curves_ or _Flat.of(result))
    else:
        flat, points, curves = 0.0, 0, 0
        for count, scatter in figures[:, WINDOW:SCATTER + 1].tolist():
            if count:
                flat += scatter
                points += int(count)
                curves += 1
    chi2 = float(result.statistics.get("chi2", math.nan))
    free = int(result.statistics.get("n_free", 0))
    df1, df2 = free - curves, points - free
    if df1 <= 0 or df2 <= 0 or not math.isfinite(chi2) or not math.isfinite(flat):
        return None
    if chi2 <= 0.0:
        return (math.inf, 0.0, flat) if flat > 0.0 else (math.nan, 1.0, flat)
    f = max(flat - chi2, 0.0) / df1 / (chi2 / df2)
    return f, f_survival(f, df1, df2), flat


def _flat_line(every: _Flat) -> tuple[float, int, int]:
    """(flat-line sum of squares, points, curves with points) over the
    window of each curve."""
    window = ~np.isnan(every.fitted)
    y = every.fitted[window] + every.residual[window]
    running = np.zeros(window.size + 1, dtype=np.intp)
    np.cumsum(window, out=running[1:])
    inside = running[every.offsets]
    flat, points, curves = 0.0, 0, 0
    for c in range(len(inside) - 1):
        a, b = int(inside[c]), int(inside[c + 1])
        if a == b:
            continue
        part = y[a:b]
        deviation = part - float(part.sum()) / (b - a)  # np.mean, one call fewer
        flat += float((deviation * deviation).sum())
        points += b - a
        curves += 1
    return flat, points, curves


def _signal(result: "FitResult", curves: Optional[_Flat] = None,
            figures: Optional[np.ndarray] = None) -> list[tuple[str, str]]:
    test = flat_line_test(result, curves, figures)
    if test is None:
        return []
    f, p, flat = test
    if flat == 0.0:
        return [("no binding signal", "every curve is flat: there is no signal to fit")]
    if not p < SIGNIFICANCE:
        return [("no binding signal",
                 f"the model explains no more than a flat line per curve (F = {f:.3g}, "
                 f"p = {p:.2g}, needed below {SIGNIFICANCE:g}): the values mean nothing")]
    return []


def association_levels(result: "FitResult") -> list[float]:
    """Per curve, the response at the end of the association (median of its
    last tenth) above the baseline before it (median of the points before
    the association start; 0 when there are none); NaN for a curve without
    association points."""
    ta = float(result.settings.get("association_start", math.nan))
    td = float(result.settings.get("dissociation_start", math.nan))
    if not result.curves:
        return []
    levels = _curve_checks.association_levels([c.time for c in result.curves],
                                              [c.response for c in result.curves], ta, td)
    if levels is not None:
        return levels
    times = [np.asarray(c.time, dtype=float).ravel() for c in result.curves]
    responses = [np.asarray(c.response, dtype=float).ravel() for c in result.curves]
    if any(t.size != y.size for t, y in zip(times, responses)):
        return [_association_level(t, y, ta, td) for t, y in zip(times, responses)]
    offsets = np.zeros(len(times) + 1, dtype=np.intp)
    np.cumsum([t.size for t in times], out=offsets[1:])
    t, y = np.concatenate(times), np.concatenate(responses)
    finite = np.isfinite(y)
    inside = np.flatnonzero((t > ta) & (t <= td) & finite)
    before = np.flatnonzero((t <= ta) & finite)
    inside_bounds = np.searchsorted(inside, offsets)
    before_bounds = np.searchsorted(before, offsets)
    tails, bases, found = [], [], []
    for c in range(len(times)):
        a, b = int(inside_bounds[c]), int(inside_bounds[c + 1])
        found.append(a < b)
        tails.append(inside[b - max(1, (b - a) // 10):b] if a < b else inside[:0])
        bases.append(before[before_bounds[c]:before_bounds[c + 1]])
    tail_levels, base_levels = _medians(y, tails), _medians(y, bases)
    return [tail - (base if base is not None else 0.0) if ok else math.nan
            for ok, tail, base in zip(found, tail_levels, base_levels)]


def _medians(values: np.ndarray, segments: list[np.ndarray]) -> list[Optional[float]]:
    """_median of values[s] for each increasing index array s (None for an
    empty one); runs of consecutive indices of one length are sorted
    together, one row each."""
    out: list[Optional[float]] = [None] * len(segments)
    runs: dict[int, list[tuple[int, int]]] = {}
    for i, indices in enumerate(segments):
        n = indices.size
        if n and int(indices[-1]) - int(indices[0]) == n - 1:
            runs.setdefault(n, []).append((i, int(indices[0])))
        elif n:
            out[i] = _median(values[indices])
    for n, members in runs.items():
        firsts = np.array([first for _, first in members])
        rows = np.sort(values[firsts[:, None] + np.arange(n)], axis=1)
        middle = n // 2
        column = rows[:, middle] if n % 2 else (rows[:, middle - 1] + rows[:, middle]) / 2.0
        for (i, _), value in zip(members, column.tolist()):
            out[i] = value
    return out


def _take(values: np.ndarray, indices: np.ndarray) -> np.ndarray:
    """values[indices] for increasing indices, a slice when they are
    consecutive (as the points of a time range are)."""
    if indices.size and int(indices[-1]) - int(indices[0]) == indices.size - 1:
        return values[int(indices[0]):int(indices[-1]) + 1]
    return values[indices]


def _association_level(t: np.ndarray, y: np.ndarray, ta: float, td: float) -> float:
    inside = np.flatnonzero((t > ta) & (t <= td) & np.isfinite(y))
    if inside.size == 0:
        return math.nan
    tail = y[inside[-max(1, inside.size // 10):]]
    before = y[(t <= ta) & np.isfinite(y)]
    base = _median(before) if before.size else 0.0
    return _median(tail) - base


def _median(values: np.ndarray) -> float:
    """np.median of finite values, from one sort (np.median's own checks
    cost more than the sort of a curve's points)."""
    ordered = np.sort(values)
    middle = ordered.size // 2
    if ordered.size % 2:
        return float(ordered[middle])
    return float((ordered[middle - 1] + ordered[middle]) / 2.0)


def _concentration_series(model: str) -> bool:
    """Kinetic models whose curves differ by concentration alone: their
    levels must follow it."""
    facts = _registry.models().get(model)
    return facts is not None and facts.kinetic and facts.uses_concentration


def _degenerate(result: "FitResult") -> list[tuple[str, str]]:
    out = []
    dof = result.statistics.get("dof", 1)
    if dof <= 0:
        out.append(("degenerate data", f"{result.statistics.get('n_points', 0)} points leave no "
                                       f"degrees of freedom for the free parameters"))
    if not _concentration_series(result.model):
        return out
    pairs = [(c.concentration, level) for c, level in zip(result.curves,
                                                          association_levels(result))
             if math.isfinite(level)]
    if len({c for c, _ in pairs}) < 2:
        return out
    levels = [level for _, level in pairs]
    spread = float(max(levels) - min(levels))
    sd = float(result.statistics.get("residual_sd", math.nan))
    if math.isfinite(sd) and spread <= MIN_LEVEL_SPREAD * sd:
        out.append(("degenerate data",
                    f"the curves do not depend on concentration: their levels differ by "
                    f"{spread:.3g}, within {MIN_LEVEL_SPREAD:g} residual SDs ({sd:.3g})"))
    elif not (rank := _rank_correlation_of(_rank_list([c for c, _ in pairs]),
                                           _rank_list(levels))) >= MIN_RANK_CORRELATION:
        out.append(("degenerate data",
                    f"the curves do not rise with concentration (rank correlation of level "
                    f"and concentration {rank:.2f}, needed {MIN_RANK_CORRELATION:g})"))
    return out


def _outlier(result: "FitResult", curves: Optional[_Flat] = None,
             figures: Optional[np.ndarray] = None) -> list[tuple[str, str]]:
    chi2 = float(result.statistics.get("chi2", math.nan))
    if not chi2 > 0.0 or not math.isfinite(chi2):
        return []
    if result.statistics.get("n_points", 0) < OUTLIER_MIN_POINTS:
        return []
    worst, where = 0.0, None
    if figures is not None:
        # The first largest square of all: that of the first curve holding it.
        for c, (largest, at) in enumerate(figures[:, LARGEST:LARGEST_AT + 1].tolist()):
            if largest > worst:
                worst, where = largest, (c, int(at))
    else:
        every = curves or _Flat.of(result)
        squares = np.where(np.isnan(every.residual), 0.0, every.residual) ** 2
        k = int(np.argmax(squares)) if squares.size else 0
        if squares.size and float(squares[k]) > worst:
            c = int(np.searchsorted(every.offsets, k, side="right")) - 1
            worst, where = float(squares[k]), (c, k - int(every.offsets[c]))
    share = worst / chi2
    if where is None or not share > OUTLIER_SHARE:
        return []
    c, i = where
    curve = result.curves[c]
    label = checks.label(c, curve)
    return [("outlier", f"one point carries {share:.0%} of the sum of squares: {label} at "
                        f"t = {checks.file_time(curve, curve.time[i]):g} (response "
                        f"{curve.response[i]:.6g})")]


def plateau_drift(result: "FitResult", width: float) -> list[tuple[str, str]]:
    """The curves of a steady-state fit whose responses still change over
    the plateau window: their plateaus are not the equilibrium, and the KD
    fitted to them is biased."""
    ta = float(result.settings["association_start"])
    td = float(result.settings["dissociation_start"])
    offset = result.value("Offset") if any(p.name == "Offset"
                                          for p in result.parameters) else 0.0
    width = max(width, DRIFT_WINDOW * (td - ta))
    drifting = []
    for i, curve in enumerate(result.curves):
        t, y = np.asarray(curve.time, float), np.asarray(curve.response, float)
        window = (t >= td - width) & (t <= td) & np.isfinite(y)
        if np.count_nonzero(window) < 3:
            continue
        x, v = t[window] - np.mean(t[window]), y[window]
        slope = float(np.sum(x * v) / np.sum(x * x))
        scatter = v - np.mean(v) - slope * x
        se = math.sqrt(float(np.sum(scatter ** 2)) / (x.size - 2) / float(np.sum(x * x)))
        level = float(np.mean(v)) - offset
        change = abs(slope) * (td - ta)
        if level > 0 and abs(slope) > DRIFT_SIGNIFICANCE * se and \
                change > MAX_PLATEAU_DRIFT * level:
            drifting.append(f"{checks.label(i, curve)} ({change / level:.0%})")
    if not drifting:
        return []
    return [("degenerate data",
             f"not at steady state: the response still changes at the end of the association "
             f"(slope × association length, share of the level: {', '.join(drifting)}); the "
             f"KD of these plateaus is biased: lengthen the injection or fit a kinetic model")]


def add_findings(verdict: Assessment, findings: list[tuple[str, str]]) -> None:
    """Findings a model's own check adds after the common ones; the status
    follows the most serious."""
    verdict.findings = sorted(verdict.findings + findings,
                              key=lambda finding: STATUSES.index(finding[0]))
    if verdict.findings:
        verdict.status = verdict.findings[0][0]


# A fit whose residual SD is this many times the point-to-point noise of its
# residuals misses the data systematically: correlated instrument noise
# (neighbours correlated by up to about 0.94) stays below it.
MAX_MISFIT_RATIO = 4.0


def mark_findings(result: "FitResult",
                  preparation: Optional[dict] = None) -> list[tuple[str, str]]:
    """Findings on detected time marks (`preparation`, the preparation's
    settings, by default the result's own): marks the detection itself
    doubts, and a systematic misfit (residual SD many times the noise) of a
    fit whose marks were detected rather than given, for which wrong marks
    are the first suspect."""
    if preparation is None:
        preparation = result.settings.get("preparation", {})
    if not preparation.get("phases_detected"):
        return []
    advice = "give --association-start and --dissociation-start"
    if preparation.get("marks_doubt"):
        return [("uncertain marks", f"{preparation['marks_doubt']}: {advice}")]
    noise = _point_noise(result.residuals)
    sd = float(result.statistics.get("residual_sd", math.nan))
    if noise > 0 and sd > MAX_MISFIT_RATIO * noise:
        return [("uncertain marks", f"the residual SD ({sd:.3g}) is {sd / noise:.2g} times the "
                                    f"noise of the data ({noise:.3g}) and the injection and its "
                                    f"end were detected: they may be wrong; {advice} (if the "
                                    "fit still misses the data, the model may not describe it: "
                                    "kinfit compare)")]
    return []


def _point_noise(residuals: list) -> float:
    """The noise of the residuals from their point-to-point differences,
    pooled over the curves (robust to a systematic misfit, which changes
    slowly from point to point)."""
    variances, counts = [], []
    for r in residuals:
        d = np.diff(np.asarray(r, dtype=float).ravel())
        d = d[np.isfinite(d)]
        if d.size < 10:
            continue
        sd = _median(np.abs(d - _median(d))) * 1.4826 / math.sqrt(2.0)
        variances.append(sd * sd)
        counts.append(d.size)
    return math.sqrt(float(np.average(variances, weights=counts))) if counts else math.nan


def _offset(name: str) -> bool:
    return name in _OFFSETS or (name.startswith("Bulk") and name[4:].isdigit())


def _conditioning(result: "FitResult") -> list[tuple[str, str]]:
    out = []
    weak = []
    free = [p for p in result.parameters if p.free and not _offset(p.name)]
    for p in free:
        if math.isfinite(p.t_value) and abs(p.t_value) < MIN_T_VALUE:
            weak.append(f"{_name(p, result)} (t = {p.t_value:.2g})")
        elif (math.isfinite(p.library_error) and p.value != 0.0
              and abs(p.library_error / p.value) > MAX_RELATIVE_LIBRARY_ERROR):
            weak.append(f"{_name(p, result)} (library error {abs(p.library_error / p.value):.0%})")
    if weak:
        out.append(("ill-conditioned", "not determined by the data: " + ", ".join(weak)))
    if free and all(not math.isfinite(p.standard_error) for p in free) \
            and result.statistics.get("dof", 0) > 0:
        out.append(("ill-conditioned", "no standard errors could be computed: the free "
                                       "parameters are not determined separately"))
    return out


@dataclass
class Correlation:
    """The correlation matrix of the free global parameters and the pairs
    whose |r| exceeds CORRELATION_FLAG."""

    names: list[str]
    matrix: np.ndarray
    flagged: list[tuple[str, str, float]]


def correlation(result: "FitResult") -> Correlation:
    cov = result.covariance
    rows = [i for i, (_, curve) in enumerate(result.covariance_parameters) if curve is None]
    names = [result.covariance_parameters[i][0] for i in rows]
    if cov is None or not rows:
        return Correlation(names, np.zeros((len(rows), len(rows))), [])
    cov = np.asarray(cov, dtype=float)
    k = len(rows)
    # The global parameters come first: their block is the leading one.
    block = cov[:k, :k] if rows[-1] == k - 1 else cov[np.ix_(rows, rows)]
    with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
        scale = np.sqrt(block.diagonal())
        matrix = block / (scale[:, None] * scale[None, :])
    values = matrix.tolist()
    flagged = [(names[i], names[j], values[i][j])
               for i in range(k) for j in range(i + 1, k)
               if abs(values[i][j]) > CORRELATION_FLAG]
    return Correlation(names, matrix, flagged)


_RESET_TEXTS = frozenset(reset.description for reset in _limits.RESETS)


def _was_reset(p) -> bool:
    """The estimate ended on the values the library assigns when a fit breaks
    down (kinfit._limits.RESETS)."""
    return p.at_limit is not None and p.at_limit in _RESET_TEXTS


def _name(p, result: "FitResult") -> str:
    return checks.slot(p.name, p.curve, result.curves)


def rank_correlation(x: np.ndarray, y: np.ndarray) -> float:
    """Spearman's rank correlation (average ranks for ties); NaN when either
    side is constant."""
    return _rank_correlation_of(_rank_list(np.asarray(x, dtype=float)),
                                _rank_list(np.asarray(y, dtype=float)))


def _rank_correlation_of(rx: list[float], ry: list[float]) -> float:
    n = len(rx)
    if not n:
        return math.nan
    # Ranks are multiples of ½: their sums are exact in any order.
    mx, my = sum(rx) / n, sum(ry) / n
    dx, dy = [v - mx for v in rx], [v - my for v in ry]
    sx = math.sqrt(sum([v * v for v in dx]) / n)
    sy = math.sqrt(sum([v * v for v in dy]) / n)
    if sx == 0.0 or sy == 0.0:
        return math.nan
    return sum([a * b for a, b in zip(dx, dy)]) / n / (sx * sy)


def _ranks(values: np.ndarray) -> np.ndarray:
    return np.array(_rank_list(values), dtype=float)


def _rank_list(values) -> list[float]:
    """0-based ranks of an array or a list of numbers, ties sharing the
    mean of their places."""
    if isinstance(values, list):
        listed = values
    else:
        listed = values.tolist() if values.ndim == 1 else None
    if listed is not None and not any(v != v for v in listed):
        # Without NaN, Python's stable sort orders as the stable argsort.
        order = sorted(range(len(listed)), key=listed.__getitem__)
        sorted_values = [listed[k] for k in order]
    else:
        values = np.asarray(values, dtype=float)
        order = np.argsort(values, kind="mergesort").tolist()
        sorted_values = values[order].tolist()
    ranks = [0.0] * len(order)
    i = 0
    while i < len(order):
        j = i
        while j + 1 < len(order) and sorted_values[j + 1] == sorted_values[i]:
            j += 1
        for k in order[i:j + 1]:
            ranks[k] = (i + j) / 2.0
        i = j + 1
    return ranks


def f_survival(f: float, df1: int, df2: int) -> float:
    """P(F > f) for the F distribution with (df1, df2) degrees of freedom:
    the regularised incomplete beta I_x(df2/2, df1/2), x = df2/(df2 + df1·f)."""
    if not f > 0.0:
        return 1.0
    if math.isinf(f):
        return 0.0
    return regularized_beta(df2 / (df2 + df1 * f), df2 / 2.0, df1 / 2.0)


def regularized_beta(x: float, a: float, b: float) -> float:
    """I_x(a, b) by its continued fraction (modified Lentz), on the side
    where it converges fast."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    log_front = (math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b)
                 + a * math.log(x) + b * math.log1p(-x))
    if x < (a + 1.0) / (a + b + 2.0):
        return math.exp(log_front) * _beta_fraction(x, a, b) / a
    return 1.0 - math.exp(log_front) * _beta_fraction(1.0 - x, b, a) / b


def _beta_fraction(x: float, a: float, b: float) -> float:
    tiny = 1e-300
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1.0)
    d = 1.0 / (d if abs(d) > tiny else tiny)
    h = d
    for m in range(1, 10000):
        for numerator in (m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                          -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))):
            d = 1.0 + numerator * d
            d = 1.0 / (d if abs(d) > tiny else tiny)
            c = 1.0 + numerator / c
            c = c if abs(c) > tiny else tiny
            h *= d * c
        if abs(d * c - 1.0) < 1e-15:
            break
    return h
