"""The bivalent-analyte model beyond the tables every model is in
(test_rate_models): its response against SciPy's solve_ivp at the corners
of realistic rates, recovery with a capacity per curve, fits in the data's
own units, and the command line."""

import math

import numpy as np
import pytest

import kinfit
from kinfit import cli, guess, rate_models

pytest.importorskip("scipy.integrate")
from test_rate_models import TA, TD, TEND, solved  # noqa: E402


def bivalent(p, t, C, **kw):
    return solved("bivalent-analyte", p, t, C, **kw)


# The table of the models' agreement holds moderate rates; here the corners
# of realistic ones, to 1 µM: the slowest first arm, and the fastest
# (Ka1·C = 10/s), where the integrator's steps are set by stability.
@pytest.mark.parametrize("p", [
    {"Ka1": 1e3, "Kd1": 1e-5, "Ka2": 1e-3, "Kd2": 1e-1, "Rmax": 50.0},
    {"Ka1": 1e7, "Kd1": 1e-1, "Ka2": 1e-2, "Kd2": 1e-3, "Rmax": 100.0},
])
def test_response_agrees_with_the_solved_rate_equations_up_to_fast_binding(p):
    t = np.arange(-10.0, TEND, 2.0)
    concentrations = (1e-10, 1e-7, 1e-6)
    curves = [kinfit.Curve(t, np.zeros_like(t), c) for c in concentrations]
    shifts, bulks = [0.0, -2.0, -5.0], [0.0, 1.5, -0.7]
    got = rate_models.model_curves("bivalent-analyte", curves, association_start=TA,
                                   dissociation_start=TD, parameters=p,
                                   per_curve={"Shift": shifts, "Bulk": bulks})
    t32 = t.astype(np.float32).astype(np.float64)
    for c, response, shift, bulk in zip(concentrations, got, shifts, bulks):
        expected = bivalent(p, t32, c, t0=TA + shift, bulk=bulk)
        assert np.array_equal(np.isnan(response), np.isnan(expected))
        ok = ~np.isnan(expected)
        relative = np.abs(response[ok] - expected[ok]) / np.maximum(np.abs(expected[ok]), 1e-3)
        assert relative.max() < 1e-6


def _series(p, *, noise=0.3, seed=3, scale=1.0):
    rng = np.random.default_rng(seed)
    t = np.arange(-20.0, TEND, 2.0)
    return [kinfit.Curve(t, scale * (np.nan_to_num(bivalent(p, t, c))
                                     + rng.normal(0.0, noise, t.size)), c)
            for c in (3.125e-9, 12.5e-9, 50e-9, 200e-9)]


TRUE = {"Ka1": 1e5, "Kd1": 1e-2, "Ka2": 2e-4, "Kd2": 5e-3, "Rmax": 100.0}
STARTS = {"ka1": 3e4, "kd1": 3e-2, "ka2": 1e-4, "kd2": 1e-2}


# Starts a factor 2 to 3 from the truth. The model has other minima (a
# mostly doubly bound surface with a slow Kd2 fits these data worse but
# holds a fit started far off), so the starts matter as for any peer.
@pytest.mark.parametrize("p, rmax, starts", [
    ({"Ka1": 3e5, "Kd1": 2e-3, "Ka2": 1e-3, "Kd2": 2e-2, "Rmax": 60.0}, "local",
     {"ka1": 1e5, "kd1": 5e-3, "ka2": 5e-4, "kd2": 5e-2}),
])
def test_fit_recovers_the_parameters_within_three_standard_errors(p, rmax, starts):
    result = kinfit.fit_bivalent_analyte(_series(p), association_start=TA, dissociation_start=TD,
                                         rmax=rmax, fix=["Shift"], max_iterations=500, **starts)
    # The integrated model is smooth to about 1e-9 relative, so the last
    # steps may end at the damping limit; the assessment finds the minimum.
    assert result.assessment.converged
    for name, true in p.items():
        estimates = ([result.parameter(name)] if name != "Rmax" or rmax == "global"
                     else [result.parameter(name, c) for c in range(4)])
        for estimate in estimates:
            assert abs(estimate.value - true) < 3 * estimate.standard_error, name
    assert result.derived["KD1"][0] == pytest.approx(result.value("Kd1") / result.value("Ka1"))
    assert not [w for w in result.warnings if "limit" in w]


def test_fits_in_the_data_units_since_ka2_is_per_response_unit():
    # The same series in units a hundred times smaller: Rmax and the bulk
    # shrink, Ka2 grows a hundredfold, the rest stays; so does the guess of
    # Ka2 that the command line starts from.
    kwargs = dict(association_start=TA, dissociation_start=TD, rmax="global", fix=["Shift"],
                  max_iterations=500, tolerance=1e-9)
    big = kinfit.fit_bivalent_analyte(_series(TRUE), **kwargs, **STARTS)
    data = _series(TRUE, scale=0.01)
    starts = guess.rate_starts("bivalent-analyte", data, TA, TD)
    assert starts["ka2"] == pytest.approx(
        100.0 * guess.rate_starts("bivalent-analyte", _series(TRUE), TA, TD)["ka2"])
    small = kinfit.fit_bivalent_analyte(data, **kwargs, **starts)
    assert small.response_scale == 1.0
    assert small.value("Ka2") == pytest.approx(100.0 * big.value("Ka2"), rel=1e-5)
    assert small.value("Rmax") == pytest.approx(0.01 * big.value("Rmax"), rel=1e-5)
    assert small.value("Kd2") == pytest.approx(big.value("Kd2"), rel=1e-5)
    with pytest.raises(ValueError, match="response_scale must be 1"):
        kinfit.fit_bivalent_analyte(_series(TRUE), association_start=TA, dissociation_start=TD,
                                    response_scale=10.0)


# Shift free: each model's windows start at its own shifted association
# start, so the fits hold different points. The data in units a thousand
# times larger and a hundred times smaller: Ka2 (per response unit) must
# start from the data's unit, and the model is fitted unscaled.
@pytest.mark.parametrize("scale", [1.0, 1000.0, 0.01])
def test_compare_with_shift_free_ranks_the_fits_and_picks_the_bivalent_model(scale):
    curves = _series(TRUE, scale=scale)
    found = kinfit.compare(curves, ["one-to-one", "two-state", "bivalent-analyte"],
                           association_start=TA, dissociation_start=TD)
    assert found.choice == "bivalent-analyte" and found.distinguishable, found.table()
    own = [int(s.result.statistics["n_points"]) for s in found.scores]
    assert len(set(own)) > 1     # the case at issue: the fits' windows differ
    assert len({s.n_points for s in found.scores}) == 1
    assert found.scores[0].n_points <= min(own)
    assert all(math.isfinite(s.delta) for s in found.scores)
    assert any("points all their windows hold" in n for n in found.notes)
    bivalent = found.result("bivalent-analyte")
    assert any(p.free for p in bivalent.parameters if p.name == "Shift")
    assert bivalent.value("Ka2") * scale == pytest.approx(TRUE["Ka2"], rel=0.1)


def test_command_line_fits_the_model(tmp_path, capsys):
    curves = _series(TRUE, noise=0.2)
    header = ",".join(f"t{i},y{i}" for i in range(len(curves)))
    rows = np.column_stack([a for c in curves for a in (c.time, c.response)])
    path = tmp_path / "bivalent.csv"
    np.savetxt(path, rows, delimiter=",", header=header, comments="")
    concs = ",".join(f"{c.concentration * 1e9:g}" for c in curves)
    args = ["fit", str(path), "--conc", concs, "--unit", "nM", "--association-start", "0",
            "--dissociation-start", "300", "--no-baseline", "--fix", "Shift",
            "--model", "bivalent-analyte", "--report", str(tmp_path / "fit.json"),
            "--plot", str(tmp_path / "fit.png")]
    assert cli.main(args) == 0
    out = capsys.readouterr().out
    assert "bivalent-analyte model" in out and "Ka2" in out and "KD1" in out
    assert (tmp_path / "fit.png").stat().st_size > 0
    assert "bivalent-analyte" in (tmp_path / "fit.json").read_text()
