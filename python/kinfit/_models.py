"""The models as the package drives them: how each record kind is built
from checked inputs, how its fitting function is called, and how
parameters, library errors and iteration history are read back. Names,
positions and flags of the parameters come from the registry; everything
numeric about the models stays in the C libraries."""

from __future__ import annotations

import ctypes
import math
from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np

from . import _records as rec
from . import _registry
from .types import Curve

@dataclass
class Slot:
    """One reported parameter: `index` is its position in the model's full
    parameter vector (None for an input of the model that is no position);
    `value` and `error` (the library's error field, NaN where the model
    writes none) are in the library's units; `scaled` marks a response-valued
    parameter, which the response scale converts."""

    name: str
    curve: Optional[int]
    index: Optional[int]
    free: bool
    scaled: bool
    value: float
    error: float


def _history_buffers(progress, sizes: list[tuple[str, int]]) -> dict[str, np.ndarray]:
    """Zeroed single-precision buffers of the given sizes (at least one
    value each), parts of one block, their addresses written into the
    progress record's pointer fields of the same names."""
    lengths = [max(size, 1) for _, size in sizes]
    block = np.zeros(sum(lengths), dtype=np.float32)
    buffers, addresses, start = {}, [], 0
    base = block.ctypes.data
    for (field, _), length in zip(sizes, lengths):
        buffers[field] = block[start:start + length]
        addresses.append(base + 4 * start)
        start += length
    key = (type(progress), tuple(buffers))
    dtype = _POINTER_FIELDS.get(key)
    if dtype is None:
        dtype = _POINTER_FIELDS[key] = rec.fields_dtype(key[0], dict.fromkeys(key[1], np.uintp))
    np.frombuffer(progress, dtype=dtype)[0] = tuple(addresses)
    return buffers


# The record types over the progress records' pointer fields, by record type
# and field names.
_POINTER_FIELDS: dict[tuple, np.dtype] = {}


class _Model:
    name = ""
    export = ""
    eval_function = ""
    # Response-valued record fields (for the response scale).
    derived: tuple[tuple[str, str, str], ...] = ()  # (name, numerator, denominator)

    def __init__(self, curves: Sequence[Curve], points: list[np.ndarray]) -> None:
        self.curves = list(curves)
        self._points = points  # kept alive while the record points into them
        self.curve_array = (rec.FittingCurveModel * len(points))()
        if points:
            placed = np.frombuffer(self.curve_array, dtype=rec.CURVE_POINTS)
            placed["PointCount"] = [pts.shape[0] for pts in points]
            placed["Points"] = [pts.ctypes.data for pts in points]
        self.record = None
        self.history_buffers: dict[str, np.ndarray] = {}
        self.snapshots = 0

    @property
    def curve_count(self) -> int:
        return len(self._points)

    def attach(self, record, association_start: float, dissociation_start: float) -> None:
        record.CurveCount = self.curve_count
        record.Curves = ctypes.cast(self.curve_array, ctypes.POINTER(rec.FittingCurveModel))
        record.AssociationStart = association_start
        record.DissociationStart = dissociation_start
        self.record = record

    def run(self, function, tolerance: float, max_iterations: int) -> None:
        raise NotImplementedError

    def slots(self) -> list[Slot]:
        raise NotImplementedError

    def library_errors(self) -> dict:
        raise NotImplementedError

    def history(self, scale: float) -> dict[str, np.ndarray]:
        return {}


def _times(values: np.ndarray, factor: float) -> np.ndarray:
    """`values` (an array of its own) times `factor`, in place of a copy
    when the factor changes nothing."""
    return values if factor == 1.0 else values * factor


# --------------------------------------------------------------------------
# One-site family
# --------------------------------------------------------------------------

class OneSite(_Model):
    """Standard, mass-transport and dissociation models on one
    FittingParametersModel record."""

    def __init__(self, kind: str, curves, points, *, association_start, dissociation_start,
                 ka, kd, kt, rmax_global: bool, rmax_record: float, curve_rmax: list[float],
                 fixed: set[str], kd_min: float, kt_min: float, kt_max: float,
                 shifts: list[float], bulks: list[float], fix_shift: list[bool],
                 fix_bulk: list[bool], snapshots: int) -> None:
        super().__init__(curves, points)
        self.facts = _registry.model(kind)
        self.name = kind
        self.export = self.facts.fitting_function
        self.eval_function = self.facts.curve_function
        self.derived = tuple((d.name, d.numerator, d.denominator) for d in self.facts.derived)
        record = rec.FittingParametersModel()
        self.attach(record, association_start, dissociation_start)
        record.KaFixed = int("Ka" in fixed)
        record.KdFixed = int("Kd" in fixed)
        record.KtFixed = int("Kt" in fixed)
        record.RmaxGlobal = int(rmax_global)
        record.Ka, record.Kd, record.Kt = ka, kd, kt
        # The range rules reset the fit whenever the record's Rmax is not
        # positive, whether or not it is the parameter: it always gets one.
        record.Rmax = rmax_record
        record.KdMin, record.KtMin, record.KtMax = kd_min, kt_min, kt_max
        for i, element in enumerate(self.curve_array):
            element.Concentration = self.curves[i].concentration
            element.ShiftFixed = int(fix_shift[i])
            element.BulkFixed = int(fix_bulk[i])
            element.Shift = shifts[i]
            element.Bulk = bulks[i]
            element.Rmax = curve_rmax[i]
        self.progress = rec.FittingProcessVisualizationModel()
        self.snapshots = snapshots
        n = self.curve_count
        self.history_buffers = _history_buffers(self.progress, [
            ("KdHistory", snapshots), ("KaHistory", snapshots), ("RmaxHistory", snapshots),
            ("KtHistory", snapshots), ("CurveRmaxHistory", snapshots * n),
            ("CurveShiftHistory", snapshots * n), ("CurveBulkHistory", snapshots * n)])

    def run(self, function, tolerance, max_iterations):
        function(ctypes.byref(self.record), tolerance, max_iterations,
                 ctypes.byref(self.progress))

    def _reported(self, parameter) -> tuple[bool, bool]:
        """(reported, free) of a position: the capacity that RmaxGlobal
        does not select is neither; the others are free unless fixed."""
        shared = bool(self.record.RmaxGlobal)
        if parameter.capacity:
            used = shared != parameter.per_curve
            return used, used
        return True, True

    def _fields(self, parameters) -> list[tuple]:
        """(parameter, value field, fixed flag field or None, error field) of
        the reported ones among `parameters`; every reported position is
        free unless its flag holds it."""
        return [(p, p.field, p.field + "Fixed" if p.fixable else None, p.field + "Error")
                for p in parameters if self._reported(p)[0]]

    def slots(self):
        r = self.record
        facts = self.facts
        out = [Slot(p.name, None, facts.index(p.name), not (fixed and getattr(r, fixed)),
                    p.response_valued, float(getattr(r, field)), float(getattr(r, error)))
               for p, field, fixed, error in self._fields(facts.globals)]
        # Curve c's locals lie L·c after curve 0's.
        locals_ = [(p, field, fixed, error, facts.index(p.name, 0))
                   for p, field, fixed, error in self._fields(facts.locals)]
        step = facts.local_count
        for c, element in enumerate(self.curve_array):
            out += [Slot(p.name, c, first + step * c, not (fixed and getattr(element, fixed)),
                         p.response_valued, float(getattr(element, field)),
                         float(getattr(element, error)))
                    for p, field, fixed, error, first in locals_]
        return out

    def library_errors(self):
        r = self.record
        return {
            "KaError": r.KaError, "KdError": r.KdError, "RmaxError": r.RmaxError,
            "KtError": r.KtError,
            "curves": [{"ShiftError": e.ShiftError, "BulkError": e.BulkError,
                        "RmaxError": e.RmaxError} for e in self.curve_array],
        }

    # Library error fields that hold a response value.
    SCALED_ERRORS = {"RmaxError", "BulkError"}

    def history(self, scale):
        k = int(self.progress.SnapshotCount)
        n = self.curve_count
        b = self.history_buffers
        out = {}
        for p in self.facts.globals:
            if self._reported(p)[0]:
                out[p.name] = _times(b[p.field + "History"][:k].astype(np.float64),
                                     scale if p.response_valued else 1.0)
        for p in self.facts.locals:
            if self._reported(p)[0]:
                values = b[f"Curve{p.field}History"][: k * n].astype(np.float64).reshape(k, n)
                out[p.name] = _times(values, scale if p.response_valued else 1.0)
        return out


# --------------------------------------------------------------------------
# Bi-exponential association model
# --------------------------------------------------------------------------

class BiExponential(_Model):
    name = "biexponential"
    SCALED_ERRORS = {"ResidualError"}

    @staticmethod
    def scaled_names() -> set[str]:
        return {p.name for p in _registry.model("biexponential").globals if p.response_valued}

    def __init__(self, curves, points, *, association_start, dissociation_start, values: dict,
                 start_fixed: bool, start_limit: float) -> None:
        super().__init__(curves, points)
        self.facts = _registry.model(self.name)
        self.export = self.facts.fitting_function
        self.eval_function = self.facts.curve_function
        # Full-vector order of the model.
        self.ORDER = tuple(p.name for p in self.facts.globals)
        self.SCALED = self.scaled_names()
        record = rec.FittingBiExponentialModelParameters()
        self.attach(record, association_start, dissociation_start)
        for name in self.ORDER:
            setattr(record, name, values[name])
        record.StartResponseFixed = int(start_fixed)
        record.StartResponseLimit = start_limit

    def run(self, function, tolerance, max_iterations):
        function(ctypes.byref(self.record), tolerance, max_iterations)

    def slots(self):
        r = self.record
        # The model keeps every position in its system; only a fixed
        # StartResponse is not fitted. It writes no per-parameter errors.
        return [Slot(name, None, i, not (name == "StartResponse" and r.StartResponseFixed),
                     name in self.SCALED, float(getattr(r, name)), math.nan)
                for i, name in enumerate(self.ORDER)]

    def library_errors(self):
        return {"ResidualError": self.record.ResidualError}


# --------------------------------------------------------------------------
# Heterogeneous-analyte model
# --------------------------------------------------------------------------

class Heterogeneous(_Model):
    name = "heterogeneous"
    SCALED_ERRORS = {"RmaxError", "BulkError"}

    @staticmethod
    def rates() -> tuple[str, ...]:
        """The fixable global positions: the four rate constants."""
        return tuple(p.name for p in _registry.model("heterogeneous").globals if p.fixable)

    def __init__(self, curves, points, *, association_start, dissociation_start, rates: dict,
                 fraction: float, rmax_global: bool, rmax_record: float,
                 curve_rmax: list[float], fixed: set[str], kd1_min: float, kd2_min: float,
                 shifts: list[float], bulks: list[float], fix_bulk: list[bool],
                 snapshots: int) -> None:
        super().__init__(curves, points)
        self.facts = _registry.model(self.name)
        self.export = self.facts.fitting_function
        self.eval_function = self.facts.curve_function
        self.derived = tuple((d.name, d.numerator, d.denominator) for d in self.facts.derived)
        self.RATES = self.rates()
        record = rec.HeterogenousFittingModelParameters()
        self.attach(record, association_start, dissociation_start)
        for name in self.RATES:
            setattr(record, name, rates[name])
            setattr(record, name + "Fixed", int(name in fixed))
        record.RmaxGlobal = int(rmax_global)
        # As in the one-site family, a non-positive record Rmax resets every
        # step, also when the curves' own Rmax is used.
        record.Rmax = rmax_record
        record.Kd1Min, record.Kd2Min = kd1_min, kd2_min
        record.Fraction = fraction
        for i, element in enumerate(self.curve_array):
            element.Concentration = self.curves[i].concentration
            element.BulkFixed = int(fix_bulk[i])
            element.Shift = shifts[i]
            element.Bulk = bulks[i]
            element.Rmax = curve_rmax[i]
        self.progress = rec.HeterogenousFittingProcessVizualizationModel()
        self.snapshots = snapshots
        n = self.curve_count
        self.history_buffers = _history_buffers(self.progress, [
            ("Kd1History", snapshots), ("Ka1History", snapshots), ("Kd2History", snapshots),
            ("Ka2History", snapshots), ("RmaxHistory", snapshots),
            ("CurveRmaxHistory", snapshots * n), ("CurveBulkHistory", snapshots * n),
            ("CurveShiftHistory", snapshots * n)])

    def run(self, function, tolerance, max_iterations):
        function(ctypes.byref(self.record), tolerance, max_iterations,
                 ctypes.byref(self.progress))

    def slots(self):
        r = self.record
        facts = self.facts
        out = [Slot(name, None, facts.index(name), not getattr(r, name + "Fixed"), False,
                    float(getattr(r, name)), float(getattr(r, name + "Error")))
               for name in self.RATES]
        if r.RmaxGlobal:
            out.append(Slot("Rmax", None, facts.index("Rmax"), True, True, float(r.Rmax),
                            float(r.RmaxError)))
        for c, element in enumerate(self.curve_array):
            # Shift and, with per-curve capacities, Rmax enter the model as
            # given; the model fits neither and writes no error for them.
            out.append(Slot("Shift", c, None, False, False, float(element.Shift), math.nan))
            out.append(Slot("Bulk", c, facts.index("Bulk", c), not element.BulkFixed, True,
                            float(element.Bulk), float(element.BulkError)))
            if not r.RmaxGlobal:
                out.append(Slot("Rmax", c, None, False, True, float(element.Rmax), math.nan))
        return out

    def library_errors(self):
        r = self.record
        errors = {name + "Error": getattr(r, name + "Error") for name in self.RATES}
        errors["RmaxError"] = r.RmaxError
        errors["curves"] = [{"BulkError": e.BulkError} for e in self.curve_array]
        return errors

    def history(self, scale):
        k = int(self.progress.SnapshotCount)
        n = self.curve_count
        b = self.history_buffers
        out = {name: b[name + "History"][:k].astype(np.float64) for name in self.RATES}
        if self.record.RmaxGlobal:
            out["Rmax"] = b["RmaxHistory"][:k].astype(np.float64) * scale
        out["Bulk"] = b["CurveBulkHistory"][: k * n].astype(np.float64).reshape(k, n) * scale
        return out
