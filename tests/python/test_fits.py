"""Each fitting function end to end on synthetic data: the generating
parameters come back, scale-1 results equal the raw library call, scaled
data gives the same fit in its own units, and the history, model curves
and JSON form are complete."""

import ctypes
import json
import math

import numpy as np
import pytest

import kinfit
import models
from kinfit import _library, _records

TA, TD = 20.0, 320.0
T = np.arange(0.0, 700.0, 1.0)
CONCENTRATIONS = (1e-7, 2e-7, 4e-7, 8e-7)
ONE_SITE = dict(Ka=2e5, Kd=2e-3, Rmax=50.0, Kt=5e8)


def _plateau_level(curve_of, c):
    """The model at td, which the library's level estimate finds on a curve
    that is flat before td."""
    return float(curve_of(np.array([TD]), c)[0])


def one_site_curves(model, params=ONE_SITE, scale=1.0):
    curves = []
    for c in CONCENTRATIONS:
        kw = dict(ta=TA, td=TD, shift=0.0, bulk=0.0, rmax=params["Rmax"])
        level = _plateau_level(lambda t, c: model(params, t, c, level=0.0, **kw), c)
        y = np.nan_to_num(model(params, T, c, level=level, **kw))
        curves.append(kinfit.Curve(time=T, response=y * scale, concentration=c,
                                   name=f"{c * 1e9:g} nM"))
    return curves


def close(actual, expected, rel):
    return math.isclose(actual, expected, rel_tol=rel)


def test_standard_recovers_generating_parameters():
    result = kinfit.fit_standard(one_site_curves(models.standard), association_start=TA,
                                 dissociation_start=TD, ka=1e5, kd=5e-3, rmax="global",
                                 fix={"shift"}, tolerance=1e-10)
    # float32 points and the estimated levels leave a trace of 1e-4.
    assert close(result.value("Ka"), 2e5, 1e-3)
    assert close(result.value("Kd"), 2e-3, 1e-3)
    assert close(result.value("Rmax"), 50.0, 1e-3)
    value, error = result.derived["KD"]
    assert close(value, 1e-8, 1e-3) and error >= 0.0
    assert result.response_scale == 1.0
    assert result.statistics["residual_sd"] < 1e-2


def test_local_capacities_do_not_trip_the_reset():
    # With per-curve capacities the record's own Rmax is still read by the
    # range rules; the package keeps it positive.
    result = kinfit.fit_standard(one_site_curves(models.standard), association_start=TA,
                                 dissociation_start=TD, ka=1e5, kd=5e-3, rmax="local",
                                 fix={"Shift"}, tolerance=1e-10)
    for c in range(len(CONCENTRATIONS)):
        assert close(result.value("Rmax", c), 50.0, 1e-3)
    assert close(result.value("Ka"), 2e5, 1e-3)
    assert not [w for w in result.warnings if "reset" in w]


def test_masstransport_recovers_generating_parameters():
    result = kinfit.fit_masstransport(one_site_curves(models.masstransport),
                                      association_start=TA, dissociation_start=TD, ka=1.5e5,
                                      kd=3e-3, kt=1e9, rmax=40.0, fix={"Shift"},
                                      tolerance=1e-12, max_iterations=500)
    assert close(result.value("Ka"), 2e5, 1e-3)
    assert close(result.value("Kd"), 2e-3, 1e-3)
    assert close(result.value("Rmax"), 50.0, 1e-3)
    assert close(result.value("Kt"), 5e8, 5e-2)


def test_dissociation_recovers_kd():
    curves = one_site_curves(models.standard)
    result = kinfit.fit_dissociation(curves, association_start=TA, dissociation_start=TD,
                                     kd=1e-2, tolerance=1e-12)
    assert close(result.value("Kd"), 2e-3, 1e-4)
    assert [p.name for p in result.parameters] == ["Kd"] + ["Bulk"] * len(curves)
    assert "KD" not in result.derived


def test_heterogeneous_recovers_both_components():
    truth = dict(Ka1=2e5, Kd1=1e-3, Ka2=3e4, Kd2=2e-2)
    curves = []
    for c in CONCENTRATIONS:
        kw = dict(ta=TA, td=TD, shift=0.0, bulk=0.0, rmax=60.0, fraction=0.6)
        level = float(models.heterogeneous(truth, np.array([TD]), c, level=0.0, **kw)[0])
        curves.append(kinfit.Curve(time=T, response=np.nan_to_num(
            models.heterogeneous(truth, T, c, level=level, **kw)), concentration=c))
    result = kinfit.fit_heterogeneous(curves, association_start=TA, dissociation_start=TD,
                                      fraction=0.6, ka1=1e5, kd1=2e-3, ka2=5e4, kd2=1e-2,
                                      rmax="global", tolerance=1e-12, max_iterations=500)
    for name, value in truth.items():
        assert close(result.value(name), value, 1e-2), name
    assert set(result.derived) == {"KD1", "KD2"}
    assert close(result.derived["KD2"][0], 2e-2 / 3e4, 2e-2)


def test_biexponential_recovers_bundled_series():
    curves = kinfit.datasets.load("biexponential")
    result = kinfit.fit_biexponential(curves, association_start=0, dissociation_start=300)
    expected = dict(K1=0.05, K2=0.005, FirstPercent=65.0, PlateauResponse=120.0,
                    StartResponse=4.0)
    for name, value in expected.items():
        p = result.parameter(name)
        # The bundled series carries noise: within four standard errors.
        assert abs(p.value - value) < 4 * p.standard_error, name
    assert result.library_errors == {"ResidualError": result.statistics["ResidualError"]}
    assert result.history == {}


def _raw_standard(curves, scale=1.0):
    """The standard fit by hand through ctypes, as a host would call it."""
    points = []
    array = (_records.FittingCurveModel * len(curves))()
    for element, curve in zip(array, curves):
        p = np.empty((len(curve), 2), dtype=np.float32)
        p[:, 0] = curve.time
        p[:, 1] = curve.response / scale
        points.append(p)
        element.PointCount = len(curve)
        element.Points = p.ctypes.data_as(ctypes.POINTER(_records.CurvePoint))
        element.Concentration = curve.concentration
        element.Rmax = 40.0
        # Held, so that no Shift stalls at its limit and the package fits once.
        element.ShiftFixed = 1
    record = _records.FittingParametersModel(
        CurveCount=len(curves),
        Curves=ctypes.cast(array, ctypes.POINTER(_records.FittingCurveModel)),
        AssociationStart=TA, DissociationStart=TD, RmaxGlobal=1, Ka=1e5, Kd=5e-3, Rmax=40.0,
        Kt=1e8, KdMin=1e-7, KtMin=1e7, KtMax=1e13)
    history = [np.zeros(40 * len(curves), dtype=np.float32) for _ in range(7)]
    progress = _records.FittingProcessVisualizationModel()
    for name, buffer in zip(("KdHistory", "KaHistory", "RmaxHistory", "KtHistory",
                             "CurveRmaxHistory", "CurveShiftHistory", "CurveBulkHistory"),
                            history):
        setattr(progress, name, buffer.ctypes.data_as(ctypes.POINTER(ctypes.c_float)))
    _library.load().fitting.FittingOfStandardModel(ctypes.byref(record), 1e-6, 200,
                                                   ctypes.byref(progress))
    return record, array, progress, history


def test_unscaled_fit_equals_the_raw_library_call():
    curves = one_site_curves(models.standard)
    curves[1].response = curves[1].response + 0.3 * np.sin(T)  # not an exact fit
    record, array, progress, history = _raw_standard(curves)
    result = kinfit.fit_standard(curves, association_start=TA, dissociation_start=TD, ka=1e5,
                                 kd=5e-3, rmax=40.0, fix=["Shift"])
    assert result.response_scale == 1.0
    for name, field in (("Ka", "Ka"), ("Kd", "Kd"), ("Rmax", "Rmax")):
        p = result.parameter(name)
        assert p.value == getattr(record, field)
        assert p.library_error == getattr(record, field + "Error")
    for c, element in enumerate(array):
        assert result.value("Shift", c) == element.Shift
        assert result.parameter("Bulk", c).library_error == element.BulkError
    k = progress.SnapshotCount
    assert np.array_equal(result.history["Ka"], history[1][:k])
    assert np.array_equal(result.history["Bulk"], history[6][: k * len(curves)].reshape(k, -1))


def test_nanometre_data_is_scaled_and_reported_in_its_own_units():
    ru = one_site_curves(models.standard)
    nm = one_site_curves(models.standard, scale=0.01)
    reference = kinfit.fit_standard(ru, association_start=TA, dissociation_start=TD,
                                    rmax="global", fix={"Shift"}, tolerance=1e-10)
    scaled = kinfit.fit_standard(nm, association_start=TA, dissociation_start=TD,
                                 rmax="global", fix={"Shift"}, tolerance=1e-10)
    assert scaled.response_scale == 0.01
    assert "divided by 0.01" in scaled.settings["response_scaling"]
    assert close(scaled.value("Ka"), reference.value("Ka"), 1e-5)
    assert close(scaled.value("Rmax"), 0.01 * reference.value("Rmax"), 1e-5)
    assert close(scaled.parameter("Rmax").library_error,
                 0.01 * reference.parameter("Rmax").library_error, 1e-2)
    assert close(scaled.statistics["chi2"], 1e-4 * reference.statistics["chi2"], 1e-1)
    assert np.nanmax(np.abs(scaled.fitted[3] - 0.01 * reference.fitted[3])) < 1e-5


@pytest.mark.parametrize("largest, scale", [(0.5, 0.01), (2.0, 0.1), (9.99, 0.1), (10.0, 1.0),
                                            (1000.0, 1.0), (1500.0, 10.0), (2e6, 1e4),
                                            (0.0, 1.0)])
def test_response_scale_rule(largest, scale):
    curve = kinfit.Curve(time=[0, 1], response=[0.0, -largest])
    assert kinfit.response_scale_for([curve]) == pytest.approx(scale)


def test_history_holds_every_snapshot():
    curves = one_site_curves(models.standard)
    result = kinfit.fit_standard(curves, association_start=TA, dissociation_start=TD,
                                 rmax="local", max_iterations=12, tolerance=0.0)
    # Snapshots in iterations 0, 5, 10.
    assert result.history["Ka"].shape == (3,)
    assert result.history["Rmax"].shape == (3, len(curves))
    assert set(result.history) == {"Ka", "Kd", "Shift", "Bulk", "Rmax"}
    assert result.settings["max_iterations"] == 12


def test_model_curves_and_json_form():
    curves = one_site_curves(models.standard)
    result = kinfit.fit_standard(curves, association_start=TA, dissociation_start=TD,
                                 rmax="global")
    for c, curve in enumerate(curves):
        before = curve.time <= TA + result.value("Shift", c)
        assert np.all(np.isnan(result.fitted[c][before]))
        assert np.all(np.isfinite(result.fitted[c][~before]))
        assert np.allclose(result.residuals[c][~before],
                           curve.response[~before] - result.fitted[c][~before], atol=1e-4)
    data = json.loads(json.dumps(result.to_dict(), allow_nan=False))
    assert data["model"] == "standard"
    assert data["curves"][0]["fitted"][0] is None
    assert {p["name"] for p in data["parameters"]} == {"Ka", "Kd", "Rmax", "Shift", "Bulk"}
    assert data["derived"]["KD"]["value"] == result.derived["KD"][0]
    text = str(result)
    for word in ("Ka", "KD", "library error", "std error", "t value", "chi²", "status: ok"):
        assert word in text
