"""Single-cycle fits: curves of several injections of rising concentration
without regeneration, fitted by the one-to-one rate equation chained through
the injections (the model-curve library's single-cycle fit; see
include/kinfit_single_cycle.h for the equations).

Parameters: Ka and Kd shared by all curves, Rmax shared ("global") or per
curve ("local"), and per curve a bulk step for each injection
("per-injection") or one for all its injections ("shared"). Several curves
(replicates, surfaces) are fitted together with shared rate constants, each
with its own schedule.
"""

from __future__ import annotations

import math
from typing import Iterable, Sequence, Union

import numpy as np

from . import _checks as checks
from . import _library
from ._single_cycle_record import SingleCycleRecord, rates_of
from . import _registry
from . import _statistics as stats
from . import assessment
from .schedule import Injection, check_schedule
from .types import Curve, FitResult, ParameterEstimate

# The mechanisms the library chains through the injections: the record's
# Mechanism byte and the registry's model of each. Names, fields, units and
# ranges of the parameters are the registry's.
MECHANISMS = {"one-to-one": 0, "two-state": 1}
MODEL_NAMES = {"one-to-one": "single-cycle", "two-state": "single-cycle-two-state"}
BULK_MODES = ("per-injection", "shared")
REPORT_INTERVAL = 5
# The keywords of fit_single_cycle that start the rate constants, in the
# registry's order of them.
RATE_KEYWORDS = ("ka", "kd", "ka2", "kd2")


def facts(mechanism: str) -> _registry.Model:
    return _registry.model(MODEL_NAMES[mechanism])


def is_single_cycle(model: str) -> bool:
    """Whether `model` names a model of scheduled curves in the registry."""
    found = _registry.models().get(model)
    return found is not None and found.scheduled

Schedules = Union[Sequence[Injection], Sequence[Sequence[Injection]]]


def _per_curve(schedules: Schedules, count: int) -> list[list[Injection]]:
    """One schedule per curve: a single list of injections serves every curve."""
    items = list(schedules)
    if not items:
        raise ValueError("no injections given: a schedule lists each injection's start, end "
                         "and concentration")
    if isinstance(items[0], Injection):
        return [list(items) for _ in range(count)]
    if len(items) != count:
        raise ValueError(f"{len(items)} schedules given for {count} curves")
    return [list(s) for s in items]


def _problem(curves: list[Curve], points: list[np.ndarray], schedules: list[list[Injection]], *,
             mechanism: str, **settings) -> SingleCycleRecord:
    return SingleCycleRecord(curves, points, schedules, facts=facts(mechanism),
                             mechanism=mechanism, mechanism_code=MECHANISMS[mechanism],
                             **settings)


def fit_single_cycle(curves: Sequence[Curve], schedules: Schedules, *, ka: float = 1e5,
                     kd: float = 1e-3, rmax: Union[str, float] = "global",
                     bulk: str = "per-injection", fix: Iterable[str] = (),
                     tolerance: float = 1e-6, max_iterations: int = 200,
                     mechanism: str = "one-to-one", ka2: float = 1e-3,
                     kd2: float = 1e-3) -> FitResult:
    """Fits single-cycle curves. `schedules` is one list of Injection for
    every curve, or one list per curve. `rmax` is "global" (shared, started
    at the largest response), "local" (one per curve) or a start value of
    the shared Rmax; `bulk` is "per-injection" or "shared"; `fix` may name
    the rate constants and "Bulk" (all bulks held at 0). Concentrations are
    molar.

    `mechanism` "one-to-one" fits Ka, Kd (derived["KD"] = Kd/Ka);
    "two-state" the induced fit A + L ⇌ AL ⇌ AL* with Ka1 = `ka`, Kd1 = `kd`
    and Ka2, Kd2 (1/s) of the change of the complex, both complexes giving
    signal (derived KD1 = Kd1/Ka1 and KD = KD1·Kd2/(Ka2 + Kd2)); Ka2 held
    at 0 is the one-to-one model. The schedules are in
    settings["injections"]."""
    curves = checks.curve_list(curves)
    if mechanism not in MECHANISMS:
        raise ValueError(f'mechanism must be "one-to-one" or "two-state", not {mechanism!r}')
    model = facts(mechanism)
    names = tuple(p.name for p in rates_of(model))
    per_curve = _per_curve(schedules, len(curves))
    for c, (curve, schedule) in enumerate(zip(curves, per_curve)):
        check_schedule(schedule, curve, checks.label(c, curve))
    tolerance = checks.tolerance(tolerance)
    max_iterations = checks.iterations(max_iterations)
    snapshots = checks.snapshot_space(max_iterations, len(curves))
    fixed = checks.fixed_names(fix, model.fixable_names(), f"single-cycle {mechanism}")
    rates = [checks.real(name.lower(), value, positive=True)
             for name, value in zip(names, (ka, kd))]
    if mechanism == "two-state":
        rates.append(checks.real("ka2", ka2))
        if rates[-1] < 0.0:
            raise ValueError(f"ka2 must not be negative, not {rates[-1]}")
        rates.append(checks.real("kd2", kd2, positive=True))
    if bulk not in BULK_MODES:
        raise ValueError(f'bulk must be "per-injection" or "shared", not {bulk!r}')
    points = checks.curve_points(curves, dissociation_start=math.inf, scale=1.0,
                                 uses_concentration=False)
    largest = max(float(np.max(c.response)) for c in curves)
    default = largest if largest > 0.0 else 1.0
    if isinstance(rmax, str):
        if rmax not in ("global", "local"):
            raise ValueError(f'rmax must be "global", "local" or a number, not {rmax!r}')
        shared = rmax == "global"
        starts = [default if shared else max(float(np.max(c.response)), default * 1e-3)
                  for c in curves]
    else:
        shared = True
        starts = [checks.real("rmax", rmax, positive=True)] * len(curves)

    problem = _problem(curves, points, per_curve, mechanism=mechanism, rates=rates,
                       rmax_global=shared, rmax=starts,
                       bulk_per_injection=bulk == "per-injection", fixed=fixed,
                       snapshots=snapshots)
    outcome = problem.run(tolerance, max_iterations)
    start_values = dict(zip(names, rates))
    start_values["Rmax"] = starts
    settings = {"tolerance": tolerance, "max_iterations": max_iterations,
                "mechanism": mechanism, "rmax": "global" if shared else "local", "bulk": bulk,
                "fixed": sorted(fixed), "start_values": start_values,
                "injections": [[i.as_dict() for i in s] for s in per_curve]}
    result = _result(problem, curves, per_curve, settings)
    result.outcome = outcome
    if mechanism == "two-state":
        from .rate_models import _overall_affinity

        result.derived["KD"] = _overall_affinity(result)
    return result


def fit_single_cycle_two_state(curves: Sequence[Curve], schedules: Schedules,
                               **keywords) -> FitResult:
    """fit_single_cycle with mechanism "two-state" (the registry's
    single-cycle-two-state model)."""
    return fit_single_cycle(curves, schedules, mechanism="two-state", **keywords)


def model_response(curve: Curve, schedule: Sequence[Injection], *, ka: float, kd: float,
                   rmax: float, mechanism: str = "one-to-one", ka2: float = 0.0,
                   kd2: float = 1e-3) -> np.ndarray:
    """The model response (bulks 0) at the curve's times for given values,
    evaluated by the library without a fit: for simulations and checks."""
    curve = checks.curve_list([curve])[0]
    check_schedule(schedule, curve, "the curve")
    points = checks.curve_points([curve], dissociation_start=math.inf, scale=1.0,
                                 uses_concentration=False)
    rates = [ka, kd] + ([ka2, kd2] if mechanism == "two-state" else [])
    problem = _problem([curve], points, [list(schedule)], mechanism=mechanism, rates=rates,
                       rmax_global=True, rmax=[rmax], bulk_per_injection=True,
                       fixed=set(facts(mechanism).fixable_names()), snapshots=1)
    return _result(problem, [curve], [list(schedule)], {}).fitted[0]


def _slots(problem: SingleCycleRecord, schedules: list[list[Injection]]):
    """(name, curve, full position or None, free, value, library error) of
    every reported parameter, globals first, as the registry lays out the
    vector: the capacity shared or per curve, a per-injection local once
    for each injection of the curve (positions beyond them unused)."""
    record = problem.record
    model = problem.facts
    shared = bool(record.RmaxGlobal)
    per_injection = bool(record.BulkPerInjection)
    most = max(len(s) for s in schedules)
    width = {p.name: most if p.per_injection and per_injection else 1 for p in model.locals}
    locals_ = sum(width.values())
    out = []
    for i, p in enumerate(model.globals):
        if p.capacity and not shared:
            continue
        free = not (p.fixable and getattr(record, p.field + "Fixed"))
        out.append((p.name, None, i, free, getattr(record, p.field),
                    getattr(record, p.field + "Error")))
    globals_ = model.global_count
    for c, schedule in enumerate(schedules):
        element = problem.curves[c]
        at = globals_ + locals_ * c
        for p in model.locals:
            if not (p.capacity and shared):
                free = not (p.fixable and getattr(element, p.field + "Fixed"))
                if p.per_injection and per_injection:
                    for k in range(len(schedule)):
                        injection = problem.injections[c][k]
                        out.append((f"{p.name}{k + 1}", c, at + k, free,
                                    getattr(injection, p.field),
                                    getattr(injection, p.field + "Error")))
                else:
                    out.append((p.name, c, at, free, getattr(element, p.field),
                                getattr(element, p.field + "Error")))
            at += width[p.name]
    return out, globals_, locals_


def _result(problem: SingleCycleRecord, curves: list[Curve], schedules: list[list[Injection]],
            settings: dict) -> FitResult:
    libraries = _library.load()
    model = problem.facts
    slots, globals_, locals_ = _slots(problem, schedules)
    n = globals_ + locals_ * len(curves)
    free = [s for s in slots if s[3]]
    columns = [s[2] for s in free]
    jtj = np.zeros((len(free), len(free)))
    gradient = np.zeros(len(free))
    chi2 = 0.0
    library_sum = 0.0
    n_points = 0
    fitted, residuals = [], []
    for c in range(len(curves)):
        count = problem.points[c].shape[0]
        response, residual = np.empty(count), np.empty(count)
        derivatives = np.empty((count, n))
        library_sum += problem.evaluate(c, response, residual, derivatives)
        jacobian = derivatives[:, columns]
        jtj += jacobian.T @ jacobian
        gradient += jacobian.T @ residual
        chi2 += float(residual @ residual)
        n_points += count
        fitted.append(response)
        residuals.append(residual)

    figures = stats.summary(chi2, n_points, len(free))
    figures["sum_of_squares"] = library_sum
    warnings: list[str] = []
    names = [checks.slot(name, curve, curves) for name, curve, *_ in free]
    if figures["dof"] > 0:
        cov, notes = stats.covariance(jtj, chi2 / figures["dof"], names)
        warnings += notes
    else:
        warnings.append(f"{n_points} points leave no degrees of freedom for {len(free)} free "
                        f"parameters: no standard errors")
        cov = np.full((len(free), len(free)), math.nan)

    figures["gauss_newton_reduction"] = assessment.gauss_newton_reduction(
        gradient, cov, chi2 / figures["dof"] if figures["dof"] > 0 else math.nan)
    position = {(s[0], s[1]): i for i, s in enumerate(free)}
    # The library's ranges after every update: a rate constant that ends on
    # one was put there by the rule, not by the data.
    limits = {p.name: (p.lower, p.upper) for p in rates_of(model)}
    parameters = []
    for name, curve, _, is_free, value, error in slots:
        i = position.get((name, curve))
        se = stats.optional_sqrt(cov[i, i]) if i is not None else math.nan
        estimate = ParameterEstimate(
            name=name, value=value, library_error=error, standard_error=se,
            t_value=stats.t_value(value, se) if i is not None else math.nan, free=is_free,
            curve=curve)
        bounds = limits.get(name) if curve is None else None
        if bounds is not None and is_free and value in bounds:
            estimate.at_limit = f"the library's range limit {value:g}"
            warnings.append(f"{name} ended at the library's range limit {value:g}: the fit "
                            f"has not found a value inside the range")
        parameters.append(estimate)

    record = problem.record
    # The registry's ratios (of the binding step); the two-state fit adds
    # the overall KD.
    derived = {}
    for d in model.derived:
        i, j = position.get((d.numerator, None)), position.get((d.denominator, None))
        derived[d.name] = stats.ratio(
            getattr(record, model.parameter(d.numerator).field),
            getattr(record, model.parameter(d.denominator).field),
            cov[i, i] if i is not None else 0.0, cov[j, j] if j is not None else 0.0,
            cov[i, j] if i is not None and j is not None else 0.0)

    snapshots = int(problem.progress.SnapshotCount)
    # The progress record holds the first two rate constants' fields.
    history = {p.name: problem.history[p.field][:snapshots].astype(float)
               for p in rates_of(model)[:2]}
    if record.RmaxGlobal:
        history["Rmax"] = problem.history["Rmax"][:snapshots].astype(float)
    else:
        history["Rmax"] = problem.history["CurveRmax"][:snapshots * len(curves)].reshape(
            snapshots, len(curves)).astype(float)
    history["iteration"] = np.arange(snapshots, dtype=float) * REPORT_INTERVAL

    library_errors = {p.field + "Error": getattr(record, p.field + "Error")
                      for p in model.globals}
    library_errors["curves"] = [{"RmaxError": problem.curves[c].RmaxError,
                                 "BulkError": problem.curves[c].BulkError,
                                 "injections": [problem.injections[c][k].BulkError
                                                for k in range(len(schedules[c]))]}
                                for c in range(len(curves))]
    settings = dict(settings)
    settings["eval_library_path"] = str(libraries.eval_path)
    return FitResult(
        model=model.name, parameters=parameters, curves=list(curves), fitted=fitted,
        residuals=residuals, derived=derived, statistics=figures, history=history,
        warnings=warnings, response_scale=1.0, settings=settings,
        library_version=libraries.version, library_errors=library_errors, covariance=cov,
        covariance_parameters=[(s[0], s[1]) for s in free])
