"""One fitting function per model. Each checks its inputs, scales the
responses into the range the library's rules expect, calls the library's
fitting function on a record built here, evaluates the fitted model with the
model-curve library and returns a FitResult with the library's own figures
and linearised statistics beside them (see kinfit._statistics for the
definitions)."""

from __future__ import annotations

import math
from typing import Iterable, Optional, Sequence, Union

import numpy as np

from . import _checks as checks
from . import _clamped, _library, _limits, assessment
from . import _blocks as blocks
from . import _records as rec
from . import _statistics as stats
from . import _registry
from ._models import BiExponential, Heterogeneous, OneSite, Slot
from .types import Curve, FitResult, ParameterEstimate

RmaxSpec = Union[str, float, Sequence[float]]

# ---------------------------------------------------------------------------
# Response scaling
# ---------------------------------------------------------------------------

# The range of responses the library's rules are written for: starting
# capacities are moved into [10, 1000], starting bulks beyond ±1000 are set
# to 0, and the level estimate calls a stretch flat below 0.05 response
# units per time unit.
LIBRARY_RESPONSE_RANGE = (10.0, 1000.0)


def response_scale_for(curves: Sequence[Curve], flat: Optional[checks.Flat] = None) -> float:
    """The factor responses are divided by before the library sees them.

    M is the largest |response| of all curves. Data with 10 <= M <= 1000 is
    left as it is (1.0), so fits of such data equal the raw library call.
    Otherwise the factor is the power of ten that brings M into that range:
    M/scale lies in [10, 100) for small data (nanometres, ~0.1–2, become
    tens) and in (100, 1000] for large data. Zero data is not scaled.
    """
    if flat is not None:
        # One pass over all curves (each has points): the same per-curve
        # largest values, taken in the same order.
        largest = max(np.maximum.reduceat(np.abs(flat.response), flat.offsets[:-1]).tolist())
    else:
        largest = max(float(np.max(np.abs(c.response))) if len(c) else 0.0 for c in curves)
    low, high = LIBRARY_RESPONSE_RANGE
    if not math.isfinite(largest) or largest == 0.0 or low <= largest <= high:
        return 1.0
    if largest < low:
        return 10.0 ** -math.ceil(math.log10(low / largest))
    return 10.0 ** math.ceil(math.log10(largest / high))


def _scale(curves: Sequence[Curve], response_scale: Optional[float],
           flat: Optional[checks.Flat] = None) -> float:
    if response_scale is None:
        return response_scale_for(curves, flat)
    return checks.real("response_scale", response_scale, positive=True)


# ---------------------------------------------------------------------------
# Shared input handling
# ---------------------------------------------------------------------------

class _Inputs:
    """Checked inputs common to every model."""

    def __init__(self, curves, association_start, dissociation_start, tolerance,
                 max_iterations, response_scale, uses_concentration: bool,
                 solver: str = "auto") -> None:
        self.curves = checks.curve_list(curves)
        self.solver = blocks.check_solver(solver)
        self.association_start, self.dissociation_start = checks.time_marks(
            association_start, dissociation_start)
        self.tolerance = checks.tolerance(tolerance)
        self.max_iterations = checks.iterations(max_iterations)
        self.snapshots = checks.snapshot_space(self.max_iterations, len(self.curves))
        for attribute in ("shift", "bulk", "rmax"):
            checks.per_curve_start(self.curves, attribute)
        flat = checks.flat_curves(self.curves)
        self.scale = _scale(self.curves, response_scale, flat)
        self.points = checks.curve_points(
            self.curves, dissociation_start=self.dissociation_start, scale=self.scale,
            uses_concentration=uses_concentration, flat=flat)
        self._flat = flat

    def largest_response(self) -> float:
        """Largest response inside [association_start, dissociation_start],
        in caller units (all points when none lies there)."""
        best = -math.inf
        flat = self._flat
        if flat is not None:
            t, y, bounds = flat.time, flat.response, flat.bounds
            inside = (t >= self.association_start) & (t <= self.dissociation_start)
            count, n = len(bounds) - 1, bounds[1]
            if bounds == list(range(0, bounds[-1] + 1, n)):
                # Curves of one length: one row each.
                within = np.maximum.reduce(y.reshape(count, n), axis=1,
                                           where=inside.reshape(count, n), initial=-math.inf)
            else:
                within = np.maximum.reduceat(np.where(inside, y, -math.inf), flat.starts)
            # The responses are finite: -inf marks a curve without points
            # in the window, which offers all its points instead.
            values = within.tolist()
            if best in values:
                anywhere = np.maximum.reduceat(y, flat.starts).tolist()
                values = [a if w == best else w for w, a in zip(values, anywhere)]
            return max(values)
        for c in self.curves:
            inside = (c.time >= self.association_start) & (c.time <= self.dissociation_start)
            values = c.response[inside] if np.any(inside) else c.response
            best = max(best, float(np.max(values)))
        return best

    def phase_counts(self) -> tuple[list[int], list[int]]:
        """Per curve, the points in (association_start, dissociation_start]
        and the points after dissociation_start."""
        ta, td = self.association_start, self.dissociation_start
        flat = self._flat
        if flat is None:
            return ([int(np.count_nonzero((c.time > ta) & (c.time <= td))) for c in self.curves],
                    [int(np.count_nonzero(c.time > td)) for c in self.curves])
        # Each curve's times increase (checked): the points up to ta and
        # up to td are where the two marks would go.
        t, bounds, marks = flat.time, flat.bounds, np.array([ta, td])
        during, after = [], []
        for a, b in zip(bounds, bounds[1:]):
            to_start, to_end = t[a:b].searchsorted(marks, side="right").tolist()
            during.append(to_end - to_start)
            after.append(b - a - to_end)
        return during, after

    def window_counts(self, low: float, high: float) -> list[int]:
        """Per curve, the points with low <= t <= high."""
        flat = self._flat
        if flat is None:
            return [int(np.count_nonzero((c.time >= low) & (c.time <= high)))
                    for c in self.curves]
        t = flat.time
        return np.add.reduceat((t >= low) & (t <= high), flat.starts).tolist()

    def settings(self) -> dict:
        return {"association_start": self.association_start,
                "dissociation_start": self.dissociation_start,
                "tolerance": self.tolerance, "max_iterations": self.max_iterations}


def _rmax_starts(inputs: _Inputs, rmax: RmaxSpec) -> tuple[bool, float, list[float]]:
    """(shared?, record start, per-curve starts), in caller units.

    "global": one shared capacity, starting at the largest response;
    a number: shared, starting there; "local": one per curve, starting at
    the curve's `rmax` or else the largest response; a sequence: one per
    curve with these starts."""
    default = inputs.largest_response()
    if default <= 0.0:
        default = 1.0
    count = len(inputs.curves)
    if isinstance(rmax, str):
        mode = rmax.lower()
        if mode not in ("global", "local"):
            raise ValueError(f'rmax must be "global", "local", a number or one number per '
                             f'curve, not {rmax!r}')
        if mode == "global":
            return True, default, [default] * count
        starts = [c.rmax if c.rmax is not None else default for c in inputs.curves]
        return False, max(starts), starts
    if np.ndim(rmax) == 0:
        value = checks.real("rmax", rmax, positive=True)
        return True, value, [value] * count
    starts = [checks.real(f"rmax of curve {i + 1}", v, positive=True) for i, v in enumerate(rmax)]
    if len(starts) != count:
        raise ValueError(f"rmax has {len(starts)} values for {count} curves")
    return False, max(starts), starts


def _per_curve_flags(curves: Sequence[Curve], fixed: set[str]):
    fix_shift = [c.fix_shift or "Shift" in fixed for c in curves]
    fix_bulk = [c.fix_bulk or "Bulk" in fixed for c in curves]
    return fix_shift, fix_bulk


# ---------------------------------------------------------------------------
# Public fitting functions
# ---------------------------------------------------------------------------

def fit_standard(curves: Sequence[Curve], *, association_start: float,
                 dissociation_start: float, ka: float = 1e5, kd: float = 1e-3,
                 rmax: RmaxSpec = "local", fix: Iterable[str] = (), kd_min: float = 1e-7,
                 tolerance: float = 1e-6, max_iterations: int = 200,
                 response_scale: Optional[float] = None, solver: str = "auto") -> FitResult:
    """Fits the one-site (1:1) model: shared Ka and Kd, a capacity Rmax
    shared ("global" or a start value) or per curve ("local" or one start
    value per curve), and per curve a time shift of the association start
    and a bulk offset (start values and fixed flags from each Curve).

    `fix` may name "Ka", "Kd" (and "Shift", "Bulk" for all curves), without
    regard to case. Concentrations are in the unit of Ka (e.g. molar for Ka
    in 1/(M·s)). `kd_min` is the lower limit of Kd during the fit.
    `response_scale` overrides the automatic scale (1.0 disables it).
    `solver` chooses how the library solves the normal equations: "dense",
    "blocks" (by the curves' blocks, linear in the number of curves, equal
    to rounding) or "auto", blocks above kinfit._blocks.ARROWHEAD_CURVES
    curves (the same keyword in the other fitting functions).
    Returns a FitResult; result.derived["KD"] is Kd/Ka with its error.
    """
    return _one_site("standard", curves, association_start, dissociation_start, ka=ka,
                     kd=kd, kt=1e8, rmax=rmax, fix=fix, kd_min=kd_min, kt_min=1e7,
                     kt_max=1e13, tolerance=tolerance, max_iterations=max_iterations,
                     response_scale=response_scale, solver=solver)


def fit_masstransport(curves: Sequence[Curve], *, association_start: float,
                      dissociation_start: float, ka: float = 1e5, kd: float = 1e-3,
                      kt: float = 1e8, rmax: RmaxSpec = "local", fix: Iterable[str] = (),
                      kd_min: float = 1e-7, kt_min: float = 1e7, kt_max: float = 1e13,
                      tolerance: float = 1e-6, max_iterations: int = 200,
                      response_scale: Optional[float] = None, solver: str = "auto") -> FitResult:
    """Fits the one-site model limited by mass transport: as fit_standard
    plus the mass-transport coefficient Kt, kept in [kt_min, kt_max] ("Kt"
    may be fixed). Returns a FitResult with derived["KD"] = Kd/Ka."""
    return _one_site("masstransport", curves, association_start, dissociation_start, ka=ka,
                     kd=kd, kt=kt, rmax=rmax, fix=fix, kd_min=kd_min, kt_min=kt_min,
                     kt_max=kt_max, tolerance=tolerance, max_iterations=max_iterations,
                     response_scale=response_scale, solver=solver)


def fit_dissociation(curves: Sequence[Curve], *, association_start: float,
                     dissociation_start: float, kd: float = 1e-3, fix: Iterable[str] = (),
                     kd_min: float = 1e-7, tolerance: float = 1e-6, max_iterations: int = 200,
                     response_scale: Optional[float] = None, solver: str = "auto") -> FitResult:
    """Fits the dissociation phase alone: a shared Kd and per curve a Bulk,
    the part of the level at dissociation_start that vanishes at once; the
    decay starts from a level the library estimates from each curve.
    `fix` may name "Kd" and "Bulk"; concentrations are not used."""
    return _one_site("dissociation", curves, association_start, dissociation_start, ka=1e5,
                     kd=kd, kt=1e8, rmax="global", fix=fix, kd_min=kd_min, kt_min=1e7,
                     kt_max=1e13, tolerance=tolerance, max_iterations=max_iterations,
                     response_scale=response_scale, solver=solver)


def fit_biexponential(curves: Sequence[Curve], *, association_start: float,
                      dissociation_start: float, start_response: Optional[float] = None,
                      plateau_response: Optional[float] = None, first_percent: float = 50.0,
                      k1: Optional[float] = None, k2: Optional[float] = None,
                      fix: Iterable[str] = (), start_response_limit: float = math.inf,
                      tolerance: float = 1e-6, max_iterations: int = 200,
                      response_scale: Optional[float] = None) -> FitResult:
    """Fits two exponential approaches to a plateau, shared by all curves,
    over association_start <= t <= dissociation_start:
    f(t) = R0 + (R∞ − R0)·(P/100·(1 − e^(−K1·t)) + (1 − P/100)·(1 − e^(−K2·t))),
    with t on the data's own time axis (f(0) = R0).

    Start values left out come from the data: start_response the mean first
    response in the window, plateau_response the largest, k1 = 10/w and
    k2 = 1/w for the window length w. `fix` may name "StartResponse", which
    then keeps its start value; an update of StartResponse is taken only
    below `start_response_limit`. The library reports one ResidualError and
    no per-parameter errors; the standard errors here are the linearised
    ones."""
    inputs = _Inputs(curves, association_start, dissociation_start, tolerance, max_iterations,
                     response_scale, uses_concentration=False)
    facts = _registry.model("biexponential")
    fixed = checks.fixed_names(fix, facts.fixable_names(), facts.title)
    span = inputs.dissociation_start - inputs.association_start
    firsts = []
    for c in inputs.curves:
        inside = np.flatnonzero((c.time >= inputs.association_start)
                                & (c.time <= inputs.dissociation_start))
        firsts.append(float(c.response[inside[0]]) if inside.size else float(c.response[0]))
    starts = {
        "K1": 10.0 / span if k1 is None else checks.real("k1", k1, positive=True),
        "K2": 1.0 / span if k2 is None else checks.real("k2", k2, positive=True),
        "FirstPercent": checks.real("first_percent", first_percent),
        "PlateauResponse": (inputs.largest_response() if plateau_response is None
                            else checks.real("plateau_response", plateau_response)),
        "StartResponse": (float(np.mean(firsts)) if start_response is None
                          else checks.real("start_response", start_response)),
    }
    if not 0.0 <= starts["FirstPercent"] <= 100.0:
        raise ValueError(f"first_percent must lie in [0, 100], not {starts['FirstPercent']}")
    limit = checks.real("start_response_limit", start_response_limit, allow_infinite=True)
    scale = inputs.scale
    values = dict(starts)
    for name in BiExponential.scaled_names():
        values[name] = starts[name] / scale
    model = BiExponential(inputs.curves, inputs.points,
                          association_start=inputs.association_start,
                          dissociation_start=inputs.dissociation_start, values=values,
                          start_fixed="StartResponse" in fixed, start_limit=limit / scale)
    settings = inputs.settings()
    settings.update(start_values=starts, fixed=sorted(fixed), start_response_limit=limit)
    return _run(model, inputs, settings)


def fit_heterogeneous(curves: Sequence[Curve], *, association_start: float,
                      dissociation_start: float, fraction: float, ka1: float = 1e5,
                      kd1: float = 1e-3, ka2: float = 1e4, kd2: float = 1e-2,
                      rmax: RmaxSpec = "global", fix: Iterable[str] = (),
                      kd1_min: float = 1e-7, kd2_min: float = 1e-7, tolerance: float = 1e-6,
                      max_iterations: int = 200,
                      response_scale: Optional[float] = None, solver: str = "auto") -> FitResult:
    """Fits an analyte of two independently binding components, a share
    `fraction` of component 1 (never fitted): rate constants Ka1, Kd1, Ka2,
    Kd2, a shared Rmax ("global" or a start value, fitted) or each curve's
    own Rmax ("local" or one value per curve, used as given and not fitted),
    and per curve a Bulk. Each Curve's shift is used as given. `fix` may
    name "Ka1", "Kd1", "Ka2", "Kd2" and "Bulk". derived holds KD1 = Kd1/Ka1
    and KD2 = Kd2/Ka2."""
    inputs = _Inputs(curves, association_start, dissociation_start, tolerance, max_iterations,
                     response_scale, uses_concentration=True, solver=solver)
    facts = _registry.model("heterogeneous")
    fixed = checks.fixed_names(fix, facts.fixable_names(), facts.title)
    rates = {name: checks.real(name.lower(), value, positive=True)
             for name, value in (("Ka1", ka1), ("Kd1", kd1), ("Ka2", ka2), ("Kd2", kd2))}
    share = checks.real("fraction", fraction)
    if not 0.0 <= share <= 1.0:
        raise ValueError(f"fraction must lie in [0, 1], not {share}")
    bounds = (checks.real("kd1_min", kd1_min), checks.real("kd2_min", kd2_min))
    shared, record_rmax, curve_rmax = _rmax_starts(inputs, rmax)
    scale = inputs.scale
    _, fix_bulk = _per_curve_flags(inputs.curves, fixed)
    model = Heterogeneous(
        inputs.curves, inputs.points, association_start=inputs.association_start,
        dissociation_start=inputs.dissociation_start, rates=rates, fraction=share,
        rmax_global=shared, rmax_record=record_rmax / scale,
        curve_rmax=[v / scale for v in curve_rmax], fixed=fixed, kd1_min=bounds[0],
        kd2_min=bounds[1], shifts=[c.shift for c in inputs.curves],
        bulks=[c.bulk / scale for c in inputs.curves], fix_bulk=fix_bulk,
        snapshots=inputs.snapshots)
    settings = inputs.settings()
    settings.update(start_values=dict(rates, Rmax=record_rmax if shared else curve_rmax),
                    rmax="global" if shared else "local", fraction=share, fixed=sorted(fixed),
                    kd1_min=bounds[0], kd2_min=bounds[1])
    return _run(model, inputs, settings)


def _one_site(kind, curves, association_start, dissociation_start, *, ka, kd, kt, rmax, fix,
              kd_min, kt_min, kt_max, tolerance, max_iterations, response_scale,
              refits: int = 0, solver: str = "auto") -> FitResult:
    inputs = _Inputs(curves, association_start, dissociation_start, tolerance, max_iterations,
                     response_scale, uses_concentration=kind != "dissociation", solver=solver)
    facts = _registry.model(kind)
    allowed = facts.fixable_names()
    fixed = checks.fixed_names(fix, allowed, facts.title)
    ka = checks.real("ka", ka, positive=True)
    kd = checks.real("kd", kd, positive=True)
    kt = checks.real("kt", kt, positive=True)
    kd_min = checks.real("kd_min", kd_min)
    kt_min = checks.real("kt_min", kt_min)
    kt_max = checks.real("kt_max", kt_max)
    if kind == "masstransport" and not kt_min <= kt_max:
        raise ValueError(f"kt_min ({kt_min}) must not exceed kt_max ({kt_max})")
    if kind == "dissociation":
        # Ka, Rmax and Kt are no parameters of this model; they get positive
        # placeholders so that the shared range rules never reset the fit.
        fixed = fixed | {"Ka", "Kt"}
        placeholder = 100.0 * inputs.scale
        shared, record_rmax, curve_rmax = True, placeholder, [placeholder] * len(inputs.curves)
    else:
        shared, record_rmax, curve_rmax = _rmax_starts(inputs, rmax)
    scale = inputs.scale
    fix_shift, fix_bulk = _per_curve_flags(inputs.curves, fixed)
    model = OneSite(
        kind, inputs.curves, inputs.points, association_start=inputs.association_start,
        dissociation_start=inputs.dissociation_start, ka=ka, kd=kd, kt=kt, rmax_global=shared,
        rmax_record=record_rmax / scale, curve_rmax=[v / scale for v in curve_rmax],
        fixed=fixed, kd_min=kd_min, kt_min=kt_min, kt_max=kt_max,
        shifts=[c.shift for c in inputs.curves], bulks=[c.bulk / scale for c in inputs.curves],
        fix_shift=fix_shift, fix_bulk=fix_bulk, snapshots=inputs.snapshots)
    settings = inputs.settings()
    if kind == "dissociation":
        settings.update(start_values={"Kd": kd}, kd_min=kd_min)
    else:
        starts = {"Ka": ka, "Kd": kd, "Rmax": record_rmax if shared else curve_rmax}
        if kind == "masstransport":
            starts["Kt"] = kt
            settings.update(kt_min=kt_min, kt_max=kt_max)
        settings.update(start_values=starts, rmax="global" if shared else "local",
                        kd_min=kd_min)
    settings["fixed"] = sorted(n for n in fixed if n in allowed)
    result = _run(model, inputs, settings)
    clamped = _clamped.clamped(result)
    if not clamped or refits >= _clamped.MAX_REFITS:
        return result
    # Fixed at the limit, fitted again from the result, on the same scale.
    def start(name, default):
        value = result.value(name) if any(p.name == name and p.curve is None
                                          for p in result.parameters) else default
        return value if value > 0.0 else default
    rmax = "global"
    if kind != "dissociation" and settings.get("rmax") == "global":
        rmax = start("Rmax", record_rmax)
    elif kind != "dissociation":
        rmax = "local"
    refit = _one_site(
        kind, _clamped.curves_for_refit(result, clamped), association_start,
        dissociation_start, ka=start("Ka", ka), kd=start("Kd", kd), kt=start("Kt", kt),
        rmax=rmax, fix=fix, kd_min=kd_min, kt_min=kt_min, kt_max=kt_max, tolerance=tolerance,
        max_iterations=max_iterations, response_scale=inputs.scale, refits=refits + 1,
        solver=inputs.solver)
    refit.warnings.insert(0, _clamped.note(clamped, result.outcome.iterations, result.curves))
    refit.settings["refits"] = refit.settings.get("refits", 0) + 1
    refit.settings["iterations_per_fit"] = ([result.outcome.iterations]
                                            + refit.settings.get("iterations_per_fit",
                                                                 [refit.outcome.iterations]))
    refit.settings["fixed_at_limit"] = (
        [checks.slot(p.name, p.curve, result.curves) for p in clamped] + refit.settings.get("fixed_at_limit", []))
    return refit


# ---------------------------------------------------------------------------
# The pipeline every model shares
# ---------------------------------------------------------------------------

class _Names(Sequence[str]):
    """The free parameters' names as messages write them, each made only
    when a warning names it."""

    def __init__(self, free: list[Slot], curves: Sequence[Curve]) -> None:
        self._free, self._curves = free, curves

    def __len__(self) -> int:
        return len(self._free)

    def __getitem__(self, i):
        if isinstance(i, slice):
            return [_display(s, self._curves) for s in self._free[i]]
        return _display(self._free[i], self._curves)


def _scaled_errors(errors, names: set[str], scale: float):
    if isinstance(errors, dict):
        return {k: (_scaled_errors(v, names, scale) if isinstance(v, (dict, list))
                    else float(v) * (scale if k in names else 1.0)) for k, v in errors.items()}
    return [_scaled_errors(e, names, scale) for e in errors]


# Responses near the single-precision limit overflow the squares; the
# assessment names that instead of NumPy's warnings.
@np.errstate(over="ignore", invalid="ignore")
def _run(model, inputs: _Inputs, settings: dict) -> FitResult:
    libraries = _library.load()
    facts = model.facts
    title = facts.title
    # The export tells whether this build has the model; the fit itself runs
    # through the model-curve library's entry, which writes the same bytes
    # and says how the fit ended.
    if facts.record_kind == _registry.RECORD_VECTOR:
        evaluate = model.curve_function(libraries)
    else:
        libraries.fitting_function(model.export, title)
        evaluate = libraries.eval_function(model.eval_function, title)
    arrowhead = blocks.use_arrowhead(inputs.solver, model.curve_count)
    fit = libraries.fit(facts.id, title, arrowhead=arrowhead)
    globals_, locals_ = facts.global_count, facts.local_count

    model.run(fit, inputs.tolerance, inputs.max_iterations)
    outcome = fit.outcome

    scale = inputs.scale
    slots = model.slots()
    free = [s for s in slots if s.free and s.index is not None]
    curves, normal = blocks.evaluate(
        evaluate, model.record, model.curve_array, rec.FittingCurveModel, globals_, locals_,
        [s.index for s in free], model_id=facts.id,
        **({"curve_view": model.curve_view} if hasattr(model, "curve_view") else {}))
    chi2, sum_of_squares, n_points = curves.chi2, curves.sum_of_squares, curves.n_points
    if scale == 1.0:
        fitted, residuals = curves.fitted, curves.residuals
    else:
        # One product over all curves, the same values as one per curve.
        every_fitted, every_residual = curves.response * scale, curves.residual * scale
        bounds = curves.offsets.tolist()
        fitted = [every_fitted[a:b] for a, b in zip(bounds, bounds[1:])]
        residuals = [every_residual[a:b] for a, b in zip(bounds, bounds[1:])]

    figures = stats.summary(chi2 * scale * scale, n_points, len(free))
    figures["sum_of_squares"] = sum_of_squares * scale * scale
    warnings: list[str] = []
    names = _Names(free, inputs.curves)
    variance = chi2 / figures["dof"] if figures["dof"] > 0 else math.nan
    if figures["dof"] <= 0:
        warnings.append(f"{n_points} points in the fitting window leave no degrees of freedom "
                        f"for {len(free)} free parameters: no standard errors")
        cov = np.full((len(free), len(free)), math.nan)
    else:
        cov, notes = blocks.covariance(normal, variance, names)
        warnings += notes
    figures["gauss_newton_reduction"] = assessment.gauss_newton_reduction(curves.gradient, cov,
                                                                          variance)
    if scale != 1.0:
        unit = np.array([scale if s.scaled else 1.0 for s in free])
        cov = cov * np.outer(unit, unit)

    parameters = []
    position = {id(s): i for i, s in enumerate(free)}
    variances = np.diagonal(cov).tolist()
    for s in slots:
        factor = scale if s.scaled else 1.0
        value = s.value * factor
        i = position.get(id(s))
        if i is None:
            se = t = math.nan
        else:
            se = stats.optional_sqrt(variances[i])
            t = stats.t_value(value, se)
        parameters.append(ParameterEstimate(
            name=s.name, value=value, library_error=s.error * factor, standard_error=se,
            t_value=t, free=s.free, curve=s.curve))

    derived = {}
    for name, numerator, denominator in model.derived:
        num, den = _find(slots, numerator), _find(slots, denominator)
        i, j = position.get(id(num)), position.get(id(den))
        derived[name] = stats.ratio(
            num.value, den.value, cov[i, i] if i is not None else 0.0,
            cov[j, j] if j is not None else 0.0, cov[i, j] if i is not None and j is not None
            else 0.0)

    warnings += _limit_warnings(model, slots, parameters, inputs.curves)
    library_errors = model.library_errors()
    if scale != 1.0:
        library_errors = _scaled_errors(library_errors, model.SCALED_ERRORS, scale)
    if model.name == "biexponential":
        figures["ResidualError"] = library_errors["ResidualError"]

    levels = [level * scale for level in _library.dissociation_levels(
        model.curve_array, inputs.association_start, inputs.dissociation_start)]
    settings = dict(settings)
    settings["dissociation_levels"] = levels
    settings["solver"] = "blocks" if arrowhead else "dense"
    settings["library_path"] = str(libraries.fitting_path)
    settings["eval_library_path"] = str(libraries.eval_path)
    if scale != 1.0:
        settings["response_scaling"] = (
            f"responses (and Rmax, Bulk and their errors) were divided by {scale:g} for the "
            f"library, whose range rules expect tens to hundreds of response units; every "
            f"figure here is in the data's own units")
    if model.name == "biexponential":
        settings["history"] = "the bi-exponential model records no iteration history"

    result = FitResult(
        model=model.name, parameters=parameters, curves=list(inputs.curves), fitted=fitted,
        residuals=residuals, derived=derived, statistics=figures,
        history=model.history(scale), warnings=warnings, response_scale=scale,
        settings=settings, library_version=libraries.version, library_errors=library_errors,
        covariance=cov, covariance_parameters=[(s.name, s.curve) for s in free],
        outcome=outcome)
    result.assessment = assessment.assess(result)
    return result


def _find(slots: list[Slot], name: str) -> Slot:
    for s in slots:
        if s.name == name and s.curve is None:
            return s
    raise KeyError(name)


def _display(slot: Slot, curves: Sequence[Curve] = ()) -> str:
    return checks.slot(slot.name, slot.curve, curves)


def _limit_warnings(model, slots: list[Slot], parameters: list[ParameterEstimate],
                    curves: Sequence[Curve] = ()) -> list[str]:
    out = []
    rules = _limits.limits_of(model.name)
    for slot, estimate in zip(slots, parameters):
        if not slot.free:
            continue
        for limit in rules.get((slot.name, slot.curve is not None), ()):
            if slot.value == _limits.limit_value(limit, model.record):
                estimate.at_limit = limit.description
                out.append(f"{_display(slot, curves)} ended at {limit.description}: a range rule of "
                           f"the library, not the data, set this value and its errors mean "
                           f"little; unless expected, the fit has not converged")
    for reset in _limits.RESETS:
        if model.name not in reset.models:
            continue
        hit = [s for s in slots if s.curve is None
               and any(s.name == n and s.value == v for n, v in reset.values)]
        if len(hit) == len(reset.values):
            for s in hit:
                for estimate in parameters:
                    if estimate.name == s.name and estimate.curve is None:
                        estimate.at_limit = reset.description
            out.append(f"the fit ended at {reset.description}: it broke down and its "
                       f"values mean nothing")
    return out

