"""Fixtures of the HTML report tests: a fit result of a concentration series
made from the closed-form 1:1 response, and a batch folder of instrument
exports whose true KD differ."""

import numpy as np

from cli_support import instrument_file, one_site
from kinfit.types import Curve, FitResult, ParameterEstimate

# Curve 0 carries one outlying point at this index, far from its fitted curve
# (so a hover there finds the measured point, not the line), and one that is
# drawn whatever the thinning.
OUTLIER_INDEX = 600
OUTLIER = 8.0


def series_result(n_curves=6, n_points=1200, title="series.txt"):
    """A standard-model result of `n_curves` curves of `n_points` points as the
    package returns it; before the injection the model is NaN (outside the
    fitting window)."""
    ka, kd, rmax, td = 1e5, 1e-2, 50.0, 300.0
    t = np.linspace(-30.0, 600.0, n_points)
    rng = np.random.default_rng(18)
    curves, fitted, residuals = [], [], []
    for i in range(n_curves):
        c = 6.25e-9 * 2 ** i
        model = one_site(t, c, ka, kd, rmax, td)
        y = model + rng.normal(0.0, 0.2, t.size)
        if i == 0 and n_points > OUTLIER_INDEX:
            y[OUTLIER_INDEX] += OUTLIER
        model = np.where(t >= 0, model, np.nan)
        curves.append(Curve(time=t, response=y, concentration=c, name=f"cycle {i + 1}"))
        fitted.append(model)
        residuals.append(y - model)
    params = [ParameterEstimate("Ka", ka, 900.0, 1200.0, ka / 1200.0),
              ParameterEstimate("Kd", kd, 1e-4, 2e-4, kd / 2e-4),
              ParameterEstimate("Rmax", rmax, 0.2, 0.3, rmax / 0.3)]
    params += [ParameterEstimate("Bulk", 0.01 * i, 0.02, 0.03, 0.3, curve=i)
               for i in range(n_curves)]
    n = int(sum(np.isfinite(f).sum() for f in fitted))
    return FitResult(
        model="standard", parameters=params, curves=curves, fitted=fitted,
        residuals=residuals, derived={"KD": (kd / ka, 2.2e-9)},
        statistics={"chi2": 0.04 * n, "sum_of_squares": 0.04 * n, "dof": n - 3 - n_curves,
                    "residual_sd": 0.2, "n_points": n, "n_free": 3 + n_curves},
        history={"Ka": np.array([3e4, 8e4, 9.9e4, 1e5]), "Kd": np.array([3e-3, 8e-3, 9.9e-3, 1e-2])},
        warnings=[], library_errors={"KaError": 900.0, "curves": [{"BulkError": 0.02}] * n_curves},
        settings={"association_start": 0.0, "dissociation_start": td, "file": title,
                  "files": []},
        library_version="0.1.0")


# (file name, true Kd) of the batch; Ka is 1e5 throughout, so KD = Kd / 1e5.
BATCH = (("run1.txt", 1e-2), ("run2.txt", 3e-3), ("run3.txt", 3e-2))
BROKEN = "run0-broken.txt"


def batch_folder(path):
    """Three good exports and a broken one."""
    path.mkdir()
    for name, kd in BATCH:
        instrument_file(path, name, concs=(0, 25, 50, 100, 200), kd=kd)
    (path / BROKEN).write_text("Cycle 1 5 nM_X\tCycle 1 5 nM_Y\n0\t1\n1\toops\n")
    return path
