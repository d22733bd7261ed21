"""Which model the data support: every named model fitted to the same
curves with the same nuisance terms, ranked by AICc.

With n points in the fitting window, sum of squares S and k = p + 1
estimated quantities (the p free parameters and the noise variance):

    AIC  = n·ln(S/n) + 2k,   AICc = AIC + 2k(k + 1)/(n − k − 1),
    BIC  = n·ln(S/n) + k·ln n,

ΔAICc is the distance to the best model of the group and the Akaike
weight exp(−Δ/2)/Σexp(−Δ/2) the share of support. Models are ranked only
against models fitted to the same points with equations of the same
family (the seed's one-site models estimate the dissociation start level
from the data; the bi-exponential and dissociation models see only one
phase): each such group is ranked on its own.

For a nested pair (the simpler model a special case of the larger) both
fitted, the F-test of the extra parameters:
F = ((S₀ − S₁)/(p₁ − p₀)) / (S₁/(n − p₁)).

Every model gets the same Shift and Bulk treatment: a term that one model
of a group cannot fit is held (at each curve's given value) for all of
them, since AICc would otherwise reward the model with fewer of them. A
free Shift moves the start of a curve's fitting window, so the fits of a
group may hold different points: they are then scored on the points all
of them hold.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import Any, Iterable, Mapping, Optional, Sequence

import numpy as np

from . import _checks as checks
from . import _registry
from . import refit as rf
from . import guess
from .guess import rate_starts
from .diagnostics import NESTED, Diagnostics, diagnose, with_misfit_advice
from .fitting import response_scale_for
from .types import Curve, FitResult

# ΔAICc below which two models are not told apart, and above which the
# support for the better one is strong (the usual reading of Akaike's
# criterion: under 2 both are plausible, beyond 10 the worse has
# essentially none).
INDISTINCT = 2.0
STRONG = 10.0
# The larger model of a nested pair is chosen only when its F-test also
# finds the extra parameters needed at this level: AICc alone takes the
# larger model in about one data set of twenty made with the simpler.
F_LEVEL = 0.01
# Runs of a fit that has not converged, each from where the last stopped.
RESTARTS = 3


@dataclass
class Score:
    model: str
    result: Optional[FitResult]
    group: str
    n_points: int = 0
    n_free: int = 0
    sse: float = math.nan
    residual_sd: float = math.nan
    aicc: float = math.nan
    bic: float = math.nan
    delta: float = math.nan
    weight: float = math.nan
    status: str = ""
    error: str = ""
    starts_tried: int = 1

    def to_dict(self) -> dict:
        return {"model": self.model, "group": self.group, "n_points": self.n_points,
                "parameters": self.n_free, "sum_of_squares": self.sse,
                "residual_sd": self.residual_sd, "aicc": self.aicc, "bic": self.bic,
                "delta_aicc": self.delta, "akaike_weight": self.weight, "status": self.status,
                "error": self.error, "starts_tried": self.starts_tried}


@dataclass
class NestedTest:
    simpler: str
    larger: str
    f: float
    p: float
    df_extra: int
    df_residual: int

    def to_dict(self) -> dict:
        return dict(vars(self))


@dataclass
class Comparison:
    """The ranked scores (group by group, best first), the F-tests of the
    nested pairs, the model the data support (`choice`, None when they
    cannot tell the best ones apart) and the verdict in words."""

    scores: list[Score]
    tests: list[NestedTest]
    verdict: str
    choice: Optional[str]
    distinguishable: bool
    notes: list[str] = field(default_factory=list)
    diagnostics: dict[str, Diagnostics] = field(default_factory=dict)
    settings: dict[str, Any] = field(default_factory=dict)

    def score(self, model: str) -> Score:
        for s in self.scores:
            if s.model == model:
                return s
        raise KeyError(model)

    def result(self, model: str) -> FitResult:
        found = self.score(model).result
        if found is None:
            raise KeyError(f"the {model} model was not fitted: {self.score(model).error}")
        return found

    def best(self, count: int = 2) -> list[FitResult]:
        """The results of the `count` best models of the first group."""
        group = self.scores[0].group if self.scores else ""
        return [s.result for s in self.scores
                if s.group == group and s.result is not None][:count]

    def table(self) -> str:
        return format_table(self)

    def to_dict(self) -> dict:
        return {"scores": [s.to_dict() for s in self.scores],
                "nested_tests": [t.to_dict() for t in self.tests],
                "verdict": self.verdict, "choice": self.choice,
                "distinguishable": self.distinguishable, "notes": list(self.notes),
                "diagnostics": {k: d.to_dict() for k, d in self.diagnostics.items()},
                "settings": self.settings}


# --------------------------------------------------------------------------
# criteria


def criteria(sse: float, n: int, p: int) -> tuple[float, float]:
    """(AICc, BIC) of a least-squares fit with p free parameters on n
    points (the noise variance counted as one more)."""
    k = p + 1
    if not (sse > 0 and n > k + 1):
        return math.nan, math.nan
    core = n * math.log(sse / n)
    aicc = core + 2 * k + 2 * k * (k + 1) / (n - k - 1)
    return aicc, core + k * math.log(n)


def akaike_weights(aicc: Sequence[float]) -> tuple[np.ndarray, np.ndarray]:
    values = np.asarray(aicc, dtype=float)
    finite = np.isfinite(values)
    delta = np.full(values.shape, math.nan)
    weight = np.full(values.shape, math.nan)
    if finite.any():
        delta[finite] = values[finite] - values[finite].min()
        w = np.exp(-0.5 * delta[finite])
        weight[finite] = w / w.sum()
    return delta, weight


def f_test(simpler: Score, larger: Score) -> Optional[NestedTest]:
    from scipy.stats import f as f_distribution

    extra = larger.n_free - simpler.n_free
    dof = larger.n_points - larger.n_free
    if extra <= 0 or dof <= 0 or simpler.n_points != larger.n_points:
        return None
    if not (math.isfinite(simpler.sse) and math.isfinite(larger.sse) and larger.sse > 0):
        return None
    gain = max(simpler.sse - larger.sse, 0.0)
    f = (gain / extra) / (larger.sse / dof)
    return NestedTest(simpler.model, larger.model, f, float(f_distribution.sf(f, extra, dof)),
                      extra, dof)


# --------------------------------------------------------------------------
# fitting the models


def _group(model: str) -> str:
    s = rf.recipe(model)
    return f"{s.family}, {s.window}"


def _nuisance_fix(models: Sequence[str], fix: Iterable[str]) -> tuple[dict[str, set], list]:
    """The Shift/Bulk terms held per model: the user's, plus within each
    group every term one of its models cannot fit."""
    wanted = {str(f).lower() for f in fix}
    held: dict[str, set] = {}
    notes = []
    groups: dict[str, list[str]] = {}
    for m in models:
        groups.setdefault(_group(m), []).append(m)
    for members in groups.values():
        for term in ("Shift", "Bulk"):
            able = [m for m in members if term in rf.recipe(m).nuisance]
            unable = [m for m in members if term not in rf.recipe(m).nuisance]
            hold = term.lower() in wanted
            if not hold and able and unable:
                hold = True
                notes.append(f"{term} held at each curve's value for {', '.join(able)}: "
                             f"{', '.join(unable)} cannot fit it, and the comparison needs "
                             f"the same {term} terms for every model")
            if hold:
                for m in able:
                    held.setdefault(m, set()).add(term)
    return held, notes


# One-site models: the base of the comparison, fitted first; the other
# models start from its rate constants.
ONE_SITE = ("one-to-one", "standard")
# Further starts of the one-site fit, tried beside the estimate from the
# data (a fit from a poor start can stop far from the optimum).
ONE_SITE_GRID = ((1e5, 1e-3), (1e6, 1e-2), (1e4, 1e-4))


def _rates_from(model: str, ka: float, kd: float, curves: Sequence[Curve],
                swap: bool = False, step: float = 10.0, change: float = 1.0
                ) -> dict[str, float]:
    """Start keywords of the model's rate constants from a one-site (ka, kd):
    the association rate constants at ka, ka/step, …, the dissociation rate
    constants at kd, kd·step, … (reversed with `swap`, so that two
    components start in the other order), a first-order change at
    change·kd, a rate per response unit at change times the model's own
    guess from (ka, kd) (its value depends on the unit of the data)."""
    info = _registry.model(model)
    per_unit = guess.per_response_unit(model)
    second = [p.name for p in info.globals if p.name.startswith("Ka") and "M" in p.unit]
    first = [p.name for p in info.globals if p.name.startswith("Ka") and "M" not in p.unit
             and p.name not in per_unit]
    off = [p.name for p in info.globals if p.name.startswith("Kd")]
    values = {}
    order = list(range(len(second)))[::-1] if swap else list(range(len(second)))
    for k, name in zip(order, second):
        values[name] = ka / step ** k
    for k, name in zip(order + list(range(len(order), len(off))), off):
        values[name] = kd * step ** k
    for name in first:
        values[name] = change * kd
    if first and len(off) > len(second):
        # The reverse of a change (two-state): as fast as the forward step.
        values[off[-1]] = change * kd
    out = {_registry.argument_name(n): v for n, v in values.items()}
    own = guess.starts_from(model, ka, kd, curves)
    for name in per_unit:
        keyword = _registry.argument_name(name)
        out[keyword] = change * own[keyword]
    return out


def _start_sets(model: str, base: Optional[FitResult], starts: Mapping[str, float],
                options: Mapping[str, Any], guessed: Mapping[str, float],
                curves: Sequence[Curve]) -> list[dict[str, Any]]:
    """Start keywords to try for `model`: for the one-site base the user's
    starts, else the estimate from the data and a small grid; for the other
    models starts from the base fit, and for models with two components or
    a change after binding (several minima) the components in both orders
    and changes of several speeds."""
    user = dict(options)
    if model in ONE_SITE:
        if starts:
            return [dict(user, **starts)]
        first = [dict(guessed)] if guessed else []
        return [dict(user, **g) for g in first + [{"ka": a, "kd": d} for a, d in ONE_SITE_GRID]]
    ka = base.value("Ka") if base else starts.get("ka", guessed.get("ka", 1e5))
    kd = base.value("Kd") if base else starts.get("kd", guessed.get("kd", 1e-3))
    info = _registry.model(model)
    names = {p.name for p in info.globals}
    second = [n for n in names if n.startswith("Ka") and "M" in info.parameter(n).unit]
    # A change after binding, or a second step per response unit (the
    # bivalent analyte's second arm): minima of several speeds.
    first = [n for n in names if n.startswith("Ka") and "M" not in info.parameter(n).unit]
    if not any(n.startswith(("Ka", "Kd")) for n in names):
        return [dict(user)]
    base_rates = _rates_from(model, ka, kd, curves)
    if "Kt" in names:
        return [dict(user, **base_rates, kt=kt) for kt in (1e8, 1e10)]
    variants = [base_rates]
    if len(second) >= 2:
        variants += [_rates_from(model, ka, kd, curves, swap=True),
                     _rates_from(model, ka * 3, kd * 3, curves, step=9.0)]
    if first:
        variants = [_rates_from(model, ka, kd, curves, change=c) for c in (10.0, 1.0, 0.1)]
    return [dict(user, **v) for v in variants]


def _fit_best(model: str, curves: list[Curve], common: dict, start_sets: list[dict],
              fix: set) -> tuple[Optional[FitResult], str, int]:
    function = rf.fit_function(model)
    best: Optional[FitResult] = None
    error = ""
    recipe = rf.recipe(model)
    for starts in start_sets:
        keywords = dict(common)
        if not recipe.takes_rmax:
            keywords.pop("rmax", None)
        if guess.per_response_unit(model):
            # A rate per response unit ties the fit to the data's own units:
            # the model takes no common scale (its sum of squares is in the
            # data's units like every other's).
            keywords["response_scale"] = None
        keywords.update(starts)
        held = set(fix) | {str(f) for f in keywords.pop("fix", ())}
        if held:
            keywords["fix"] = sorted(held)
        try:
            result = function(curves, **keywords)
        except (ValueError, TypeError) as e:
            error = str(e)
            continue
        if best is None or _better(result, best):
            best = result
    return _polished(best), error, len(start_sets)


def _polished(result: Optional[FitResult]) -> Optional[FitResult]:
    """A fit that stopped short of its minimum, run again from where it
    stopped (at most RESTARTS times) while that lowers the sum of squares:
    a comparison must not rank a model by a fit that had not finished."""
    for _ in range(RESTARTS):
        if result is None or rf.broke_down(result) or getattr(result, "converged", True):
            return result
        try:
            again = rf.from_result(result).run()
        except ValueError:
            return result
        if not rf.sum_of_squares(again) < rf.sum_of_squares(result):
            return result
        result = again
    return result


def _better(a: FitResult, b: FitResult) -> bool:
    a_bad, b_bad = rf.broke_down(a), rf.broke_down(b)
    if a_bad != b_bad:
        return b_bad
    return rf.sum_of_squares(a) < rf.sum_of_squares(b)


def compare(curves: Sequence[Curve], models: Sequence[str], *, association_start: float,
            dissociation_start: float, rmax: str = "global", fix: Iterable[str] = (),
            starts: Optional[Mapping[str, float]] = None,
            options: Optional[Mapping[str, Mapping[str, Any]]] = None,
            tolerance: float = 1e-6, max_iterations: int = 200,
            response_scale: Optional[float] = None) -> Comparison:
    """Fits every model of `models` (names of the registry, kinfit.refit.models()) to
    `curves` and ranks them. `fix` names nuisance terms held for every
    model ("Shift", "Bulk"); `starts` gives start values of the one-site
    rates ("ka", "kd"; the other models start from the one-site fit);
    `options` per model gives further keywords (e.g. {"heterogeneous":
    {"fraction": 0.5}}). All models see the same response scale."""
    curves = checks.curve_list(curves)
    names = _model_names(models)
    options = {k: dict(v) for k, v in (options or {}).items()}
    for key in options:
        if key not in names:
            raise ValueError(f"options given for {key!r}, which is not among the models "
                             f"compared ({', '.join(names)})")
    if str(rmax).lower() == "local" and "heterogeneous" in names:
        raise ValueError("the heterogeneous-analyte model fits only a shared Rmax: compare it "
                         "with rmax global")
    scale = response_scale if response_scale is not None else response_scale_for(curves)
    common = dict(association_start=association_start, dissociation_start=dissociation_start,
                  tolerance=tolerance, max_iterations=max_iterations, response_scale=scale,
                  rmax=rmax)
    fix = [str(f) for f in ([fix] if isinstance(fix, str) else fix)]
    unknown = [f for f in fix if f.lower() not in ("shift", "bulk")]
    if unknown:
        raise ValueError(f"a comparison holds only the terms every model shares (Shift, "
                         f"Bulk), not {', '.join(unknown)}")
    held, notes = _nuisance_fix(names, fix)
    starts = dict(starts or {})
    order = sorted(names, key=lambda m: 0 if m in ONE_SITE else 1)
    guessed = {m: rate_starts(m, curves, association_start, dissociation_start)
               for m in names if m in ONE_SITE}
    fitted: dict[str, Score] = {}
    base: Optional[FitResult] = None
    for model in order:
        sets = _start_sets(model, base, starts, options.get(model, {}), guessed.get(model, {}),
                          curves)
        result, error, tried = _fit_best(model, curves, common, sets, held.get(model, set()))
        score = Score(model=model, result=result, group=_group(model), starts_tried=tried)
        if result is None:
            score.status, score.error = "not fitted", error or "the fit failed"
        else:
            _fill(score, result)
            if model in ONE_SITE and base is None:
                base = result
        fitted[model] = score
    notes += _on_shared_points([fitted[m] for m in names])
    scores = _rank([fitted[m] for m in names])
    tests = [t for simpler, larger in NESTED if simpler in fitted and larger in fitted
             and fitted[simpler].result is not None and fitted[larger].result is not None
             for t in [f_test(fitted[simpler], fitted[larger])] if t is not None]
    choice, distinguishable, verdict = _verdict(scores, tests)
    diagnostics = {}
    for s in scores:
        if s.result is None:
            continue
        better = [o.model for o in scores if o.group == s.group and o.result is not None
                  and math.isfinite(o.delta) and o.delta + INDISTINCT < s.delta]
        diagnostics[s.model] = diagnose(s.result, better=better)
        s.result.warnings = with_misfit_advice(s.result.warnings,
                                               diagnostics[s.model].warnings)
    settings = dict(common, models=names, fix=sorted(fix), held={m: sorted(v) for m, v
                                                                   in held.items()},
                    options=options, starts=starts)
    return Comparison(scores=scores, tests=tests, verdict=verdict, choice=choice,
                      distinguishable=distinguishable, notes=notes, diagnostics=diagnostics,
                      settings=settings)


def _model_names(models: Sequence[str]) -> list[str]:
    if isinstance(models, str):
        models = [m for m in models.split(",") if m.strip()]
    names = []
    for m in models:
        name = str(m).strip()
        rf.recipe(name)
        if name in names:
            raise ValueError(f"the model {name} is named twice")
        names.append(name)
    if len(names) < 2:
        raise ValueError("a comparison needs at least two models")
    return names


def _fill(score: Score, result: FitResult) -> None:
    st = result.statistics
    score.n_points = int(st["n_points"])
    score.n_free = int(st["n_free"])
    score.sse = rf.sum_of_squares(result)
    score.residual_sd = float(st.get("residual_sd", math.nan))
    score.aicc, score.bic = criteria(score.sse, score.n_points, score.n_free)
    score.status = rf.status_of(result)


def _on_shared_points(scores: list[Score]) -> list[str]:
    """Scores each group's fits on the points every one of their windows
    holds, when the windows differ.

    A curve's window begins after its own association start plus Shift, so
    with Shift free each model ends with windows of its own (a fit that
    moves the start earlier takes in points of the baseline). Criteria
    over different points are not comparable; over the shared points they
    are, and every fit counted each of those points. Windows that agree
    leave the fit's own figures as they are."""
    groups: dict[str, list[Score]] = {}
    for s in scores:
        if s.result is not None:
            groups.setdefault(s.group, []).append(s)
    notes = []
    for members in groups.values():
        windows = [[np.isfinite(np.asarray(r, dtype=float)) for r in s.result.residuals]
                   for s in members]
        shapes = {tuple(w.shape for w in each) for each in windows}
        if len(members) < 2 or len(shapes) != 1:
            continue  # one fit, or points not aligned: _rank decides
        shared = [np.logical_and.reduce(column) for column in zip(*windows)]
        if all(all(np.array_equal(w, c) for w, c in zip(each, shared)) for each in windows):
            continue
        for s in members:
            residuals = [np.asarray(r, dtype=float)[c] for r, c in zip(s.result.residuals,
                                                                       shared)]
            s.sse = float(sum(r @ r for r in residuals))
            s.n_points = int(sum(c.sum() for c in shared))
            dof = s.n_points - s.n_free
            s.residual_sd = math.sqrt(s.sse / dof) if dof > 0 else math.nan
            s.aicc, s.bic = criteria(s.sse, s.n_points, s.n_free)
        counts = sorted(int(s.result.statistics["n_points"]) for s in members)
        own = (f"{counts[0]} each" if counts[0] == counts[-1]
               else f"{counts[0]} to {counts[-1]}")
        notes.append(f"{_listing([s.model for s in members])} start their fitting windows "
                     f"at different times (Shift free): they are ranked on the "
                     f"{members[0].n_points} points all their windows hold (their own hold "
                     f"{own}), and their sums of squares and residual SDs are over those "
                     f"points")
    return notes


def _rank(scores: list[Score]) -> list[Score]:
    groups: dict[str, list[Score]] = {}
    for s in scores:
        groups.setdefault(s.group, []).append(s)
    ranked = []
    for members in groups.values():
        if len({s.n_points for s in members if s.result is not None}) > 1:
            # Models of a group see the same window; a different count of
            # points means one of them left points out: no ranking.
            for s in members:
                s.delta = s.weight = math.nan
            ranked += members
            continue
        delta, weight = akaike_weights([s.aicc for s in members])
        for s, d, w in zip(members, delta, weight):
            s.delta, s.weight = float(d), float(w)
        ranked += sorted(members, key=lambda s: (math.isnan(s.delta), s.delta))
    return ranked


def _verdict(scores: list[Score], tests: list[NestedTest]) -> tuple[Optional[str], bool, str]:
    """(choice, told apart, words) for the best-ranked group.

    The models within INDISTINCT of the best are all plausible: the data
    cannot tell them apart, and the simplest of them is the choice (the one
    nested in the others, else the one with fewest parameters; none when
    they tie). A larger model ahead of a simpler one it contains is chosen
    only when the F-test finds its extra parameters needed."""
    ranked = [s for s in scores if s.result is not None and math.isfinite(s.delta)]
    if not ranked:
        counts = sorted({s.n_points for s in scores if s.result is not None})
        if len(counts) > 1:
            return None, False, (
                f"the models were fitted to different numbers of points "
                f"({', '.join(str(n) for n in counts)}): a free Shift moves the start of a "
                f"curve's window, so they cannot be ranked; hold it (fix Shift) to compare them")
        if counts:
            return None, False, ("the models were fitted but could not be ranked (too few "
                                 "points, or no common points to compare them on)")
        return None, False, "no model could be fitted to these data"
    group = ranked[0].group
    members = [s for s in ranked if s.group == group]
    best = members[0]
    if len(members) == 1:
        apart = [s.model for s in scores if s.result is not None and s.group != group]
        if apart:
            # Models of other families are fitted but not ranked against it.
            return best.model, False, (
                f"{best.model} is the only model of its family ({group}) among those "
                f"compared; {_listing(apart)} {'is' if len(apart) == 1 else 'are'} ranked "
                f"apart, in {'its' if len(apart) == 1 else 'their'} own "
                f"{'family' if len(apart) == 1 else 'families'}")
        return best.model, False, (f"only {best.model} was fitted to these points; "
                                   "nothing to compare it with")
    second = members[1]
    by_pair = {(t.simpler, t.larger): t for t in tests}
    plausible = [s for s in members if s.delta < INDISTINCT]
    if len(plausible) > 1:
        simplest = _simplest(plausible, by_pair)
        names = _listing([s.model for s in plausible])
        words = (f"the data cannot tell {names} apart (ΔAICc "
                 f"{max(s.delta for s in plausible):.2g} at most)")
        if simplest is not None:
            words += f": the simplest, {simplest.model}, suffices"
        return (simplest.model if simplest else None), False, words
    unneeded = [by_pair[(s.model, best.model)] for s in members
                if (s.model, best.model) in by_pair
                and by_pair[(s.model, best.model)].p >= F_LEVEL]
    if unneeded:
        test = max(unneeded, key=lambda t: t.p)
        delta = next(s.delta for s in members if s.model == test.simpler)
        return (test.simpler, False,
                f"AICc prefers {best.model} (ΔAICc {delta:.2g} to {test.simpler}) but the "
                f"F-test does not find its extra parameters needed (p {_p(test.p)}): the "
                f"simpler {test.simpler} suffices")
    inside = by_pair.get((best.model, second.model))
    if inside is not None:
        return best.model, True, (
            f"the data need no more than {best.model}: the extra parameters of "
            f"{second.model} do not improve the fit enough to pay for themselves (ΔAICc "
            f"{second.delta:.3g}; F-test p {_p(inside.p)})")
    caveat = "" if best.status == "ok" else f" (its fit is flagged: {best.status})"
    test = by_pair.get((second.model, best.model))
    f_words = f"; F-test p {_p(test.p)}" if test else ""
    strength = "strongly support" if second.delta >= STRONG else "support"
    return best.model, True, (
        f"the data {strength} {best.model}{caveat} over {second.model} (ΔAICc "
        f"{second.delta:.3g}, Akaike weight {best.weight:.3g}{f_words})")


def _simplest(plausible: list[Score], pairs: Mapping) -> Optional[Score]:
    """The plausible model nested in every other plausible one it is paired
    with and with the fewest parameters; None when two tie."""
    fewest = min(s.n_free for s in plausible)
    candidates = [s for s in plausible if s.n_free == fewest]
    if len(candidates) == 1:
        return candidates[0]
    # A larger model whose extra parameters ended held on a bound has as
    # few free parameters as the model nested in it: the nesting decides.
    nested = [s for s in candidates
              if all((s.model, o.model) in pairs or (s.model, o.model) in NESTED
                     for o in candidates if o is not s)]
    return nested[0] if len(nested) == 1 else None


def _listing(names: list[str]) -> str:
    return names[0] if len(names) == 1 else ", ".join(names[:-1]) + " and " + names[-1]


# --------------------------------------------------------------------------
# the table


def _p(p: float) -> str:
    # The F distribution's tail underflows to 0 far beyond any doubt.
    return f"= {p:.2g}" if p > 0 else "< 1e-300"


def _g(value: float, digits: int = 4) -> str:
    return f"{value:.{digits}g}" if value is not None and math.isfinite(value) else "-"


def format_table(comparison: Comparison) -> str:
    header = ("model", "params", "sum of squares", "residual SD", "AICc", "BIC", "ΔAICc",
              "weight", "status")
    lines = []
    group = None
    rows: list[tuple] = []

    def flush():
        if not rows:
            return
        widths = [max(len(r[i]) for r in rows + [header]) for i in range(len(header))]
        lines.append("  ".join(h.ljust(w) if i in (0, 8) else h.rjust(w)
                               for i, (h, w) in enumerate(zip(header, widths))).rstrip())
        lines.append("  ".join("-" * w for w in widths))
        for r in rows:
            lines.append("  ".join(c.ljust(w) if i in (0, 8) else c.rjust(w)
                                   for i, (c, w) in enumerate(zip(r, widths))).rstrip())
        rows.clear()

    for s in comparison.scores:
        if s.group != group:
            flush()
            if lines:
                lines.append("")
            lines.append(f"{s.group}:")
            group = s.group
        rows.append((s.model, str(s.n_free) if s.result else "-", _g(s.sse, 7),
                     _g(s.residual_sd), _g(s.aicc, 8), _g(s.bic, 8), _g(s.delta, 3),
                     _g(s.weight, 3), s.status + (f": {s.error}" if s.error else "")))
    flush()
    for t in comparison.tests:
        lines.append(f"F-test {t.simpler} inside {t.larger}: F({t.df_extra}, {t.df_residual}) "
                     f"= {_g(t.f)}, p {_p(t.p)}")
    for note in comparison.notes:
        lines.append(f"note: {note}")
    for model, d in comparison.diagnostics.items():
        for w in d.warnings:
            lines.append(f"{model}: {w}")
    lines.append(comparison.verdict[:1].upper() + comparison.verdict[1:] + ".")
    return "\n".join(lines)
