"""The five models as the package drives them: how each builds its record
from checked inputs, calls its fitting function, and reads back parameters,
library errors and iteration history. Everything numeric about the models
stays in the C libraries."""

from __future__ import annotations

import ctypes
import math
from dataclasses import dataclass
from typing import Optional, Sequence

import numpy as np

from . import _records as rec
from .types import Curve

# Model identifiers of kinfit_eval.h.
EVAL_IDS = {"standard": 0, "masstransport": 1, "dissociation": 2, "biexponential": 3,
            "heterogeneous": 4}

TITLES = {"standard": "standard one-site", "masstransport": "mass-transport",
          "dissociation": "dissociation", "biexponential": "bi-exponential",
          "heterogeneous": "heterogeneous-analyte"}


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


def _float_pointer(array: np.ndarray):
    return array.ctypes.data_as(ctypes.POINTER(ctypes.c_float))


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
        for element, pts in zip(self.curve_array, points):
            element.PointCount = pts.shape[0]
            element.Points = pts.ctypes.data_as(ctypes.POINTER(rec.CurvePoint))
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


# --------------------------------------------------------------------------
# One-site family
# --------------------------------------------------------------------------

class OneSite(_Model):
    """Standard, mass-transport and dissociation models on one
    FittingParametersModel record."""

    EXPORTS = {"standard": "FittingOfStandardModel",
               "masstransport": "FittingOfMasstransportModel",
               "dissociation": "FittingOfDissociationModel"}
    EVALS = {"standard": "KinfitEvalStandardCurve",
             "masstransport": "KinfitEvalMasstransportCurve",
             "dissociation": "KinfitEvalDissociationCurve"}

    def __init__(self, kind: str, curves, points, *, association_start, dissociation_start,
                 ka, kd, kt, rmax_global: bool, rmax_record: float, curve_rmax: list[float],
                 fixed: set[str], kd_min: float, kt_min: float, kt_max: float,
                 shifts: list[float], bulks: list[float], fix_shift: list[bool],
                 fix_bulk: list[bool], snapshots: int) -> None:
        super().__init__(curves, points)
        self.name = kind
        self.export = self.EXPORTS[kind]
        self.eval_function = self.EVALS[kind]
        self.derived = (("KD", "Kd", "Ka"),) if kind != "dissociation" else ()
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
        for field, size in (("KdHistory", snapshots), ("KaHistory", snapshots),
                            ("RmaxHistory", snapshots), ("KtHistory", snapshots),
                            ("CurveRmaxHistory", snapshots * n),
                            ("CurveShiftHistory", snapshots * n),
                            ("CurveBulkHistory", snapshots * n)):
            buffer = np.zeros(max(size, 1), dtype=np.float32)
            self.history_buffers[field] = buffer
            setattr(self.progress, field, _float_pointer(buffer))

    def run(self, function, tolerance, max_iterations):
        function(ctypes.byref(self.record), tolerance, max_iterations,
                 ctypes.byref(self.progress))

    def _globals(self):
        """(name, record field, full position, free, scaled, reported)."""
        r = self.record
        if self.name == "dissociation":
            return [("Kd", "Kd", 0, not r.KdFixed, False, True)]
        rows = [("Ka", "Ka", 0, not r.KaFixed, False, True),
                ("Kd", "Kd", 1, not r.KdFixed, False, True),
                ("Rmax", "Rmax", 2, bool(r.RmaxGlobal), True, bool(r.RmaxGlobal))]
        if self.name == "masstransport":
            rows.append(("Kt", "Kt", 3, not r.KtFixed, False, True))
        return rows

    def slots(self):
        r = self.record
        out = [Slot(name, None, index, free, scaled, float(getattr(r, field)),
                    float(getattr(r, field + "Error")))
               for name, field, index, free, scaled, reported in self._globals() if reported]
        if self.name == "dissociation":
            for c, element in enumerate(self.curve_array):
                out.append(Slot("Bulk", c, 1 + c, not element.BulkFixed, True,
                                float(element.Bulk), float(element.BulkError)))
            return out
        g = 4 if self.name == "masstransport" else 3
        for c, element in enumerate(self.curve_array):
            base = g + 3 * c
            out.append(Slot("Shift", c, base, not element.ShiftFixed, False,
                            float(element.Shift), float(element.ShiftError)))
            out.append(Slot("Bulk", c, base + 1, not element.BulkFixed, True,
                            float(element.Bulk), float(element.BulkError)))
            if not r.RmaxGlobal:
                out.append(Slot("Rmax", c, base + 2, True, True, float(element.Rmax),
                                float(element.RmaxError)))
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
        for name, field, _, _, scaled, reported in self._globals():
            if reported:
                out[name] = b[field + "History"][:k].astype(np.float64) * (scale if scaled else 1.0)
        per_curve = [("Bulk", "CurveBulkHistory", True)]
        if self.name != "dissociation":
            per_curve.insert(0, ("Shift", "CurveShiftHistory", False))
            if not self.record.RmaxGlobal:
                per_curve.append(("Rmax", "CurveRmaxHistory", True))
        for name, field, scaled in per_curve:
            values = b[field][: k * n].astype(np.float64).reshape(k, n)
            out[name] = values * (scale if scaled else 1.0)
        return out


# --------------------------------------------------------------------------
# Bi-exponential association model
# --------------------------------------------------------------------------

class BiExponential(_Model):
    name = "biexponential"
    export = "FittingOfBiExponentialModel"
    eval_function = "KinfitEvalBiExponentialCurve"
    # Full-vector order of the model.
    ORDER = ("K1", "K2", "FirstPercent", "PlateauResponse", "StartResponse")
    SCALED = {"PlateauResponse", "StartResponse"}
    SCALED_ERRORS = {"ResidualError"}

    def __init__(self, curves, points, *, association_start, dissociation_start, values: dict,
                 start_fixed: bool, start_limit: float) -> None:
        super().__init__(curves, points)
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
    export = "FittingOfHeterogenousAnalyteModel"
    eval_function = "KinfitEvalHeterogeneousCurve"
    derived = (("KD1", "Kd1", "Ka1"), ("KD2", "Kd2", "Ka2"))
    RATES = ("Ka1", "Kd1", "Ka2", "Kd2")
    SCALED_ERRORS = {"RmaxError", "BulkError"}

    def __init__(self, curves, points, *, association_start, dissociation_start, rates: dict,
                 fraction: float, rmax_global: bool, rmax_record: float,
                 curve_rmax: list[float], fixed: set[str], kd1_min: float, kd2_min: float,
                 shifts: list[float], bulks: list[float], fix_bulk: list[bool],
                 snapshots: int) -> None:
        super().__init__(curves, points)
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
        for field, size in (("Kd1History", snapshots), ("Ka1History", snapshots),
                            ("Kd2History", snapshots), ("Ka2History", snapshots),
                            ("RmaxHistory", snapshots), ("CurveRmaxHistory", snapshots * n),
                            ("CurveBulkHistory", snapshots * n),
                            ("CurveShiftHistory", snapshots * n)):
            buffer = np.zeros(max(size, 1), dtype=np.float32)
            self.history_buffers[field] = buffer
            setattr(self.progress, field, _float_pointer(buffer))

    def run(self, function, tolerance, max_iterations):
        function(ctypes.byref(self.record), tolerance, max_iterations,
                 ctypes.byref(self.progress))

    def slots(self):
        r = self.record
        out = [Slot(name, None, i, not getattr(r, name + "Fixed"), False,
                    float(getattr(r, name)), float(getattr(r, name + "Error")))
               for i, name in enumerate(self.RATES)]
        if r.RmaxGlobal:
            out.append(Slot("Rmax", None, 4, True, True, float(r.Rmax), float(r.RmaxError)))
        for c, element in enumerate(self.curve_array):
            # Shift and, with per-curve capacities, Rmax enter the model as
            # given; the model fits neither and writes no error for them.
            out.append(Slot("Shift", c, None, False, False, float(element.Shift), math.nan))
            out.append(Slot("Bulk", c, 5 + c, not element.BulkFixed, True,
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
