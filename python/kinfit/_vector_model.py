"""The record of the models the model-curve library fits itself (the
registry's vector record kind): one vector of parameters in full-vector
order, fixed flags beside it, errors and snapshots written back."""

from __future__ import annotations

import ctypes
import math
from typing import Sequence

import numpy as np

from . import _library
from . import _records as rec
from . import _registry
from ._models import Slot, _Model
from .types import Curve


def _pointer(array: np.ndarray, kind):
    return array.ctypes.data_as(ctypes.POINTER(kind))


class VectorModel(_Model):
    SCALED_ERRORS: set[str] = set()

    def __init__(self, name: str, curves: Sequence[Curve], points: list[np.ndarray], *,
                 association_start: float, dissociation_start: float, values: Sequence[float],
                 fixed: Sequence[bool], rmax_global: bool, plateau_window: float,
                 snapshots: int) -> None:
        super().__init__(curves, points)
        self.facts = _registry.model(name)
        self.name = name
        self.export = self.facts.fitting_function
        self.eval_function = self.facts.curve_function
        self.derived = tuple((d.name, d.numerator, d.denominator) for d in self.facts.derived)
        self.SCALED_ERRORS = self.scaled_errors()
        n = self.facts.vector_size(self.curve_count)
        self.values = np.array(values, dtype=np.float64)
        if self.values.shape != (n,):
            raise ValueError(f"{n} values expected, not {self.values.shape}")
        self.fixed = np.array([1 if f else 0 for f in fixed], dtype=np.int32)
        self.errors = np.full(n, np.nan)
        self.snapshots = snapshots
        self.history_values = np.zeros((max(snapshots, 1), n))
        for element, curve in zip(self.curve_array, self.curves):
            element.Concentration = curve.concentration
        record = rec.VectorFit()
        self.attach(record, association_start, dissociation_start)
        record.PlateauWindow = plateau_window
        record.RmaxGlobal = int(rmax_global)
        record.HistoryCapacity = snapshots
        record.Values = _pointer(self.values, ctypes.c_double)
        record.Fixed = _pointer(self.fixed, ctypes.c_int32)
        record.Errors = _pointer(self.errors, ctypes.c_double)
        record.History = _pointer(self.history_values, ctypes.c_double)

    def run(self, function, tolerance, max_iterations):
        function(ctypes.byref(self.record), tolerance, max_iterations)
        self.order_sites()

    # --- the order of exchangeable sites ----------------------------------

    # Site constants (KD) closer than this, relative, count as equal, and
    # the sites are then ordered by their dissociation rates. Converged fits
    # from mirrored starts agree far closer than this (5e-8 in the tests),
    # and sites whose KD differ by less are of one affinity for any purpose.
    SAME_AFFINITY = 1e-6

    # What order_sites did: "by affinity" (the order stands or was made),
    # "as given" (a parameter of a site was held), "as fitted" (a site's KD
    # is no number) or "" for a model without exchangeable sites;
    # `sites_exchanged` whether it exchanged them.
    site_order = ""
    sites_exchanged = False

    def _site_key(self, constant) -> tuple[float, float]:
        """(KD, Kd) of one site at the record's values; NaN when unknown."""
        g = self.facts.index
        numerator = float(self.values[g(constant.numerator)])
        denominator = float(self.values[g(constant.denominator)])
        ratio = numerator / denominator if denominator > 0.0 else math.nan
        return ratio, numerator

    def order_sites(self) -> bool:
        """Puts the sites of a model of exchangeable sites in the package's
        order after the fit: site 1 is the one of higher affinity, the
        smaller KD; sites of equal KD (to SAME_AFFINITY) put the slower
        dissociation (smaller Kd) first. Exchanging the sites exchanges every
        pair of twin positions in the values, the fixed flags, the errors and
        the history, so everything computed from the record afterwards
        follows. A fit with a parameter of either site held fixed keeps the
        sites as the caller named them. True when the sites were exchanged."""
        facts = self.facts
        constants = facts.site_constants()
        if not constants:
            return False
        order = facts.site_exchange(self.curve_count)
        held = [i for i, j in enumerate(order)
                if j != i and self.fixed[i] and self._reported(self._parameter_at(i))]
        self.site_order = "as given" if held else "by affinity"
        if held:
            return False
        (kd1, off1), (kd2, off2) = (self._site_key(c) for c in constants)
        if not all(math.isfinite(v) for v in (kd1, kd2, off1, off2)):
            self.site_order = "as fitted"
            return False
        if abs(kd1 - kd2) <= self.SAME_AFFINITY * max(kd1, kd2):
            exchange = off2 < off1
        else:
            exchange = kd2 < kd1
        if exchange:
            self.values[:] = self.values[order]
            self.fixed[:] = self.fixed[order]
            self.errors[:] = self.errors[order]
            self.history_values[:] = self.history_values[:, order]
        self.sites_exchanged = exchange
        return exchange

    def _parameter_at(self, i: int):
        g, l = self.facts.global_count, self.facts.local_count
        return self.facts.globals[i] if i < g else self.facts.locals[(i - g) % l]

    # --- the model-curve library's view of one curve -----------------------

    def curve_function(self, libraries: _library.Libraries):
        """The curve function as the per-curve evaluation calls it."""
        function = libraries.eval_function(self.eval_function, self.facts.title)
        model_id = self.facts.id
        return lambda record, curve, response, residual, derivatives: function(
            model_id, record, curve, response, residual, derivatives)

    def curve_view(self, c: int):
        """A one-curve record of curve c (the globals and that curve's
        locals) and the number of its observations."""
        g, l = self.facts.global_count, self.facts.local_count
        view = rec.VectorFit.from_buffer_copy(self.record)
        view.CurveCount = 1
        view.Curves = ctypes.pointer(self.curve_array[c])
        values = np.concatenate([self.values[:g], self.values[g + l * c:g + l * (c + 1)]])
        fixed = np.concatenate([self.fixed[:g], self.fixed[g + l * c:g + l * (c + 1)]])
        view._keep = (values, fixed)
        view.Values = _pointer(values, ctypes.c_double)
        view.Fixed = _pointer(fixed, ctypes.c_int32)
        view.Errors = None
        view.History = None
        count = _library.load().evaluation.KinfitEvalObservationCount(
            self.facts.id, ctypes.byref(view), 0)
        return view, count

    def responses(self, libraries: _library.Libraries) -> list[np.ndarray]:
        """The model response at every observation of each curve, at the
        record's values."""
        function = self.curve_function(libraries)
        out = []
        for c in range(self.curve_count):
            view, count = self.curve_view(c)
            response, residual = np.empty(count), np.empty(count)
            function(ctypes.byref(view), 0, _pointer(response, ctypes.c_double),
                     _pointer(residual, ctypes.c_double), None)
            out.append(response)
        return out

    # --- results ----------------------------------------------------------

    def _reported(self, p) -> bool:
        """The capacity RmaxGlobal does not select is not a parameter of
        the fit."""
        if not p.capacity:
            return True
        return bool(self.record.RmaxGlobal) != p.per_curve

    def pinned(self, p, i: int) -> str:
        """"lower" or "upper" for a free position the fit left exactly on
        that bound of its range (the data asked for a value beyond it and the
        range rules held it there), else ""."""
        if self.fixed[i]:
            return ""
        if self.values[i] == p.upper:
            return "upper"
        if self.values[i] == p.lower:
            return "lower"
        return ""

    _positions = None

    def _reported_positions(self) -> tuple[list, list]:
        """(parameter, position) of the reported globals, and of the
        reported locals of curve 0 (curve c's lie L·c further on): facts of
        the model and of RmaxGlobal, which the record keeps as it was made."""
        if self._positions is None:
            facts = self.facts
            self._positions = (
                [(p, facts.index(p.name)) for p in facts.globals if self._reported(p)],
                [(p, facts.index(p.name, 0)) for p in facts.locals if self._reported(p)])
        return self._positions

    def _each_position(self):
        """(parameter, curve or None, position) of every reported parameter,
        in the order of slots."""
        globals_, locals_ = self._reported_positions()
        step = self.facts.local_count
        out = [(p, None, i) for p, i in globals_]
        for c in range(self.curve_count):
            out += [(p, c, i + step * c) for p, i in locals_]
        return out

    def slots(self):
        # Free unless held or left exactly on a bound (pinned).
        values, errors, fixed = self.values.tolist(), self.errors.tolist(), self.fixed.tolist()
        return [Slot(p.name, c, i, not fixed[i] and values[i] != p.upper
                     and values[i] != p.lower, p.response_valued, values[i], errors[i])
                for p, c, i in self._each_position()]

    def held_on_bounds(self) -> list[tuple[str, "int | None", str]]:
        """(name, curve, "lower"/"upper") of every position held on a bound."""
        values, fixed = self.values.tolist(), self.fixed.tolist()
        out = []
        for p, c, i in self._each_position():
            if fixed[i]:
                continue
            if values[i] == p.upper:
                out.append((p.name, c, "upper"))
            elif values[i] == p.lower:
                out.append((p.name, c, "lower"))
        return out

    def library_errors(self):
        globals_, locals_ = self._reported_positions()
        errors = self.errors.tolist()
        step = self.facts.local_count
        out = {p.name + "Error": errors[i] for p, i in globals_}
        out["curves"] = [{p.name + "Error": errors[i + step * c] for p, i in locals_}
                         for c in range(self.curve_count)]
        return out

    def scaled_errors(self) -> set[str]:
        return {p.name + "Error" for p in self.facts.parameters if p.response_valued}

    def history(self, scale):
        k = int(self.record.SnapshotCount)
        globals_, locals_ = self._reported_positions()
        snapshots = self.history_values[:k]
        out = {}
        for p, i in globals_:
            out[p.name] = snapshots[:, i] * (scale if p.response_valued else 1.0)
        # A local's columns: its position in every curve, L apart.
        step, end = self.facts.local_count, self.facts.local_count * self.curve_count
        for p, i in locals_:
            out[p.name] = snapshots[:, i:i + end:step] * (scale if p.response_valued else 1.0)
        return out
