"""The linearised statistics: the core against cases worked by hand, a fit
whose standard error has a closed form, and every model against an
independent linearisation (a NumPy finite-difference Jacobian of the
models written out in models.py)."""

import math

import numpy as np
import pytest

import kinfit
import models
from kinfit import _statistics as stats
from test_fits import CONCENTRATIONS, T, TA, TD, one_site_curves


def test_straight_line_covariance_by_hand():
    # y = a + b·x at x = 0…4: JᵀJ = [[5, 10], [10, 30]], its inverse
    # [[0.6, −0.2], [−0.2, 0.1]]; with a residual variance of 2:
    x = np.arange(5.0)
    jacobian = np.column_stack([np.ones(5), x])
    cov, notes = stats.covariance(jacobian.T @ jacobian, 2.0, ["a", "b"])
    assert np.allclose(cov, [[1.2, -0.4], [-0.4, 0.2]], rtol=1e-14)
    assert notes == []


def test_ratio_error_uses_the_covariance():
    # 2/4 with var 0.04, 0.16 and covariance 0.02: g = (1/4, −1/8),
    # var = 0.0025 + 0.0025 − 0.00125 = 0.00375.
    value, error = stats.ratio(2.0, 4.0, 0.04, 0.16, 0.02)
    assert value == 0.5
    assert error == pytest.approx(math.sqrt(0.00375), rel=1e-14)
    assert stats.ratio(2.0, 4.0, 0.04, 0.16, 0.0)[1] == pytest.approx(math.sqrt(0.005))


def test_singular_and_flat_matrices_give_nan_with_a_reason():
    cov, notes = stats.covariance(np.array([[1.0, 1.0], [1.0, 1.0]]), 1.0, ["a", "b"])
    assert np.all(np.isnan(cov)) and "not determined separately" in notes[0]
    cov, notes = stats.covariance(np.array([[1.0, 0.0], [0.0, 0.0]]), 1.0, ["a", "b"])
    assert np.all(np.isnan(cov)) and "depends on b" in notes[0]


def test_closed_form_bulk_of_a_dissociation_fit():
    # Kd fixed, one curve: f = (L − B)·E with E = exp(−Kd·(t − td)), linear
    # in B. So B = L − Σy·E/ΣE², se(B) = s/√ΣE², s² = χ²/(n − 1).
    rng = np.random.default_rng(7)
    t = np.arange(0.0, 400.0, 2.0)
    y = np.where(t <= 100, 30.0, 30.0 * np.exp(-0.01 * (t - 100))) + rng.normal(0, 0.3, t.size)
    curve = kinfit.Curve(time=t, response=y)
    result = kinfit.fit_dissociation([curve], association_start=0, dissociation_start=100,
                                     kd=0.01, fix={"Kd"}, tolerance=1e-14)
    level = result.settings["dissociation_levels"][0]
    # The library sees 32-bit points.
    t = t.astype(np.float32).astype(float)
    y = y.astype(np.float32).astype(float)
    window = t >= 100
    e = np.exp(-0.01 * (t[window] - 100))
    bulk = level - np.sum(y[window] * e) / np.sum(e * e)
    residuals = y[window] - (level - bulk) * e
    chi2 = float(residuals @ residuals)
    p = result.parameter("Bulk", 0)
    assert p.value == pytest.approx(bulk, rel=1e-6)
    assert result.statistics["n_points"] == window.sum()
    assert result.statistics["dof"] == window.sum() - 1
    assert result.statistics["chi2"] == pytest.approx(chi2, rel=1e-6)
    assert p.standard_error == pytest.approx(math.sqrt(chi2 / (window.sum() - 1) / np.sum(e * e)),
                                             rel=1e-6)
    assert p.t_value == pytest.approx(p.value / p.standard_error, rel=1e-12)
    # The library's own figure divides by the last curve's count of all its
    # points: another number, reported unchanged.
    assert p.library_error != pytest.approx(p.standard_error, rel=1e-3, abs=0)
    assert result.parameter("Kd").standard_error != result.parameter("Kd").standard_error


# ---------------------------------------------------------------------------
# Every model against a finite-difference linearisation
# ---------------------------------------------------------------------------

def _noisy(curves, seed, sd):
    rng = np.random.default_rng(seed)
    for curve in curves:
        curve.response = curve.response + rng.normal(0, sd, curve.response.size)
    return curves


def _fd_check(result, predict):
    """Standard errors and covariance from a central-difference Jacobian of
    `predict(values) -> list of per-curve arrays` over the free parameters."""
    free = result.covariance_parameters
    base = {(p.name, p.curve): p.value for p in result.parameters}
    columns = []
    for key in free:
        h = 1e-6 * max(abs(base[key]), 1e-3)
        up, down = dict(base), dict(base)
        up[key] += h
        down[key] -= h
        columns.append(np.concatenate([(u - d) / (2 * h) for u, d in
                                       zip(predict(up), predict(down))]))
    jacobian = np.column_stack(columns)
    window = ~np.isnan(jacobian).any(axis=1)
    jacobian = jacobian[window]
    residuals = np.concatenate(result.residuals)
    residuals = residuals[~np.isnan(residuals)]
    assert residuals.size == jacobian.shape[0] == result.statistics["n_points"]
    dof = residuals.size - len(free)
    cov = residuals @ residuals / dof * np.linalg.inv(jacobian.T @ jacobian)
    return cov


def _compare(result, cov, rel):
    errors = np.sqrt(np.diag(cov))
    for (name, curve), error in zip(result.covariance_parameters, errors):
        assert result.parameter(name, curve).standard_error == pytest.approx(error, rel=rel), \
            (name, curve)
    assert np.allclose(result.covariance, cov, rtol=rel, atol=rel * np.abs(cov).max())


def _one_site_predict(result, model, extra=None):
    levels = result.settings["dissociation_levels"]
    def predict(v):
        out = []
        for c, curve in enumerate(result.curves):
            rmax = v.get(("Rmax", None), v.get(("Rmax", c)))
            params = {"Ka": v[("Ka", None)], "Kd": v[("Kd", None)]}
            if ("Kt", None) in v:
                params["Kt"] = v[("Kt", None)]
            out.append(model(params, curve.time, curve.concentration, ta=TA, td=TD,
                             level=levels[c], shift=v[("Shift", c)], bulk=v[("Bulk", c)],
                             rmax=rmax))
        return out
    return predict


def test_standard_errors_match_a_finite_difference_linearisation():
    curves = _noisy(one_site_curves(models.standard), 1, 0.2)
    for curve, shift in zip(curves, (-0.3, -0.6, -0.9, -1.2)):
        curve.shift = shift
    result = kinfit.fit_standard(curves, association_start=TA, dissociation_start=TD,
                                 rmax="local", tolerance=1e-12, max_iterations=500)
    cov = _fd_check(result, _one_site_predict(result, models.standard))
    _compare(result, cov, 1e-4)
    # KD's error through the whole covariance, not just its diagonal.
    names = result.covariance_parameters
    ka, kd = names.index(("Ka", None)), names.index(("Kd", None))
    value, error = result.derived["KD"]
    g = np.array([-value / result.value("Ka"), 1.0 / result.value("Ka")])
    sub = cov[np.ix_([ka, kd], [ka, kd])]
    assert error == pytest.approx(math.sqrt(g @ sub @ g), rel=1e-4)
    assert error != pytest.approx(value * math.hypot(math.sqrt(sub[0, 0]) / result.value("Ka"),
                                                     math.sqrt(sub[1, 1]) / result.value("Kd")),
                                  rel=1e-3, abs=0)


def test_masstransport_errors_match_a_finite_difference_linearisation():
    curves = _noisy(one_site_curves(models.masstransport), 2, 0.2)
    result = kinfit.fit_masstransport(curves, association_start=TA, dissociation_start=TD,
                                      kt=5e8, rmax="global", fix={"Shift"}, tolerance=1e-12,
                                      max_iterations=500)
    cov = _fd_check(result, _one_site_predict(result, models.masstransport))
    # The derivative rows hold the previous response P constant; the finite
    # differences let it move with the parameters.
    _compare(result, cov, 2e-2)


def test_dissociation_errors_match_a_finite_difference_linearisation():
    curves = _noisy(one_site_curves(models.standard), 3, 0.2)
    result = kinfit.fit_dissociation(curves, association_start=TA, dissociation_start=TD + 0.5)
    levels = result.settings["dissociation_levels"]
    def predict(v):
        return [models.dissociation({"Kd": v[("Kd", None)]}, curve.time, td=TD + 0.5,
                                    level=levels[c], bulk=v[("Bulk", c)])
                for c, curve in enumerate(result.curves)]
    _compare(result, _fd_check(result, predict), 1e-4)


def test_biexponential_errors_match_a_finite_difference_linearisation():
    curves = kinfit.datasets.load("biexponential")
    result = kinfit.fit_biexponential(curves, association_start=10, dissociation_start=290)
    def predict(v):
        params = {name: v[(name, None)] for name in
                  ("K1", "K2", "FirstPercent", "PlateauResponse", "StartResponse")}
        return [models.biexponential(params, c.time, ta=10, td=290) for c in result.curves]
    _compare(result, _fd_check(result, predict), 1e-4)
    assert result.statistics["n_points"] == 141


def test_heterogeneous_errors_match_a_finite_difference_linearisation():
    truth = dict(Ka1=2e5, Kd1=1e-3, Ka2=3e4, Kd2=2e-2)
    rng = np.random.default_rng(4)
    curves = []
    for c in CONCENTRATIONS:
        kw = dict(ta=TA, td=TD, shift=-0.5, bulk=0.0, rmax=60.0, fraction=0.6)
        level = float(models.heterogeneous(truth, np.array([TD]), c, level=0.0, **kw)[0])
        y = np.nan_to_num(models.heterogeneous(truth, T, c, level=level, **kw))
        curves.append(kinfit.Curve(time=T, response=y + rng.normal(0, 0.2, T.size),
                                   concentration=c, shift=-0.5))
    result = kinfit.fit_heterogeneous(curves, association_start=TA, dissociation_start=TD,
                                      fraction=0.6, ka1=1e5, kd1=2e-3, ka2=5e4, kd2=1e-2,
                                      tolerance=1e-12, max_iterations=500)
    levels = result.settings["dissociation_levels"]
    def predict(v):
        params = {name: v[(name, None)] for name in ("Ka1", "Kd1", "Ka2", "Kd2")}
        return [models.heterogeneous(params, curve.time, curve.concentration, ta=TA, td=TD,
                                     level=levels[c], shift=-0.5, bulk=v[("Bulk", c)],
                                     rmax=v[("Rmax", None)], fraction=0.6)
                for c, curve in enumerate(result.curves)]
    _compare(result, _fd_check(result, predict), 1e-4)


def test_fixed_parameters_have_no_standard_error():
    result = kinfit.fit_standard(one_site_curves(models.standard), association_start=TA,
                                 dissociation_start=TD, kd=2e-3, fix={"Kd", "Shift"},
                                 rmax="global")
    kd = result.parameter("Kd")
    assert not kd.free and math.isnan(kd.standard_error) and math.isnan(kd.t_value)
    assert kd.library_error == 0.0
    assert ("Kd", None) not in result.covariance_parameters


def test_parameter_at_a_range_limit_is_flagged():
    # A lower limit of Kd above the data's Kd holds it there.
    result = kinfit.fit_standard(one_site_curves(models.standard), association_start=TA,
                                 dissociation_start=TD, ka=2e5, kd=0.02, kd_min=0.005,
                                 rmax="global", fix={"Shift"})
    kd = result.parameter("Kd")
    assert kd.value == 0.005
    assert kd.at_limit == "the lower limit kd_min of Kd"
    assert any(w.startswith("Kd ended at the lower limit kd_min") for w in result.warnings)
    assert result.parameter("Ka").at_limit is None


def test_fit_that_broke_down_to_the_reset_values_is_flagged():
    # Held far above the data's Kd, this fit drives Rmax through zero; the
    # library then resets the rate constants.
    result = kinfit.fit_standard(one_site_curves(models.standard), association_start=TA,
                                 dissociation_start=TD, kd=0.02, kd_min=0.01, rmax="global",
                                 fix={"Shift"})
    assert (result.value("Ka"), result.value("Kd")) == (10000.0, 0.0001)
    assert "reset values Ka = 10000, Kd = 0.0001" in result.parameter("Ka").at_limit
    assert any("broke down" in w for w in result.warnings)


def test_clean_fit_has_no_warnings():
    result = kinfit.fit_standard(_noisy(one_site_curves(models.standard), 5, 0.2),
                                 association_start=TA, dissociation_start=TD, rmax="global",
                                 fix={"Shift"})
    assert result.warnings == []
