"""The models fitted by the model-curve library, checked independently:
their responses against a numerical solution of their rate equations
(SciPy's solve_ivp), recovery of known parameters from noisy data, the
one-to-one model against the seed's standard model, and the inputs they
refuse."""

import math

import numpy as np
import pytest

import kinfit
from kinfit import _registry, cli, rate_models

solve_ivp = pytest.importorskip("scipy.integrate").solve_ivp

TA, TD, TEND = 0.0, 300.0, 800.0
CONCENTRATIONS = (6.25e-9, 25e-9, 100e-9)


def _rates(model, p):
    """dx/dt of the model's rate equations and the response of a state."""
    if model == "one-to-one":
        def f(C, x):
            return [p["Ka"] * C * (p["Rmax"] - x[0]) - p["Kd"] * x[0]]
        return f, 1, lambda x: x[0]
    if model == "two-state":
        def f(C, x):
            al, als = x
            return [p["Ka1"] * C * (p["Rmax"] - al - als) - p["Kd1"] * al - p["Ka2"] * al
                    + p["Kd2"] * als, p["Ka2"] * al - p["Kd2"] * als]
        return f, 2, lambda x: x[0] + x[1]
    if model == "heterogeneous-ligand":
        def f(C, x):
            return [p["Ka1"] * C * (p["Rmax1"] - x[0]) - p["Kd1"] * x[0],
                    p["Ka2"] * C * (p["Rmax2"] - x[1]) - p["Kd2"] * x[1]]
        return f, 2, lambda x: x[0] + x[1]
    if model == "bivalent-analyte":
        def f(C, x):
            al, al2 = x
            free = p["Rmax"] - al - 2.0 * al2
            second = p["Ka2"] * al * free
            return [2.0 * p["Ka1"] * C * free - p["Kd1"] * al - second + 2.0 * p["Kd2"] * al2,
                    second - 2.0 * p["Kd2"] * al2]
        return f, 2, lambda x: x[0] + x[1]
    raise KeyError(model)


def solved(model, p, t, C, *, t0=TA, bulk=0.0):
    """The rate equations integrated with solve_ivp (rtol 1e-10), the
    injection from t0 to TD, the bulk added during it, 0 before t0."""
    f, size, response = _rates(model, p)
    a = solve_ivp(lambda tt, x: f(C, x), (t0, TD), [0.0] * size, method="LSODA", rtol=1e-10,
                  atol=1e-14, dense_output=True)
    d = solve_ivp(lambda tt, x: f(0.0, x), (TD, TEND), a.y[:, -1], method="LSODA", rtol=1e-10,
                  atol=1e-14, dense_output=True)
    out = np.full(t.shape, np.nan)
    inj = (t > t0) & (t <= TD)
    out[inj] = response(a.sol(t[inj])) + bulk
    after = t > TD
    out[after] = response(d.sol(t[after]))
    return out


# Parameter sets from slow to fast, weak to strong second steps.
AGREEMENT = [
    ("one-to-one", {"Ka": 2e5, "Kd": 2e-3, "Rmax": 80.0}),
    ("one-to-one", {"Ka": 3e6, "Kd": 4e-2, "Rmax": 40.0}),
    ("two-state", {"Ka1": 2e5, "Kd1": 1e-2, "Ka2": 5e-3, "Kd2": 1e-3, "Rmax": 90.0}),
    ("two-state", {"Ka1": 1e6, "Kd1": 5e-2, "Ka2": 0.1, "Kd2": 2e-2, "Rmax": 60.0}),
    ("two-state", {"Ka1": 5e4, "Kd1": 1e-3, "Ka2": 1e-4, "Kd2": 5e-3, "Rmax": 120.0}),
    ("heterogeneous-ligand", {"Ka1": 2e5, "Kd1": 2e-3, "Ka2": 2e4, "Kd2": 2e-2, "Rmax1": 50.0,
                              "Rmax2": 30.0}),
    ("heterogeneous-ligand", {"Ka1": 1e6, "Kd1": 1e-2, "Ka2": 1e6, "Kd2": 1e-2, "Rmax1": 20.0,
                              "Rmax2": 20.0}),
    ("bivalent-analyte", {"Ka1": 1e5, "Kd1": 1e-2, "Ka2": 1e-5, "Kd2": 1e-2, "Rmax": 100.0}),
    ("bivalent-analyte", {"Ka1": 2e5, "Kd1": 3e-2, "Ka2": 5e-3, "Kd2": 5e-3, "Rmax": 80.0}),
]


@pytest.mark.parametrize("model, p", AGREEMENT)
def test_response_agrees_with_the_solved_rate_equations(model, p):
    t = np.arange(-10.0, TEND, 2.0)
    curves = [kinfit.Curve(t, np.zeros_like(t), c) for c in CONCENTRATIONS]
    shifts, bulks = [0.0, -2.0, -5.0], [0.0, 1.5, -0.7]
    got = rate_models.model_curves(model, curves, association_start=TA, dissociation_start=TD,
                                   parameters=p, per_curve={"Shift": shifts, "Bulk": bulks})
    for c, response, shift, bulk in zip(CONCENTRATIONS, got, shifts, bulks):
        t32 = t.astype(np.float32).astype(np.float64)
        expected = solved(model, p, t32, c, t0=TA + shift, bulk=bulk)
        assert np.array_equal(np.isnan(response), np.isnan(expected))
        ok = ~np.isnan(expected)
        relative = np.abs(response[ok] - expected[ok]) / np.maximum(np.abs(expected[ok]), 1e-3)
        assert relative.max() < 1e-6


def test_every_kinetic_model_of_the_library_is_in_the_tables():
    # A model added to the registry is checked here or this fails.
    kinetic = {name for name in _registry.names()
               if (facts := _registry.model(name)).kinetic
               and facts.record_kind == _registry.RECORD_VECTOR}
    assert kinetic == {m for m, _ in AGREEMENT} == {m for m, *_ in RECOVERY}


def _series(model, p, *, noise=0.3, seed=3):
    rng = np.random.default_rng(seed)
    t = np.arange(-20.0, TEND, 2.0)
    out = []
    for c in (3.125e-9, 12.5e-9, 50e-9, 200e-9):
        y = np.nan_to_num(solved(model, p, t, c))
        out.append(kinfit.Curve(t, y + rng.normal(0.0, noise, t.size), c))
    return out


RECOVERY = [
    ("one-to-one", {"Ka": 2e5, "Kd": 2e-3, "Rmax": 80.0}, {"ka": 1e5, "kd": 5e-3}),
    ("two-state", {"Ka1": 2e5, "Kd1": 1e-2, "Ka2": 5e-3, "Kd2": 1e-3, "Rmax": 90.0},
     {"ka1": 1e5, "kd1": 5e-3, "ka2": 2e-3, "kd2": 2e-3}),
    ("heterogeneous-ligand", {"Ka1": 2e5, "Kd1": 1e-3, "Ka2": 2e4, "Kd2": 2e-2, "Rmax1": 50.0,
                              "Rmax2": 40.0}, {"ka1": 1e5, "kd1": 2e-3, "ka2": 1e4,
                                               "kd2": 1e-2}),
    ("bivalent-analyte", {"Ka1": 1e5, "Kd1": 1e-2, "Ka2": 2e-4, "Kd2": 5e-3, "Rmax": 100.0},
     {"ka1": 3e4, "kd1": 3e-2, "ka2": 1e-4, "kd2": 1e-2}),
]


@pytest.mark.parametrize("model, p, starts", RECOVERY)
def test_fit_recovers_the_parameters_within_three_standard_errors(model, p, starts):
    result = kinfit.fit_model(_series(model, p), model, association_start=TA,
                              dissociation_start=TD, rmax="global", fix=["Shift"],
                              max_iterations=500, **starts)
    for name, true in p.items():
        estimate = result.parameter(name)
        assert abs(estimate.value - true) < 3 * estimate.standard_error, name
    assert not [w for w in result.warnings if "limit" in w]


def test_one_to_one_equals_the_standard_model_on_curves_flat_at_the_end_of_injection():
    # Fast enough to sit at its plateau long before the end of the injection,
    # where the standard model's level estimate is the model's own state.
    p = {"Ka": 1e6, "Kd": 5e-2, "Rmax": 60.0}
    curves = _series("one-to-one", p, noise=0.0)
    kwargs = dict(association_start=TA, dissociation_start=TD, rmax="global", fix=["Shift"],
                  tolerance=1e-10, max_iterations=500)
    rate = kinfit.fit_one_to_one(curves, ka=5e5, kd=5e-3, **kwargs)
    seed = kinfit.fit_standard(curves, ka=5e5, kd=5e-3, **kwargs)
    for name in ("Ka", "Kd", "Rmax"):
        assert rate.value(name) == pytest.approx(p[name], rel=1e-5)
        assert seed.value(name) == pytest.approx(rate.value(name), rel=1e-5), name


@pytest.mark.parametrize("change, message", [
    (lambda c: kinfit.Curve(c.time[c.time <= TD], c.response[c.time <= TD], c.concentration),
     "needs a dissociation phase"),
    (lambda c: kinfit.Curve(c.time[(c.time <= TA) | (c.time > TD)],
                            c.response[(c.time <= TA) | (c.time > TD)], c.concentration),
     "needs an association phase"),
])
def test_curves_without_a_phase_are_refused(change, message):
    curves = _series("one-to-one", {"Ka": 2e5, "Kd": 2e-3, "Rmax": 80.0})
    curves[1] = change(curves[1])
    with pytest.raises(ValueError, match=rf"^curve 2\b.*{message}"):
        kinfit.fit_one_to_one(curves, association_start=TA, dissociation_start=TD)
    with pytest.raises(ValueError, match="cannot fix 'Kt'"):
        kinfit.fit_two_state(_series("one-to-one", {"Ka": 2e5, "Kd": 2e-3, "Rmax": 80.0}),
                             association_start=TA, dissociation_start=TD, fix=["Kt"])


def _write_series(path, curves):
    header = ",".join(f"t{i},y{i}" for i in range(len(curves)))
    rows = np.column_stack([a for c in curves for a in (c.time, c.response)])
    np.savetxt(path, rows, delimiter=",", header=header, comments="")
    concs = ",".join(f"{c.concentration * 1e9:g}" for c in curves)
    return ["fit", str(path), "--conc", concs, "--unit", "nM", "--association-start", "0",
            "--dissociation-start", "300", "--no-baseline", "--fix", "Shift"]


def test_command_line_fits_the_default_and_the_new_models(tmp_path, capsys):
    assert cli.DEFAULT_MODEL == "one-to-one"
    one = _write_series(tmp_path / "one.csv",
                        _series("one-to-one", {"Ka": 2e5, "Kd": 2e-3, "Rmax": 80.0}, noise=0.2))
    assert cli.main(one) == 0
    assert "one-to-one model" in capsys.readouterr().out
    assert cli.main(one + ["--model", "standard"]) == 0
    assert "standard model" in capsys.readouterr().out
    two = _write_series(tmp_path / "two.csv", _series("two-state", RECOVERY[1][1], noise=0.2))
    assert cli.main(two + ["--model", "two-state"]) == 0
    out = capsys.readouterr().out
    assert "two-state model" in out and "Ka2" in out and "KD1" in out


def _plateau_series(noise=0.2, concentrations=(3e-9, 10e-9, 30e-9, 100e-9, 300e-9), kd=2e-2):
    # Fast enough to reach the plateau well before the end of the injection.
    p = {"Ka": 2e5, "Kd": kd, "Rmax": 80.0}
    rng = np.random.default_rng(5)
    t = np.arange(-20.0, TEND, 2.0)
    return [kinfit.Curve(t, np.nan_to_num(solved("one-to-one", p, t, c))
                         + rng.normal(0.0, noise, t.size), c) for c in concentrations]


def test_steady_state_recovers_kd_and_sits_beside_the_kinetic_one(tmp_path):
    curves = _plateau_series()
    result = kinfit.fit_steady_state(curves, association_start=TA, dissociation_start=TD,
                                     plateau_window=30.0)
    kd = result.parameter("KD")
    assert abs(kd.value - 1e-7) < 3 * kd.standard_error
    # An Offset near 0 is what clean plateaus give, not a sign of a weak fit.
    assert result.status == "ok", result.message
    assert result.statistics["n_points"] == len(curves)     # one plateau per curve
    assert [r["concentration"] for r in result.settings["plateaus"]] == [
        c.concentration for c in curves]
    # A window of 30 s averages the points from 270 to 300 s.
    window = (curves[0].time >= TD - 30.0) & (curves[0].time <= TD)
    assert result.settings["plateaus"][0]["plateau"] == pytest.approx(
        float(np.mean(curves[0].response[window].astype(np.float32))), rel=1e-6)
    kinetic = kinfit.fit_one_to_one(curves, association_start=TA, dissociation_start=TD,
                                    rmax="global", fix=["Shift"])
    beside = kinfit.steady_state_beside(kinetic)
    assert beside["kinetic"] == kinetic.derived["KD"]
    assert beside["steady_state"][0] == pytest.approx(beside["kinetic"][0], rel=0.05)
    figure = result.plot(tmp_path / "isotherm.png")
    assert figure.axes[0].get_xscale() == "log" and (tmp_path / "isotherm.png").stat().st_size


def test_steady_state_of_curves_still_rising_is_not_usable():
    # Kd 1e-3: the low concentrations are still rising at the end of the
    # injection, and the isotherm through those levels puts KD at over
    # twice its value (5 nM).
    result = kinfit.fit_steady_state(_plateau_series(kd=1e-3), association_start=TA,
                                     dissociation_start=TD)
    assert result.value("KD") > 2 * 5e-9
    assert result.status == "degenerate data"
    assert "not at steady state" in result.message and "curve 1 (" in result.message


@pytest.mark.parametrize("curves, window, message", [
    (_plateau_series(concentrations=(10e-9, 10e-9, 30e-9)), None,
     "at least 3 different positive concentrations, not 2"),
    (_plateau_series(), 0.5, "no point in the plateau window"),
])
def test_steady_state_refuses_too_few_concentrations_or_no_plateau(curves, window, message):
    with pytest.raises(ValueError, match=message):
        kinfit.fit_steady_state(curves, association_start=TA, dissociation_start=TD - 1.0,
                                plateau_window=window)


def test_command_line_fits_plateaus_and_shows_both_kd(tmp_path, capsys):
    base = _write_series(tmp_path / "plateaus.csv", _plateau_series())
    base[base.index("--conc") + 1] = "3,10,30,100,300"
    # The offset of these data is 0, which a fitted offset would only blur.
    assert cli.main(base[:-1] + ["Offset", "--model", "steady-state", "--plateau-window", "30",
                            "--plot", str(tmp_path / "p.png")]) == 0
    assert "steady-state model" in capsys.readouterr().out
    assert cli.main(base + ["--plateau-window", "30"]) == 0
    assert "KD kinetic (one-to-one)" in capsys.readouterr().out
    assert cli.main(base + ["--plateau-window", "-3"]) == 2
    assert "--plateau-window must be a positive" in capsys.readouterr().err


# --------------------------------------------------------------------------
# the order of the heterogeneous ligand's two sites

# Site 1 of higher affinity (KD1 5 nM, KD2 1 µM); the mirrored starts name
# the sites the other way round.
TWO_SITES = {"Ka1": 2e5, "Kd1": 1e-3, "Ka2": 2e4, "Kd2": 2e-2, "Rmax1": 50.0, "Rmax2": 40.0}
STARTS = {"ka1": 1e5, "kd1": 2e-3, "ka2": 1e4, "kd2": 1e-2}
MIRRORED = {"ka1": 1e4, "kd1": 1e-2, "ka2": 1e5, "kd2": 2e-3}


def _exchanged(values: dict) -> dict:
    """The values with site 1's names and site 2's exchanged."""
    twin = {"1": "2", "2": "1"}
    return {(name[:-1] + twin[name[-1]] if name[-1] in twin else name): v
            for name, v in values.items()}


def test_the_exchangeable_sites_give_the_same_response_exchanged():
    """What the registry's flag promises: the model is the same with the
    sites exchanged, with shared and with per-curve capacities."""
    facts = _registry.model("heterogeneous-ligand")
    assert facts.exchangeable_sites
    assert not _registry.model("two-state").exchangeable_sites
    t = np.arange(-10.0, TEND, 2.0)
    curves = [kinfit.Curve(t, np.zeros_like(t), c) for c in CONCENTRATIONS]
    rates = {"Ka1": 2e5, "Kd1": 1e-3, "Ka2": 3e4, "Kd2": 2e-2}
    per_curve = {"Shift": [0.0, -2.0, -5.0], "Bulk": [0.0, 1.5, -0.7],
                 "Rmax1": [40.0, 45.0, 50.0], "Rmax2": [10.0, 20.0, 5.0]}
    for shared, globals_ in ((True, dict(rates, Rmax1=50.0, Rmax2=30.0)), (False, rates)):
        kw = dict(association_start=TA, dissociation_start=TD, rmax_global=shared)
        given = rate_models.model_curves("heterogeneous-ligand", curves, parameters=globals_,
                                         per_curve=per_curve, **kw)
        swapped = rate_models.model_curves("heterogeneous-ligand", curves,
                                           parameters=_exchanged(globals_),
                                           per_curve=_exchanged(per_curve), **kw)
        for a, b in zip(given, swapped):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("rmax", ["global", "local"])
def test_mirrored_starts_give_the_same_labelled_fit(rmax):
    curves = _series("heterogeneous-ligand", TWO_SITES)
    fits = [kinfit.fit_heterogeneous_ligand(curves, association_start=TA, dissociation_start=TD,
                                            rmax=rmax, max_iterations=500, **starts)
            for starts in (STARTS, MIRRORED)]
    # The mirrored start ends with the sites the other way round, and is
    # put back in order.
    assert [f.settings["sites_exchanged"] for f in fits] == [False, True]
    assert {f.settings["site_order"] for f in fits} == {"by affinity"}
    given, mirrored = fits
    assert given.derived["KD1"][0] < given.derived["KD2"][0]
    assert given.value("Kd1") == pytest.approx(TWO_SITES["Kd1"], rel=0.05)
    assert [(p.name, p.curve, p.free) for p in mirrored.parameters] == \
        [(p.name, p.curve, p.free) for p in given.parameters]
    for a, b in zip(given.parameters, mirrored.parameters):
        assert b.value == pytest.approx(a.value, rel=1e-6), (a.name, a.curve)
        assert b.standard_error == pytest.approx(a.standard_error, rel=1e-5, nan_ok=True), a.name
        assert b.library_error == pytest.approx(a.library_error, rel=1e-5, nan_ok=True), a.name
    for name in ("KD1", "KD2"):
        assert mirrored.derived[name] == pytest.approx(given.derived[name], rel=1e-5)
    assert mirrored.covariance_parameters == given.covariance_parameters
    np.testing.assert_allclose(mirrored.covariance, given.covariance, rtol=1e-5, atol=0)
    for a, b in zip(given.fitted, mirrored.fitted):
        np.testing.assert_allclose(b, a, rtol=1e-6, atol=1e-9)
    # The history is told in the result's labels: it ends at its values.
    for f in fits:
        for name in ("Ka1", "Kd1", "Ka2", "Kd2"):
            assert f.history[name][-1] == pytest.approx(f.value(name), rel=1e-6), name


@pytest.mark.parametrize("rmax, fix, held", [
    ("global", ["Ka2"], "Ka2"),
    ("local", ["Rmax1"], "Rmax1"),
])
def test_a_held_parameter_of_a_site_keeps_the_sites_as_named(rmax, fix, held):
    """From the mirrored start, site 2 is the one of higher affinity; with a
    parameter of a site held, exchanging would move the held value to the
    other site's name, so the sites stay as the caller named them."""
    curves = _series("heterogeneous-ligand", TWO_SITES)
    result = kinfit.fit_heterogeneous_ligand(curves, association_start=TA,
                                             dissociation_start=TD, rmax=rmax, fix=fix,
                                             max_iterations=500, **dict(MIRRORED, ka2=2e5))
    assert result.settings["site_order"] == "as given"
    assert result.settings["sites_exchanged"] is False
    assert result.derived["KD2"][0] < result.derived["KD1"][0]
    assert not any(p.free for p in result.parameters if p.name == held)
    if held == "Ka2":
        assert result.value("Ka2") == 2e5
