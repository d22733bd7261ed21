"""The models the model-curve library fits itself, from Python: the 1:1
model by its rate equations (`one-to-one`, the package's default kinetic
model), the two-state (induced fit) model, the heterogeneous-ligand model
and the steady-state affinity. Their parameters, units and range rules are
the registry's; each fitting function checks its inputs, builds the
parameter vector and runs the fit and the statistics every model gets."""

from __future__ import annotations

import math
from typing import Iterable, Optional, Sequence

import numpy as np

from . import _checks as checks
from . import _registry
from ._vector_model import VectorModel
from .fitting import RmaxSpec, _Inputs, _per_curve_flags, _rmax_starts, _run
from .types import Curve, FitResult

DEFAULT_MODEL = "one-to-one"


def _check_phases(facts: _registry.Model, inputs: _Inputs) -> None:
    """A model that follows a phase needs points in it on every curve."""
    if not (facts.needs_association or facts.needs_dissociation):
        return
    ta, td = inputs.association_start, inputs.dissociation_start
    during, after = inputs.phase_counts()
    for i, c in enumerate(inputs.curves):
        if facts.needs_association and during[i] < 2:
            raise ValueError(f"{checks.label(i, c)}: the {facts.title} model needs an "
                             f"association phase, but fewer than 2 points lie in "
                             f"({ta:g}, {td:g}]")
        if facts.needs_dissociation and after[i] < 2:
            raise ValueError(f"{checks.label(i, c)}: the {facts.title} model needs a "
                             f"dissociation phase, but fewer than 2 points lie after "
                             f"dissociation_start ({td:g})")


def vector_problem(name: str, curves: Sequence[Curve], *, association_start: float,
                   dissociation_start: float, starts: dict[str, float],
                   rmax: RmaxSpec = "local", fix: Iterable[str] = (),
                   tolerance: float = 1e-6, max_iterations: int = 200,
                   response_scale: Optional[float] = None,
                   plateau_window: Optional[float] = None):
    """The checked inputs of a fit of a vector model and its record, not yet
    fitted: (model, inputs, fixed names, plateau window, shared capacity)."""
    facts = _registry.model(name)
    inputs = _Inputs(curves, association_start, dissociation_start, tolerance, max_iterations,
                     response_scale, uses_concentration=facts.uses_concentration)
    fixed = checks.fixed_names(fix, facts.fixable_names(), facts.title)
    _check_phases(facts, inputs)
    window = 0.0
    if plateau_window is not None:
        window = checks.real("plateau_window", plateau_window, positive=True)
        span = inputs.dissociation_start - inputs.association_start
        if window > span:
            raise ValueError(f"plateau_window ({window:g}) is longer than the association "
                             f"phase ({span:g})")
    scale = inputs.scale
    count = len(inputs.curves)
    capacities = [p for p in facts.globals if p.capacity]
    shared, record_rmax, curve_rmax = (_rmax_starts(inputs, rmax) if capacities
                                       else (True, 0.0, [0.0] * count))
    share = 1.0 / max(len(capacities), 1)
    fix_shift, fix_bulk = _per_curve_flags(inputs.curves, fixed)
    if facts.plateaus:
        # The plateaus are all the model sees.
        empty = [i for i, n in enumerate(_plateau_points(inputs, window)) if n == 0]
        if empty:
            raise ValueError(f"{checks.label(empty[0], inputs.curves[empty[0]])}: no point "
                             f"in the plateau window: no plateau to fit")

    n = facts.vector_size(count)
    values, held = [0.0] * n, [False] * n
    for p in facts.globals:
        i = facts.index(p.name)
        if p.capacity:
            value = starts.get(p.name, record_rmax * share)
            held[i] = not shared or p.name in fixed
        else:
            if p.name not in starts:
                raise ValueError(f"the {facts.title} model needs a start value of {p.name}")
            value = checks.real(p.name.lower(), starts[p.name])
            held[i] = p.name in fixed
        values[i] = value / scale if p.response_valued else value
    # Curve c's local at place k among a curve's locals sits at
    # global_count + local_count·c + k: one slice of the vector per local.
    for p in facts.locals:
        at = slice(facts.index(p.name, 0), n, facts.local_count)
        if p.capacity:
            values[at] = [r * share / scale for r in curve_rmax]
            held[at] = [shared or p.name in fixed] * count
        elif p.name == "Shift":
            values[at], held[at] = [c.shift for c in inputs.curves], fix_shift
        elif p.name == "Bulk":
            values[at], held[at] = [c.bulk / scale for c in inputs.curves], fix_bulk
        else:
            values[at], held[at] = [0.0] * count, [p.name in fixed] * count

    model = VectorModel(name, inputs.curves, inputs.points,
                        association_start=inputs.association_start,
                        dissociation_start=inputs.dissociation_start, values=values,
                        fixed=held, rmax_global=shared, plateau_window=window,
                        snapshots=inputs.snapshots)
    return model, inputs, fixed, window, shared


def fit_vector_model(name: str, curves: Sequence[Curve], *, association_start: float,
                     dissociation_start: float, starts: dict[str, float],
                     rmax: RmaxSpec = "local", fix: Iterable[str] = (),
                     tolerance: float = 1e-6, max_iterations: int = 200,
                     response_scale: Optional[float] = None,
                     plateau_window: Optional[float] = None) -> FitResult:
    """Fits any model of the registry's vector kind. `starts` holds the
    start value of every global parameter that is no capacity, by name, in
    the data's units; capacities start from `rmax` as in fit_standard (split
    evenly between the capacities of a model with more than one)."""
    facts = _registry.model(name)
    model, inputs, fixed, window, shared = vector_problem(
        name, curves, association_start=association_start,
        dissociation_start=dissociation_start, starts=starts, rmax=rmax, fix=fix,
        tolerance=tolerance, max_iterations=max_iterations, response_scale=response_scale,
        plateau_window=plateau_window)
    settings = inputs.settings()
    settings.update(start_values=dict(starts), fixed=sorted(fixed),
                    rmax="global" if shared else "local")
    if facts.plateaus:
        settings["plateau_window"] = window if window > 0 else "last 5 % of the association"
    result = _run(model, inputs, settings)
    _note_bounds(model, result)
    if model.site_order:
        result.settings["site_order"] = model.site_order
        result.settings["sites_exchanged"] = model.sites_exchanged
    return result


def _note_bounds(model: VectorModel, result: FitResult) -> None:
    """Positions the fit held on a bound are reported as held there."""
    held = model.held_on_bounds()
    for name, curve, side in held:
        p = model.facts.parameter(name, curve is not None)
        bound = p.upper if side == "upper" else p.lower
        whose = f"a curve's {name}" if curve is not None else name
        estimate = result.parameter(name, curve)
        estimate.at_limit = f"the {side} limit {bound:g} of {whose}"
    if held:
        names = ", ".join(checks.slot(n, c, result.curves) for n, c, _ in held)
        why = (" (a curve that starts after association_start asks for a positive Shift)"
               if any(n == "Shift" for n, _, _ in held) else "")
        result.warnings.append(
            f"{names} held on the limit of {'its' if len(held) == 1 else 'their'} range: the "
            f"data ask for a value beyond it{why}; fitted as fixed there")
    result.settings["held_on_limit"] = [checks.slot(n, c, result.curves) for n, c, _ in held]


def _plateau_points(inputs: _Inputs, window: float) -> list[int]:
    """Per curve, the points in the plateau window."""
    width = window if window > 0 else 0.05 * (inputs.dissociation_start
                                              - inputs.association_start)
    return inputs.window_counts(inputs.dissociation_start - width, inputs.dissociation_start)


def fit_one_to_one(curves: Sequence[Curve], *, association_start: float,
                   dissociation_start: float, ka: float = 1e5, kd: float = 1e-3,
                   rmax: RmaxSpec = "local", fix: Iterable[str] = (), tolerance: float = 1e-6,
                   max_iterations: int = 200,
                   response_scale: Optional[float] = None) -> FitResult:
    """Fits the 1:1 model by its rate equation in both phases: shared Ka and
    Kd, a capacity Rmax shared or per curve (`rmax` as in fit_standard), per
    curve a time shift of the association start and a bulk offset during
    the injection. The dissociation starts from the model's own response at
    the end of the injection (fit_standard instead starts it from a level
    estimated from the data). `fix` may name Ka, Kd, Rmax, Shift, Bulk.
    derived["KD"] = Kd/Ka."""
    return fit_vector_model("one-to-one", curves, association_start=association_start,
                            dissociation_start=dissociation_start,
                            starts={"Ka": ka, "Kd": kd}, rmax=rmax, fix=fix,
                            tolerance=tolerance, max_iterations=max_iterations,
                            response_scale=response_scale)


def fit_two_state(curves: Sequence[Curve], *, association_start: float,
                  dissociation_start: float, ka1: float = 1e5, kd1: float = 1e-2,
                  ka2: float = 1e-3, kd2: float = 1e-3, rmax: RmaxSpec = "local",
                  fix: Iterable[str] = (), tolerance: float = 1e-6, max_iterations: int = 200,
                  response_scale: Optional[float] = None) -> FitResult:
    """Fits the two-state (induced fit) model A + L ⇌ AL ⇌ AL*: Ka1, Kd1 of
    the binding step, Ka2, Kd2 (1/s) of the change of the complex, Rmax
    shared or per curve, per curve Shift and Bulk; both complexes give
    signal. The response has a closed form through the eigenvalues of the
    2×2 rate equations. derived holds KD1 = Kd1/Ka1 and the overall
    KD = KD1·Kd2/(Ka2 + Kd2). `fix` may name every parameter; Ka2 held at 0
    switches the second step off (the one-to-one model)."""
    result = fit_vector_model("two-state", curves, association_start=association_start,
                              dissociation_start=dissociation_start,
                              starts={"Ka1": ka1, "Kd1": kd1, "Ka2": ka2, "Kd2": kd2},
                              rmax=rmax, fix=fix, tolerance=tolerance,
                              max_iterations=max_iterations, response_scale=response_scale)
    result.derived["KD"] = _overall_affinity(result)
    return result


def fit_heterogeneous_ligand(curves: Sequence[Curve], *, association_start: float,
                             dissociation_start: float, ka1: float = 1e5, kd1: float = 1e-3,
                             ka2: float = 1e4, kd2: float = 1e-2, rmax: RmaxSpec = "local",
                             rmax1: Optional[float] = None, rmax2: Optional[float] = None,
                             fix: Iterable[str] = (), tolerance: float = 1e-6,
                             max_iterations: int = 200,
                             response_scale: Optional[float] = None) -> FitResult:
    """Fits two independent populations of sites on the surface, each 1:1
    by its rate equation: shared Ka1, Kd1, Ka2, Kd2, capacities Rmax1 and
    Rmax2 shared or per curve (by `rmax`, which sets their sum; `rmax1`,
    `rmax2` give shared start values of their own), per curve Shift and
    Bulk. derived holds KD1 and KD2. Site 1 of the result is the site of
    higher affinity (smaller KD), whatever the order of the start values,
    unless `fix` holds a parameter of a site (docs/models.md)."""
    starts = {"Ka1": ka1, "Kd1": kd1, "Ka2": ka2, "Kd2": kd2}
    for name, value in (("Rmax1", rmax1), ("Rmax2", rmax2)):
        if value is not None:
            starts[name] = checks.real(name.lower(), value, positive=True)
    return fit_vector_model("heterogeneous-ligand", curves,
                            association_start=association_start,
                            dissociation_start=dissociation_start, starts=starts, rmax=rmax,
                            fix=fix, tolerance=tolerance, max_iterations=max_iterations,
                            response_scale=response_scale)


MIN_CONCENTRATIONS = 3


def fit_steady_state(curves: Sequence[Curve], *, association_start: float,
                     dissociation_start: float, plateau_window: Optional[float] = None,
                     kd: Optional[float] = None, rmax: Optional[float] = None,
                     offset: float = 0.0, fix: Iterable[str] = (), tolerance: float = 1e-6,
                     max_iterations: int = 200,
                     response_scale: Optional[float] = None) -> FitResult:
    """Fits the equilibrium isotherm Req(C) = Rmax·C/(KD + C) + Offset to the
    plateau of each curve: the mean response over the last `plateau_window`
    time units up to dissociation_start (default: the last 5 % of the
    association phase). Needs at least three different concentrations and a
    point in every curve's window. `fix` may name KD, Rmax and Offset.
    settings["plateaus"] lists concentration, plateau and fitted value per
    curve; fitted[i] holds Req over curve i's window."""
    items = checks.curve_list(curves)
    distinct = {c.concentration for c in items if math.isfinite(c.concentration)
                and c.concentration > 0.0}
    if len(distinct) < MIN_CONCENTRATIONS:
        raise ValueError(f"a steady-state fit needs at least {MIN_CONCENTRATIONS} different "
                         f"positive concentrations, not {len(distinct)}")
    span = float(dissociation_start) - float(association_start)
    width = (checks.real("plateau_window", plateau_window, positive=True)
             if plateau_window is not None else 0.05 * span)
    plateaus = []
    for i, c in enumerate(items):
        window = (c.time >= dissociation_start - width) & (c.time <= dissociation_start)
        if not np.any(window):
            raise ValueError(f"{checks.label(i, c)}: no point in the plateau window "
                             f"[{dissociation_start - width:g}, {dissociation_start:g}]: no "
                             f"plateau to fit (widen it with plateau_window)")
        plateaus.append(float(np.mean(c.response[window])))
    starts = {"KD": float(np.median(sorted(distinct))) if kd is None
              else checks.real("kd", kd, positive=True),
              "Rmax": 1.2 * max(max(plateaus), 1e-12) if rmax is None
              else checks.real("rmax", rmax, positive=True),
              "Offset": checks.real("offset", offset)}
    result = fit_vector_model("steady-state", items, association_start=association_start,
                              dissociation_start=dissociation_start, starts=starts, fix=fix,
                              tolerance=tolerance, max_iterations=max_iterations,
                              response_scale=response_scale, plateau_window=plateau_window)
    _plateau_curves(result, width)
    if result.verdict() is not None:
        from . import assessment

        assessment.add_findings(result.assessment, assessment.plateau_drift(result, width))
    return result


def _plateau_curves(result: FitResult, width: float) -> None:
    """The fit's one observation per curve, spread over each curve's plateau
    window for plots, and listed in settings["plateaus"]."""
    td = result.settings["dissociation_start"]
    rows, fitted, residuals = [], [], []
    for c, curve, value, residual in zip(range(len(result.curves)), result.curves,
                                         result.fitted, result.residuals):
        window = (curve.time >= td - width) & (curve.time <= td)
        model = float(value[0])
        plateau = model + float(residual[0])
        rows.append({"curve": c, "concentration": curve.concentration, "plateau": plateau,
                     "fitted": model})
        fitted.append(np.where(window, model, np.nan))
        residuals.append(np.where(window, curve.response - model, np.nan))
    result.fitted, result.residuals = fitted, residuals
    result.settings["plateaus"] = rows
    result.settings["plateau_window_length"] = width


def steady_state_beside(result: FitResult,
                        plateau_window: Optional[float] = None) -> Optional[dict]:
    """The steady-state KD of a kinetic fit's own curves beside its kinetic
    KD: {"kinetic": (KD, error), "steady_state": (KD, error), "model": …};
    None when the model gives no single KD or the series has fewer than
    three concentrations or no plateau."""
    facts = _registry.model(result.model) if result.model in _registry.names() else None
    if facts is None or not (facts.kinetic and facts.uses_concentration) \
            or "KD" not in result.derived:
        return None
    try:
        steady = fit_steady_state(result.curves,
                                  association_start=result.settings["association_start"],
                                  dissociation_start=result.settings["dissociation_start"],
                                  plateau_window=plateau_window)
    except ValueError:
        return None
    p = steady.parameter("KD")
    return {"model": result.model, "kinetic": result.derived["KD"],
            "steady_state": (p.value, p.standard_error), "steady_state_fit": steady}


def _overall_affinity(result: FitResult) -> tuple[float, float]:
    """KD = (Kd1/Ka1)·Kd2/(Ka2 + Kd2) with its first-order error through the
    covariance of the free rate constants."""
    names = ("Ka1", "Kd1", "Ka2", "Kd2")
    v = {n: result.value(n) for n in names}
    kd = v["Kd1"] / v["Ka1"] * v["Kd2"] / (v["Ka2"] + v["Kd2"])
    gradient = {"Ka1": -kd / v["Ka1"], "Kd1": kd / v["Kd1"],
                "Ka2": -kd / (v["Ka2"] + v["Kd2"]),
                "Kd2": kd / v["Kd2"] - kd / (v["Ka2"] + v["Kd2"])}
    order = {key: i for i, key in enumerate(result.covariance_parameters)}
    g = np.zeros(len(order))
    for n in names:
        if (n, None) in order:
            g[order[(n, None)]] = gradient[n]
    cov = result.covariance if result.covariance is not None else np.zeros((0, 0))
    variance = float(g @ cov @ g) if g.size else 0.0
    return kd, math.sqrt(variance) if variance >= 0 else math.nan


def model_curves(name: str, curves: Sequence[Curve], *, association_start: float,
                 dissociation_start: float, parameters: dict[str, float],
                 per_curve: Optional[dict[str, Sequence[float]]] = None,
                 rmax_global: bool = True, plateau_window: float = 0.0) -> list[np.ndarray]:
    """The response of a model of the vector kind at every observation of
    each curve (NaN where the model is 0 before the association), for the
    values given: `parameters` the globals by name, `per_curve` the locals
    by name (one value per curve; Shift, Bulk and an unused capacity default
    to 0). Nothing is fitted or scaled."""
    from . import _library

    facts = _registry.model(name)
    items = checks.curve_list(curves)
    points = [np.column_stack([c.time, c.response]).astype(np.float32) for c in items]
    per_curve = dict(per_curve or {})
    values = []
    for p in facts.globals:
        values.append(float(parameters.get(p.name, 0.0)))
    for c in range(len(items)):
        for p in facts.locals:
            values.append(float(per_curve.get(p.name, [0.0] * len(items))[c]))
    model = VectorModel(name, items, points, association_start=association_start,
                        dissociation_start=dissociation_start, values=values,
                        fixed=[True] * len(values), rmax_global=rmax_global,
                        plateau_window=plateau_window, snapshots=0)
    return model.responses(_library.load())


def fit_model(curves: Sequence[Curve], model: str = DEFAULT_MODEL, **kwargs) -> FitResult:
    """Fits the model of the registry called `model`, by default the 1:1
    model by its rate equations; the keywords are those of its fitting
    function fit_<model> (e.g. fit_one_to_one)."""
    import kinfit

    facts = _registry.model(model)
    function = getattr(kinfit, "fit_" + facts.name.replace("-", "_"), None)
    if function is None:
        raise kinfit.ModelNotAvailable(
            f"the {facts.title} model has no fitting function in this version of the package")
    return function(curves, **kwargs)
