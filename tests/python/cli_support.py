"""Helpers of the command-line, reader, plot and report tests: the one-site
response in closed form, a FitResult made by hand, an instrument export."""

from pathlib import Path

import numpy as np

from kinfit.types import Curve, FitResult, ParameterEstimate

ROOT = Path(__file__).resolve().parents[2]


def one_site(t, c, ka, kd, rmax, td):
    """The 1:1 response, zero before t = 0, association up to td, then decay."""
    a = ka * c
    s = a + kd
    level = a * rmax / s * (1 - np.exp(-s * td))
    return np.where(t <= 0, 0.0, np.where(t <= td, a * rmax / s * (1 - np.exp(-s * t)),
                                          level * np.exp(-kd * (t - td))))


def hand_made_result(n_curves=3):
    """A FitResult as a standard-model fit would give it, built by hand."""
    ka, kd, rmax, td = 1e5, 1e-2, 50.0, 60.0
    t = np.arange(0.0, 120.0, 2.0)
    curves, fitted, residuals = [], [], []
    rng = np.random.default_rng(5)
    for i in range(n_curves):
        c = 10e-9 * 2 ** i
        model = one_site(t, c, ka, kd, rmax, td)
        y = model + rng.normal(0, 0.1, t.size)
        curves.append(Curve(time=t, response=y, concentration=c, name=f"{10 * 2 ** i} nM"))
        fitted.append(model)
        residuals.append(y - model)
    params = [ParameterEstimate("Ka", ka, 900.0, 1200.0, ka / 1200.0),
              ParameterEstimate("Kd", kd, 1e-4, 2e-4, kd / 2e-4),
              ParameterEstimate("Rmax", rmax, 0.2, 0.3, rmax / 0.3)]
    for i in range(n_curves):
        params += [ParameterEstimate("Shift", 0.0, free=False, curve=i),
                   ParameterEstimate("Bulk", 0.01 * i, 0.02, 0.03, curve=i)]
    n_points = n_curves * t.size
    return FitResult(
        model="standard", parameters=params, curves=curves, fitted=fitted,
        residuals=residuals, derived={"KD": (kd / ka, 2.2e-9)},
        statistics={"chi2": 0.0101, "sum_of_squares": 1.75, "dof": n_points - 6,
                    "residual_sd": 0.1, "n_points": n_points, "n_free": 6},
        history={"Ka": np.array([5e4, 8e4, 9.9e4, 1e5]), "Kd": np.array([1e-3, 5e-3, 9e-3, 1e-2]),
                 "Rmax": np.array([40.0, 45, 49, 50]), "Bulk": np.zeros((4, n_curves))},
        warnings=["Rmax of curve 2 ended on its upper limit"] if n_curves > 2 else [],
        settings={"association_start": 0.0, "dissociation_start": td, "rmax": "global",
                  "fix": ["Shift"]},
        library_version="0.1.0")


def instrument_file(tmp_path, name="run.txt", concs=(0, 10, 20, 40), injection=20.0,
                    end=80.0, last=140.0, unit="nM", ka=1e5, kd=1e-2):
    t = np.arange(0.0, last + 0.5, 1.0)
    header, cols = [], []
    for k, c in enumerate(concs):
        y = 3.0 + k + 0.5 * ((t > injection) & (t <= end)) \
            + one_site(t - injection, c * 1e-9, ka, kd, 50.0, end - injection)
        label = f"Cycle: {k + 1}  Analyte-A  {c:g} {unit}"
        header += [f"{label}_X", f"{label}_Y"]
        cols += [t, y]
    lines = ["\t".join(header)] + ["\t".join(f"{col[i]:.4f}" for col in cols)
                                   for i in range(t.size)]
    path = tmp_path / name
    path.write_bytes(("\r\n".join(lines) + "\r\n").encode("cp1252"))
    return path
