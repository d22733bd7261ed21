"""The bivalent-analyte model from Python: an analyte with two binding arms,
A + L ⇌ AL (Ka1, 1/(M·s); Kd1, 1/s), then AL + L ⇌ AL2 on the surface
(Ka2 per response unit per second; Kd2, 1/s).

Convention (peers differ by these statistical factors): with the free
ligand Lf = Rmax − AL − 2·AL2,

    dAL/dt  = 2·Ka1·C·Lf − Kd1·AL − Ka2·AL·Lf + 2·Kd2·AL2
    dAL2/dt = Ka2·AL·Lf − 2·Kd2·AL2

and the response is AL + AL2 (plus the Bulk during the injection). Rmax is
the capacity in ligand sites, in response units; the dissociation starts
from the model's own state at the end of the injection. With Ka2 = 0 the
model is the 1:1 model with Ka = 2·Ka1.
"""

from __future__ import annotations

from typing import Iterable, Optional, Sequence

from .fitting import RmaxSpec
from .rate_models import fit_vector_model
from .types import Curve, FitResult

NAME = "bivalent-analyte"


def fit_bivalent_analyte(curves: Sequence[Curve], *, association_start: float,
                         dissociation_start: float, ka1: float = 1e5, kd1: float = 1e-2,
                         ka2: float = 1e-4, kd2: float = 1e-2, rmax: RmaxSpec = "local",
                         fix: Iterable[str] = (), tolerance: float = 1e-6,
                         max_iterations: int = 200,
                         response_scale: Optional[float] = None) -> FitResult:
    """Fits the bivalent-analyte model (see the module's description):
    shared Ka1, Kd1, Ka2, Kd2, Rmax shared or per curve (`rmax` as in
    fit_standard), per curve Shift and Bulk. The rate equations are
    integrated numerically with their forward sensitivities. Ka2 is per
    response unit, so the fit runs in the data's own units: `response_scale`
    may only be None or 1. derived holds KD1 = Kd1/Ka1. `fix` may name every
    parameter; Ka2 held at 0 leaves the 1:1 model with Ka = 2·Ka1."""
    if response_scale is not None and response_scale != 1.0:
        raise ValueError(f"response_scale must be 1 for the bivalent-analyte model, not "
                         f"{response_scale!r}: its Ka2 is per response unit, so it is fitted "
                         f"in the data's own units")
    return fit_vector_model(NAME, curves, association_start=association_start,
                            dissociation_start=dissociation_start,
                            starts={"Ka1": ka1, "Kd1": kd1, "Ka2": ka2, "Kd2": kd2}, rmax=rmax,
                            fix=fix, tolerance=tolerance, max_iterations=max_iterations,
                            response_scale=1.0)
