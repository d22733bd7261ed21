"""The packed records of kinfit.h, declared once as ctypes structures with
no padding (``_pack_ = 1``). Byte sizes and offsets must equal the C
header's; tests/python/test_records.py checks them against a C compiler.
Field names are the header's, so that record.Ka is the C field Ka."""

from __future__ import annotations

import ctypes
from ctypes import POINTER, c_double, c_float, c_int32, c_uint8

import numpy as np


class CurvePoint(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("Time", c_float), ("Response", c_float)]


class FittingCurveModel(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("PointCount", c_int32),
        ("Points", POINTER(CurvePoint)),
        ("Concentration", c_double),
        ("ShiftFixed", c_uint8),
        ("BulkFixed", c_uint8),
        ("Shift", c_double),
        ("Bulk", c_double),
        ("Rmax", c_double),
        ("ShiftError", c_double),
        ("BulkError", c_double),
        ("RmaxError", c_double),
    ]


def fields_dtype(structure, fields: dict) -> np.dtype:
    """A NumPy record type over the bytes of a ctypes structure: the named
    fields at their offsets, of the NumPy types given."""
    return np.dtype({"names": list(fields), "formats": list(fields.values()),
                     "offsets": [getattr(structure, name).offset for name in fields],
                     "itemsize": ctypes.sizeof(structure)})


# The points of curve elements, read or written for all curves at once.
CURVE_POINTS = fields_dtype(FittingCurveModel, {"PointCount": np.int32, "Points": np.uintp})


class FittingParametersModel(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("CurveCount", c_int32),
        ("Curves", POINTER(FittingCurveModel)),
        ("AssociationStart", c_double),
        ("DissociationStart", c_double),
        ("KaFixed", c_uint8),
        ("KdFixed", c_uint8),
        ("RmaxGlobal", c_uint8),
        ("KtFixed", c_uint8),
        ("Ka", c_double),
        ("Kd", c_double),
        ("Rmax", c_double),
        ("Kt", c_double),
        ("KaError", c_double),
        ("KdError", c_double),
        ("RmaxError", c_double),
        ("KtError", c_double),
        ("KdMin", c_double),
        ("KtMin", c_double),
        ("KtMax", c_double),
    ]


class FittingProcessVisualizationModel(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("SnapshotCount", c_int32),
        ("Reserved1", c_uint8 * 8),
        ("KdHistory", POINTER(c_float)),
        ("KaHistory", POINTER(c_float)),
        ("RmaxHistory", POINTER(c_float)),
        ("KtHistory", POINTER(c_float)),
        ("CurveRmaxHistory", POINTER(c_float)),
        ("CurveShiftHistory", POINTER(c_float)),
        ("CurveBulkHistory", POINTER(c_float)),
        ("Reserved2", c_uint8),
    ]


class FittingBiExponentialModelParameters(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("CurveCount", c_int32),
        ("Curves", POINTER(FittingCurveModel)),
        ("AssociationStart", c_double),
        ("DissociationStart", c_double),
        ("StartResponse", c_double),
        ("PlateauResponse", c_double),
        ("FirstPercent", c_double),
        ("K1", c_double),
        ("K2", c_double),
        ("StartResponseFixed", c_uint8),
        ("StartResponseLimit", c_double),
        ("ResidualError", c_double),
    ]


class HeterogenousFittingModelParameters(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("CurveCount", c_int32),
        ("Curves", POINTER(FittingCurveModel)),
        ("AssociationStart", c_double),
        ("DissociationStart", c_double),
        ("Ka1Fixed", c_uint8),
        ("Kd1Fixed", c_uint8),
        ("Ka2Fixed", c_uint8),
        ("Kd2Fixed", c_uint8),
        ("RmaxGlobal", c_uint8),
        ("Ka1", c_double),
        ("Kd1", c_double),
        ("Ka2", c_double),
        ("Kd2", c_double),
        ("Rmax", c_double),
        ("Ka1Error", c_double),
        ("Kd1Error", c_double),
        ("Ka2Error", c_double),
        ("Kd2Error", c_double),
        ("RmaxError", c_double),
        ("Kd1Min", c_double),
        ("Kd2Min", c_double),
        ("Fraction", c_double),
        ("Reserved1", c_uint8 * 8),
        ("Reserved2", c_uint8 * 8),
    ]


class HeterogenousFittingProcessVizualizationModel(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("SnapshotCount", c_int32),
        ("Reserved1", c_uint8 * 8),
        ("Kd1History", POINTER(c_float)),
        ("Ka1History", POINTER(c_float)),
        ("Kd2History", POINTER(c_float)),
        ("Ka2History", POINTER(c_float)),
        ("RmaxHistory", POINTER(c_float)),
        ("CurveRmaxHistory", POINTER(c_float)),
        ("CurveBulkHistory", POINTER(c_float)),
        ("CurveShiftHistory", POINTER(c_float)),
    ]


class SingleCycleInjection(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("Start", c_double), ("End", c_double), ("Concentration", c_double),
                ("Bulk", c_double), ("BulkError", c_double)]


class SingleCycleSchedule(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("InjectionCount", c_int32), ("Injections", POINTER(SingleCycleInjection))]


class SingleCycleParameters(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("CurveCount", c_int32),
        ("Curves", POINTER(FittingCurveModel)),
        ("Schedules", POINTER(SingleCycleSchedule)),
        ("KaFixed", c_uint8),
        ("KdFixed", c_uint8),
        ("RmaxGlobal", c_uint8),
        ("BulkPerInjection", c_uint8),
        ("Ka", c_double),
        ("Kd", c_double),
        ("Rmax", c_double),
        ("KaError", c_double),
        ("KdError", c_double),
        ("RmaxError", c_double),
        ("Mechanism", c_uint8),
        ("Ka2", c_double),
        ("Kd2", c_double),
        ("Ka2Error", c_double),
        ("Kd2Error", c_double),
        ("Ka2Fixed", c_uint8),
        ("Kd2Fixed", c_uint8),
    ]


class SingleCycleProgress(ctypes.Structure):
    _pack_ = 1
    _fields_ = [
        ("SnapshotCount", c_int32),
        ("KaHistory", POINTER(c_float)),
        ("KdHistory", POINTER(c_float)),
        ("RmaxHistory", POINTER(c_float)),
        ("CurveRmaxHistory", POINTER(c_float)),
    ]


class KinfitEvalFitOutcome(ctypes.Structure):
    """kinfit_eval.h: how one fit ended."""

    _pack_ = 1
    _fields_ = [
        ("Termination", c_int32),
        ("Iterations", c_int32),
        ("AcceptedSteps", c_int32),
        ("RejectedSteps", c_int32),
        ("FreeParameterCount", c_int32),
        ("InitialSumOfSquares", c_double),
        ("SumOfSquares", c_double),
        ("Damping", c_double),
        ("LastIncrementNorm", c_double),
    ]


# KinfitEvalFitOutcome.Termination, as the package names them.
TERMINATIONS = {0: "converged", 1: "damping limit", 2: "iteration limit",
                3: "no free parameters", 4: "not a number"}

# Return values of KinfitEvalFit.
EVAL_OK, EVAL_UNKNOWN_MODEL, EVAL_OUT_OF_MEMORY = 0, -1, -2


# Every record, for the layout test.
ALL_RECORDS = (
    CurvePoint,
    FittingCurveModel,
    FittingParametersModel,
    FittingProcessVisualizationModel,
    FittingBiExponentialModelParameters,
    HeterogenousFittingModelParameters,
    HeterogenousFittingProcessVizualizationModel,
    KinfitEvalFitOutcome,
    SingleCycleInjection,
    SingleCycleSchedule,
    SingleCycleParameters,
    SingleCycleProgress,
)


# --------------------------------------------------------------------------
# Records of kinfit_eval.h. These are not packed: they have the platform's
# natural alignment, as the C compiler lays them out.

class ParameterInfo(ctypes.Structure):
    _fields_ = [
        ("Name", ctypes.c_char_p),
        ("Unit", ctypes.c_char_p),
        ("Field", ctypes.c_char_p),
        ("Flags", ctypes.c_uint32),
        ("Lower", c_double),
        ("Upper", c_double),
        ("LowerField", ctypes.c_char_p),
        ("UpperField", ctypes.c_char_p),
    ]


class DerivedInfo(ctypes.Structure):
    _fields_ = [
        ("Name", ctypes.c_char_p),
        ("Numerator", ctypes.c_char_p),
        ("Denominator", ctypes.c_char_p),
        ("Unit", ctypes.c_char_p),
    ]


class ModelInfo(ctypes.Structure):
    _fields_ = [
        ("Id", c_int32),
        ("Name", ctypes.c_char_p),
        ("Title", ctypes.c_char_p),
        ("RecordKind", c_int32),
        ("FittingFunction", ctypes.c_char_p),
        ("CurveFunction", ctypes.c_char_p),
        ("Flags", ctypes.c_uint32),
        ("GlobalCount", c_int32),
        ("LocalCount", c_int32),
        ("ParameterCount", c_int32),
        ("Parameters", POINTER(ParameterInfo)),
        ("DerivedCount", c_int32),
        ("Derived", POINTER(DerivedInfo)),
    ]


class VectorFit(ctypes.Structure):
    """KinfitEvalVectorFit: the record of a model of the vector kind."""

    _fields_ = [
        ("CurveCount", c_int32),
        ("Curves", POINTER(FittingCurveModel)),
        ("AssociationStart", c_double),
        ("DissociationStart", c_double),
        ("PlateauWindow", c_double),
        ("RmaxGlobal", c_int32),
        ("HistoryCapacity", c_int32),
        ("Values", POINTER(c_double)),
        ("Fixed", POINTER(c_int32)),
        ("Errors", POINTER(c_double)),
        ("History", POINTER(c_double)),
        ("SnapshotCount", c_int32),
        ("ObservationCount", c_int32),
    ]
