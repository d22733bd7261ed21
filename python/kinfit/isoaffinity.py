"""The data of an iso-affinity plot: every fit a point (log₁₀ Ka, log₁₀ Kd)
with its interval, and the lines of equal KD = Kd/Ka at each decade
(log Kd = log Ka + log KD, diagonals of slope 1). Plots of any kind draw
from `iso_affinity_data`.

A point's interval is its profile interval where one was computed (a
`Profile` or a (lower, upper) pair given per fit), else the linearised
one, value ± 1.96·SE; a side that the data leave open is None."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Mapping, Optional, Sequence

import numpy as np

from .types import FitResult

Z95 = 1.959963984540054


@dataclass
class AffinityPoint:
    label: str
    model: str
    status: str
    ka: float
    kd: float
    ka_interval: tuple[Optional[float], Optional[float]]
    kd_interval: tuple[Optional[float], Optional[float]]
    kind: str  # "profile" or "linearised"

    @property
    def KD(self) -> float:
        return self.kd / self.ka

    def to_dict(self) -> dict:
        return {"label": self.label, "model": self.model, "status": self.status,
                "ka": self.ka, "kd": self.kd, "KD": self.KD,
                "ka_interval": list(self.ka_interval), "kd_interval": list(self.kd_interval),
                "interval": self.kind}


def _rates(result: FitResult) -> Optional[tuple[str, str]]:
    names = {p.name for p in result.parameters if p.curve is None}
    for ka, kd in (("Ka", "Kd"), ("Ka1", "Kd1")):
        if ka in names and kd in names:
            return ka, kd
    return None


def _linear(value: float, error: float) -> tuple[Optional[float], Optional[float]]:
    if not (error is not None and math.isfinite(error) and error > 0):
        return (value, value)  # no error known: no bar
    low = value - Z95 * error
    return (low if low > 0 else None, value + Z95 * error)


def _interval(given) -> tuple[Optional[float], Optional[float]]:
    if given is None:
        return (None, None)
    if hasattr(given, "lower"):
        return (given.lower, given.upper)
    return (given[0], given[1])


def _from_record(record: dict, label: Optional[str]) -> Optional[AffinityPoint]:
    """A point from a fit record of the JSON reports (kinfit.report)."""
    found = {p["name"]: p for p in record.get("parameters", []) if p.get("curve") is None}
    for ka_name, kd_name in (("Ka", "Kd"), ("Ka1", "Kd1")):
        if ka_name in found and kd_name in found:
            ka, kd = found[ka_name], found[kd_name]
            if ka.get("value") is None or kd.get("value") is None:
                return None
            error = (lambda p: p.get("standard_error") if p.get("standard_error") is not None
                     else math.nan)
            return AffinityPoint(
                label=label or str(record.get("file", "")), model=record.get("model", ""),
                status=record.get("status", "ok"), ka=ka["value"], kd=kd["value"],
                ka_interval=_linear(ka["value"], error(ka)),
                kd_interval=_linear(kd["value"], error(kd)), kind="linearised")
    return None


def iso_affinity_data(results: Sequence, labels: Optional[Sequence[str]] = None,
                      intervals: Optional[Sequence[Mapping[str, object]]] = None
                      ) -> dict:
    """{"points": [AffinityPoint…], "decades": [log₁₀ KD…], "ka_range": (lo, hi),
    "kd_range": (lo, hi)} (ranges in log₁₀, padded by half a decade).
    Fits without an association and a dissociation rate constant are left
    out. A result may also be a fit record of the JSON reports (a dict).
    `intervals[i]` may map "Ka"/"Kd" to fit i's profile (or pair)."""
    from .refit import status_of

    points = []
    for i, result in enumerate(results):
        if isinstance(result, dict):
            point = _from_record(result, labels[i] if labels is not None else None)
            if point is not None:
                points.append(point)
            continue
        names = _rates(result)
        if names is None:
            continue
        ka_name, kd_name = names
        ka_p, kd_p = result.parameter(ka_name), result.parameter(kd_name)
        given = intervals[i] if intervals is not None and i < len(intervals) else {}
        kind = "profile" if given and ka_name in given and kd_name in given else "linearised"
        points.append(AffinityPoint(
            label=labels[i] if labels is not None else str(result.settings.get("file", i)),
            model=result.model, status=status_of(result), ka=ka_p.value, kd=kd_p.value,
            ka_interval=(_interval(given[ka_name]) if kind == "profile"
                         else _linear(ka_p.value, ka_p.standard_error)),
            kd_interval=(_interval(given[kd_name]) if kind == "profile"
                         else _linear(kd_p.value, kd_p.standard_error)),
            kind=kind))
    good = [p for p in points if p.ka > 0 and p.kd > 0]
    if good:
        lka = np.log10([p.ka for p in good])
        lkd = np.log10([p.kd for p in good])
        ka_range = (math.floor(lka.min() - 0.5), math.ceil(lka.max() + 0.5))
        kd_range = (math.floor(lkd.min() - 0.5), math.ceil(lkd.max() + 0.5))
    else:
        ka_range, kd_range = (3.0, 7.0), (-5.0, -1.0)
    decades = list(range(int(kd_range[0] - ka_range[1]), int(kd_range[1] - ka_range[0]) + 1))
    return {"points": points, "decades": decades, "ka_range": ka_range, "kd_range": kd_range}
