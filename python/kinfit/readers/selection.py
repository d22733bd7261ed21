"""The curves of an instrument file that a fit takes: the file's default
selection or the user's, with the concentrations the user gives in place of
the file's."""

from __future__ import annotations

import math
from dataclasses import replace
from pathlib import Path
from typing import Optional, Sequence

from ..types import Curve
from .errors import InputError
from .units import check_unit, to_molar

NATIVE_FORMATS = ("frd", "blr", "runfolder", "array", "sensortext")


def _matches(c: Curve, selector: str) -> bool:
    # A sensor (flow cell, channel) stands for its curves of the sample and
    # blank cycles; start-up cycles are chosen by name or number.
    return selector == c.name or (selector != "" and c.info.get("role") != "other"
                                  and selector == str(c.info.get("sensor", "")))


def select(curves: Sequence[Curve], selectors: Sequence[str | int]) -> list[Curve]:
    """The curves named by 1-based number (in read order), by name or by
    sensor (flow cell, channel; its curves outside start-up cycles), in read
    order; the file's default
    selection when there are no selectors."""
    if not selectors:
        return [c for c in curves if c.info.get("fit", True)]
    chosen: set[int] = set()
    for sel in selectors:
        text = str(sel).strip()
        if text.isdigit():
            k = int(text)
            if not 1 <= k <= len(curves):
                raise InputError(f"there is no curve {k} (the input holds {len(curves)})")
            chosen.add(k - 1)
            continue
        hits = [i for i, c in enumerate(curves) if _matches(c, text)]
        if not hits:
            raise InputError(f"no curve, sensor or flow cell is called '{text}'")
        chosen.update(hits)
    return [curves[i] for i in sorted(chosen)]


def _rank(c: Curve, position: int) -> tuple:
    # Curves without a concentration in the file (the array workbooks) take
    # the given ones lowest first in the order of their running number.
    return (c.info.get("running_number", position), position)


def assign_concentrations(curves: Sequence[Curve], molar: Sequence[float],
                          where: Optional[str] = None) -> list[Curve]:
    """`molar` (mol/L) in place of the curves' concentrations: in curve
    order, except for curves that carry a running number and no
    concentration of their own, which take the values sorted lowest first
    in the order of those numbers."""
    if len(molar) != len(curves):
        raise InputError(f"--conc gives {len(molar)} concentrations but there are "
                         f"{len(curves)} curves to fit", file=where)
    values = list(molar)
    if curves and all("running_number" in c.info for c in curves):
        order = sorted(range(len(curves)), key=lambda i: _rank(curves[i], i))
        values = [0.0] * len(curves)
        for value, i in zip(sorted(molar), order):
            values[i] = value
    out = []
    for c, v in zip(curves, values):
        info = {k: x for k, x in c.info.items() if k != "concentration_missing"}
        role = c.info.get("role")
        if role in ("sample", "blank"):
            info["role"] = "blank" if v == 0 else "sample"
        out.append(replace(c, concentration=v, info=info))
    return out


def check_concentrations(curves: Sequence[Curve]) -> None:
    """Refuses curves to fit whose concentration is unknown, naming the
    file and the place where the file holds it."""
    for c in curves:
        if math.isnan(c.concentration):
            why = c.info.get("concentration_missing") or \
                f"no concentration for curve '{c.name}': give --conc and --unit"
            raise InputError(why, file=c.info.get("file"))


def default_curves(found: Sequence[Curve], path: str | Path, *,
                   conc: Optional[Sequence[float]] = None, unit: Optional[str] = None,
                   mw: Optional[float] = None, require_concentration: bool = True
                   ) -> list[Curve]:
    curves = select(found, ())
    if not curves:
        raise InputError("no curves marked for fitting in the file", file=str(path))
    if conc is not None:
        if unit is None:
            raise InputError("--conc needs --unit (nM, uM, ug/mL, ...)", file=str(path))
        check_unit(unit)
        curves = assign_concentrations(curves, [to_molar(float(v), unit, mw) for v in conc],
                                       str(path))
    if require_concentration:
        check_concentrations(curves)
    return curves
