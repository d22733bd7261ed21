"""The packed record of a single-cycle fit and the arrays it points into:
built from curves, point arrays and schedules, run through the model-curve
library's single-cycle fit, and evaluated curve by curve."""

from __future__ import annotations

import ctypes
import math

import numpy as np

from . import _library
from . import _records as rec
from . import _registry
from .schedule import Injection
from .types import Curve


def rates_of(model: _registry.Model) -> tuple[_registry.Parameter, ...]:
    """The rate constants: the globals other than the shared capacity."""
    return tuple(p for p in model.globals if not p.capacity)


class SingleCycleRecord:
    """The record of one fit and the arrays it points into, kept alive
    together."""

    def __init__(self, curves: list[Curve], points: list[np.ndarray],
                 schedules: list[list[Injection]], *, facts: _registry.Model, mechanism: str,
                 mechanism_code: int, rates: list[float],
                 rmax_global: bool, rmax: list[float], bulk_per_injection: bool,
                 fixed: set[str], snapshots: int) -> None:
        count = len(curves)
        self.points = points
        self.curves = (rec.FittingCurveModel * count)()
        self.schedules = (rec.SingleCycleSchedule * count)()
        self.injections = []
        for c in range(count):
            element = self.curves[c]
            element.PointCount = points[c].shape[0]
            element.Points = points[c].ctypes.data_as(ctypes.POINTER(rec.CurvePoint))
            element.Concentration = math.nan
            element.BulkFixed = int("Bulk" in fixed)
            element.Bulk = 0.0
            element.Rmax = rmax[c]
            array = (rec.SingleCycleInjection * len(schedules[c]))()
            for k, injection in enumerate(schedules[c]):
                array[k].Start = injection.start
                array[k].End = injection.end
                array[k].Concentration = injection.concentration
            self.injections.append(array)
            self.schedules[c].InjectionCount = len(schedules[c])
            self.schedules[c].Injections = ctypes.cast(
                array, ctypes.POINTER(rec.SingleCycleInjection))
        record = rec.SingleCycleParameters()
        record.CurveCount = count
        record.Curves = ctypes.cast(self.curves, ctypes.POINTER(rec.FittingCurveModel))
        record.Schedules = ctypes.cast(self.schedules, ctypes.POINTER(rec.SingleCycleSchedule))
        self.facts = facts
        record.Mechanism = mechanism_code
        for p, value in zip(rates_of(self.facts), rates):
            setattr(record, p.field, value)
            setattr(record, p.field + "Fixed", int(p.name in fixed))
        record.RmaxGlobal = int(rmax_global)
        record.BulkPerInjection = int(bulk_per_injection)
        record.Rmax = rmax[0] if rmax_global else max(rmax)
        self.mechanism = mechanism
        self.record = record

        self.history = {name: np.zeros(max(snapshots, 1), dtype=np.float32)
                        for name in ("Ka", "Kd", "Rmax")}
        self.history["CurveRmax"] = np.zeros(max(snapshots * count, 1), dtype=np.float32)
        progress = rec.SingleCycleProgress()
        for name, buffer in self.history.items():
            setattr(progress, f"{name}History",
                    buffer.ctypes.data_as(ctypes.POINTER(ctypes.c_float)))
        self.progress = progress

    def run(self, tolerance: float, max_iterations: int) -> _library.FitOutcome:
        fit = _library.load().eval_function(self.facts.fitting_function, self.facts.title)
        raw = rec.KinfitEvalFitOutcome()
        status = fit(ctypes.byref(self.record), tolerance, max_iterations,
                     ctypes.byref(self.progress), ctypes.byref(raw))
        if status == rec.EVAL_OUT_OF_MEMORY:
            raise MemoryError("the kinfit library ran out of memory during the fit")
        return _library.outcome_of(raw)

    def evaluate(self, curve: int, response: np.ndarray, residual: np.ndarray,
                 derivatives: np.ndarray) -> float:
        """Fills a curve's model response, residuals and derivative rows (all
        C-contiguous doubles) at the record's values; returns the library's sum
        of squares of that curve."""
        evaluate = _library.load().eval_function(self.facts.curve_function, self.facts.title)
        return evaluate(ctypes.byref(self.record), curve, _double_pointer(response),
                        _double_pointer(residual), _double_pointer(derivatives))


def _double_pointer(array: np.ndarray):
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_double))
