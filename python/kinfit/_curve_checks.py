"""The model-curve library's per-curve figures for judging a fit
(KinfitEvalCurveChecks) and its association levels
(KinfitEvalAssociationLevel), called by address with the curves' arrays
handed in place where they allow it."""

from __future__ import annotations

import ctypes
from typing import Optional, Sequence

import numpy as np

# The seven figures KinfitEvalCurveChecks writes per curve, in its order
# (see kinfit_eval.h): points in the window, their point-to-point scatter,
# residuals with a sign, positive residuals, runs of one sign, the largest
# squared residual and where it is.
WINDOW, SCATTER, SIGNS, POSITIVE, RUNS, LARGEST, LARGEST_AT = range(7)
FIGURE_COUNT = 7

_CHECKS = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32,
                           ctypes.c_void_p)
_LEVEL = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int32,
                          ctypes.c_double, ctypes.c_double, ctypes.c_void_p)
_by_address: dict[int, object] = {}
_by_library: dict[tuple[object, str], object] = {}


def _function(name: str, prototype):
    """A function of the model-curve library called by address with
    `prototype` (plain integers for its pointers); None when the library
    has none of that name."""
    from . import _library

    evaluation = _library.load().evaluation
    key = (evaluation, name)
    if key not in _by_library:
        function = getattr(evaluation, name, None)
        if function is not None:
            address = ctypes.cast(function, ctypes.c_void_p).value
            if address not in _by_address:
                _by_address[address] = prototype(address)
            function = _by_address[address]
        _by_library[key] = function
    return _by_library[key]


def has_curve_checks() -> bool:
    return _function("KinfitEvalCurveChecks", _CHECKS) is not None


def _address(array: np.ndarray) -> int:
    """The address of the first element of a contiguous float64 array;
    ctypes' view of its buffer is made quicker than NumPy's `.ctypes`,
    which serves arrays that are read-only or empty."""
    try:
        return ctypes.addressof(ctypes.c_double.from_buffer(array))
    except (TypeError, ValueError):
        return array.ctypes.data


def _addresses(first, second) -> Optional[tuple[list[int], list[int], list[int]]]:
    """(addresses of `first`, of `second`, lengths) when the two hold
    pairs of contiguous 1-D float64 arrays of equal length, as a fit's
    curves do; None otherwise."""
    here, there, lengths = [], [], []
    for a, b in zip(first, second):
        if type(a) is not np.ndarray or type(b) is not np.ndarray or a.ndim != 1 \
                or a.shape != b.shape or a.dtype != np.float64 or b.dtype != np.float64 \
                or not (a.flags.c_contiguous and b.flags.c_contiguous):
            return None
        here.append(_address(a))
        there.append(_address(b))
        lengths.append(a.shape[0])
    return here, there, lengths


def _out_of_memory() -> MemoryError:
    return MemoryError("the kinfit library ran out of memory assessing a fit")


def curve_figures(fitted: Sequence, residuals: Sequence) -> Optional[np.ndarray]:
    """Curves × FIGURE_COUNT figures of the model curves `fitted` and their
    `residuals` (NaN outside the fitting window); None when the library has
    no KinfitEvalCurveChecks or a curve is not a pair of 1-D arrays of one
    length."""
    checks_of = _function("KinfitEvalCurveChecks", _CHECKS)
    if checks_of is None:
        return None
    out = np.empty((len(residuals), FIGURE_COUNT))
    found = _addresses(fitted, residuals)
    if found is not None:
        figures = _address(out)
        row = 8 * FIGURE_COUNT
        for c, (response, residual, points) in enumerate(zip(*found)):
            if checks_of(response, residual, points, figures + row * c) != 0:
                raise _out_of_memory()
        return out
    for c, (model, residual) in enumerate(zip(fitted, residuals)):
        model = np.ascontiguousarray(model, dtype=float)
        residual = np.ascontiguousarray(residual, dtype=float)
        if model.ndim != 1 or model.shape != residual.shape:
            return None
        if checks_of(model.ctypes.data, residual.ctypes.data, model.size,
                     out[c].ctypes.data) != 0:
            raise _out_of_memory()
    return out


def association_levels(times: Sequence, responses: Sequence, association_start: float,
                       dissociation_start: float) -> Optional[list[float]]:
    """Per curve, the library's association level (see
    kinfit.assessment.association_levels); None when the library has no
    KinfitEvalAssociationLevel or a curve's times and responses differ in
    length."""
    level_of = _function("KinfitEvalAssociationLevel", _LEVEL)
    if level_of is None:
        return None
    ta, td = association_start, dissociation_start
    found = _addresses(times, responses)
    if found is not None:
        levels = np.empty(len(found[0]))
        at = _address(levels)
        for c, (time, response, points) in enumerate(zip(*found)):
            if level_of(time, response, points, ta, td, at + 8 * c) != 0:
                raise _out_of_memory()
        return levels.tolist()
    times = [np.asarray(t, dtype=float).ravel() for t in times]
    responses = [np.asarray(y, dtype=float).ravel() for y in responses]
    if any(t.size != y.size for t, y in zip(times, responses)):
        return None
    out, level = [], ctypes.c_double()
    for t, y in zip(times, responses):
        t, y = np.ascontiguousarray(t), np.ascontiguousarray(y)
        if level_of(t.ctypes.data, y.ctypes.data, t.size, ta, td, ctypes.byref(level)) != 0:
            raise _out_of_memory()
        out.append(level.value)
    return out
