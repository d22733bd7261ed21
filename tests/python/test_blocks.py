"""The normal matrix from per-curve blocks and the covariance through the
Schur complement of the globals, against the dense computation they
replace: JᵀJ of full-width derivative rows (the model-curve library on the
whole record) inverted by eigendecomposition."""

import ctypes

import numpy as np
import pytest

import kinfit
from kinfit import _blocks
from kinfit import _statistics as stats


def noisy_series(count, points=300, seed=3):
    """A one-site series of `count` curves with noise; the association
    starts a little before the mark so that the shifts stay inside their
    range."""
    rng = np.random.default_rng(seed)
    t = np.arange(points) * (600.0 / points)
    ta, td = 100.0 + 1.0, 400.0 + 1.0
    curves = []
    for i in range(count):
        c = 50e-9 / 2 ** (i % 6)
        s = 2e5 * c + 2e-3
        t0 = ta - 0.3
        rise = 80.0 * c * 2e5 / s * (1 - np.exp(-s * np.clip(t - t0, 0, None)))
        top = 80.0 * c * 2e5 / s * (1 - np.exp(-s * (td - t0)))
        y = np.where(t <= td, rise, top * np.exp(-2e-3 * (t - td)))
        curves.append(kinfit.Curve(time=t, response=y + rng.normal(0, 0.3, points),
                                   concentration=c))
    return curves, ta, td


def full_width_covariance(call):
    """The covariance as the package formed it before the blocks: every
    curve's derivative rows over the whole parameter vector."""
    evaluate, record, curve_array, globals_, locals_, free = call
    n = globals_ + locals_ * len(curve_array)
    jtj = np.zeros((len(free), len(free)))
    chi2, points = 0.0, 0
    for c in range(len(curve_array)):
        count = curve_array[c].PointCount
        response, residual = np.empty(count), np.empty(count)
        derivatives = np.empty((count, n))
        pointer = ctypes.POINTER(ctypes.c_double)
        evaluate(ctypes.byref(record), c, response.ctypes.data_as(pointer),
                 residual.ctypes.data_as(pointer), derivatives.ctypes.data_as(pointer))
        window = ~np.isnan(response)
        jacobian = derivatives[window][:, free]
        jtj += jacobian.T @ jacobian
        chi2 += float(residual[window] @ residual[window])
        points += int(window.sum())
    variance = chi2 / (points - len(free))
    return stats.covariance(jtj, variance, [str(i) for i in free])[0]


@pytest.mark.parametrize("count, rmax, fix", [
    (4, "global", {"shift"}),   # dense path, shared capacity
    (6, "local", set()),        # dense path, every local free
    (80, "local", set()),       # 242 free parameters: the Schur path
    (210, "global", {"bulk"}),  # Schur path with one local per curve
])
def test_standard_errors_equal_the_full_width_computation(monkeypatch, count, rmax, fix):
    calls = []
    evaluate = _blocks.evaluate

    def spy(function, record, curve_array, element, globals_, locals_, free, **options):
        # While the fit's record and points are alive.
        calls.append(full_width_covariance(
            (function, record, curve_array, globals_, locals_, list(free))))
        return evaluate(function, record, curve_array, element, globals_, locals_, free,
                        **options)

    monkeypatch.setattr(_blocks, "evaluate", spy)
    curves, ta, td = noisy_series(count)
    result = kinfit.fit_standard(curves, association_start=ta, dissociation_start=td,
                                 ka=1e5, kd=3e-3, rmax=rmax, fix=fix)
    # The result's fit is the last one (a Shift held on its limit is fixed
    # there and fitted again).
    reference = calls[-1]
    assert np.all(np.isfinite(reference))
    errors = np.sqrt(np.diag(result.covariance))
    assert np.max(np.abs(errors / np.sqrt(np.diag(reference)) - 1)) < 1e-12
    assert np.max(np.abs(result.covariance - reference)) < 1e-12 * np.max(np.abs(reference))


def arrowhead(curves, locals_, globals_=2, seed=5):
    """A random positive definite block-arrowhead matrix, dense and as
    blocks."""
    rng = np.random.default_rng(seed)
    p = globals_ + curves * locals_
    rows = [rng.normal(size=(40, globals_ + locals_)) for _ in range(curves)]
    dense = np.zeros((p, p))
    gl, ll = [], []
    g = np.arange(globals_)
    local_rows = []
    for c, j in enumerate(rows):
        product = j.T @ j
        own = globals_ + locals_ * c + np.arange(locals_)
        local_rows.append(own)
        idx = np.concatenate([g, own])
        dense[np.ix_(idx, idx)] += product
        gl.append(product[globals_:, :globals_])
        ll.append(product[globals_:, globals_:])
    blocks = _blocks.NormalBlocks(size=p, global_rows=g, local_rows=local_rows,
                                  gg=dense[np.ix_(g, g)].copy(), gl=gl, ll=ll)
    return dense, blocks


def test_schur_covariance_and_its_warnings_match_the_dense_ones(monkeypatch):
    monkeypatch.setattr(_blocks, "DENSE_LIMIT", 0)
    dense, blocks = arrowhead(30, 3)
    names = [str(i) for i in range(dense.shape[0])]
    cov, notes = _blocks.covariance(blocks, 2.5, names)
    expected, expected_notes = stats.covariance(dense, 2.5, names)
    assert np.max(np.abs(cov - expected)) < 1e-12 * np.max(np.abs(expected))
    assert notes == expected_notes == []

    # A local that no point depends on; a curve whose two locals move
    # together (singular); a badly scaled but regular matrix (warned).
    flat = arrowhead(5, 2)[1]
    flat.ll[3][1, :] = flat.ll[3][:, 1] = 0.0
    flat.gl[3][1, :] = 0.0
    singular = arrowhead(5, 2)[1]
    singular.ll[2][:] = 1.0
    singular.gl[2][1, :] = singular.gl[2][0, :]
    ill_dense, ill = arrowhead(5, 2)
    for b in (ill.ll[1], ill_dense[4:6, 4:6]):
        b[0, 1] = b[1, 0] = np.sqrt(b[0, 0] * b[1, 1]) * (1 - 1e-13)
    ill.gl[1][:] = 0.0
    ill_dense[4:6, :2] = 0.0
    ill_dense[:2, 4:6] = 0.0
    for blocks, reason in ((flat, "depends on 9"), (singular, "not determined separately"),
                           (ill, "ill-conditioned")):
        names = [str(i) for i in range(blocks.size)]
        cov, notes = _blocks.covariance(blocks, 1.0, names)
        assert reason in notes[0]
        assert np.all(np.isnan(cov)) == (reason != "ill-conditioned")
    assert "ill-conditioned" in stats.covariance(ill_dense, 1.0, names)[1][0]


@pytest.mark.parametrize("fit, options", [
    (kinfit.fit_standard, dict(ka=1e5, kd=3e-3, rmax="local")),
    (kinfit.fit_standard, dict(ka=1e5, kd=3e-3, rmax="global", fix={"shift"})),
    (kinfit.fit_masstransport, dict(ka=1e5, kd=3e-3, kt=1e12, rmax="global",
                                    fix={"kt", "shift"})),
    (kinfit.fit_dissociation, dict(kd=3e-3)),
])
def test_block_solve_agrees_with_the_dense_solve(fit, options):
    curves, ta, td = noisy_series(40, points=200)
    results = {solver: fit(curves, association_start=ta, dissociation_start=td,
                           solver=solver, max_iterations=500, **options)
               for solver in ("dense", "blocks", "auto")}
    dense, blocks = results["dense"], results["blocks"]
    # Both at the optimum: the increment fell below the tolerance, or no step
    # could lower the sum of squares any more (which of the two can differ:
    # the last steps are of the tolerance's size).
    for result in (dense, blocks):
        assert result.outcome.termination in ("converged", "damping limit")
    assert (dense.settings["solver"], blocks.settings["solver"]) == ("dense", "blocks")
    # 40 curves are above the threshold: "auto" takes the blocks, bit for bit.
    assert results["auto"].settings["solver"] == "blocks"
    assert [p.value for p in results["auto"].parameters] == [p.value for p in blocks.parameters]
    for d, b in zip(dense.parameters, blocks.parameters):
        assert b.value == pytest.approx(d.value, rel=1e-10, abs=1e-12), d.name
        assert b.library_error == pytest.approx(d.library_error, rel=1e-10, nan_ok=True), d.name
        assert b.standard_error == pytest.approx(d.standard_error, rel=1e-8, nan_ok=True), d.name


def test_few_curves_keep_the_dense_solve_and_a_bad_solver_is_refused():
    curves, ta, td = noisy_series(_blocks.ARROWHEAD_CURVES, points=100)
    result = kinfit.fit_dissociation(curves, association_start=ta, dissociation_start=td)
    assert result.settings["solver"] == "dense"
    with pytest.raises(ValueError, match="solver must be one of"):
        kinfit.fit_dissociation(curves, association_start=ta, dissociation_start=td,
                                solver="sparse")


@pytest.mark.parametrize("fix_bulk", [False, True])  # True: the curves' free columns differ
def test_normal_terms_of_the_library_equal_those_formed_here(monkeypatch, fix_bulk):
    curves, ta, td = noisy_series(5)
    short = curves[1]
    curves[1] = kinfit.Curve(time=short.time[:250], response=short.response[:250],
                             concentration=short.concentration, fix_bulk=fix_bulk)

    def fit():
        return kinfit.fit_standard(curves, association_start=ta, dissociation_start=td,
                                   ka=1e5, kd=3e-3, rmax="local")

    library = fit()
    monkeypatch.setattr(_blocks, "_normal_terms", lambda: None)
    monkeypatch.setattr(_blocks, "_fitted_terms", lambda: None)
    here = fit()
    assert [p.value for p in library.parameters] == [p.value for p in here.parameters]
    reference = np.max(np.abs(here.covariance))
    assert np.max(np.abs(library.covariance - here.covariance)) < 1e-12 * reference
    assert library.statistics["gauss_newton_reduction"] == pytest.approx(
        here.statistics["gauss_newton_reduction"], rel=1e-9, abs=1e-12)


def _fields(curves, blocks):
    """Every array and figure of evaluate's results, as bytes where they are
    arrays: equal only bit for bit."""
    out = {name: getattr(curves, name) for name in ("chi2", "sum_of_squares", "n_points")}
    for name in ("response", "residual", "gradient"):
        out[name] = getattr(curves, name).tobytes()
    out["offsets"] = curves.offsets.tolist()
    out["curves"] = [(f.tobytes(), r.tobytes()) for f, r in zip(curves.fitted, curves.residuals)]
    out["dense"] = blocks.dense().tobytes()
    out["gg"] = blocks.gg.tobytes()
    out["gl"] = [b.tobytes() for b in blocks.gl]
    out["ll"] = [b.tobytes() for b in blocks.ll]
    out["rows"] = [blocks.global_rows.tolist()] + [r.tolist() for r in blocks.local_rows]
    return out


def _held_shift(curves):
    # One curve with its Shift held: its free columns differ from the others'.
    curves = list(curves)
    c = curves[2]
    curves[2] = kinfit.Curve(time=c.time, response=c.response, concentration=c.concentration,
                             shift=0.2, fix_shift=True)
    return curves


@pytest.mark.parametrize("fit, options, prepare", [
    (kinfit.fit_standard, dict(ka=1e5, kd=3e-3, rmax="local"), None),
    (kinfit.fit_standard, dict(ka=1e5, kd=3e-3, rmax="global"), _held_shift),
    (kinfit.fit_masstransport, dict(ka=1e5, kd=3e-3, kt=1e9, rmax="global"), None),
    (kinfit.fit_dissociation, dict(kd=3e-3), None),
    (kinfit.fit_heterogeneous, dict(fraction=0.6), None),
    (kinfit.fit_biexponential, {}, None),
    (kinfit.fit_one_to_one, dict(ka=1e5, kd=3e-3), _held_shift),
    (kinfit.fit_steady_state, {}, None),
])
def test_one_library_call_gives_the_per_curve_results_bit_for_bit(monkeypatch, fit, options,
                                                                   prepare):
    # KinfitEvalFittedTerms against the curves evaluated one by one from
    # here, on the fitted record of each record kind.
    compared = []
    evaluate = _blocks.evaluate

    def spy(*args, model_id=None, **kwargs):
        assert model_id is not None and _blocks._fitted_terms() is not None
        once = evaluate(*args, model_id=model_id, **kwargs)
        compared.append((_fields(*once), _fields(*evaluate(*args, **kwargs))))
        return once

    monkeypatch.setattr(_blocks, "evaluate", spy)
    curves, ta, td = noisy_series(5, points=240)
    # One curve shorter than the others.
    short = curves[1]
    curves[1] = kinfit.Curve(time=short.time[:200], response=short.response[:200],
                             concentration=short.concentration)
    if prepare is not None:
        curves = prepare(curves)
    fit(curves, association_start=ta, dissociation_start=td, **options)
    assert compared
    for once, per_curve in compared:
        assert once == per_curve
        assert once["n_points"] > 0


def test_library_scaled_covariance_equals_the_numpy_one_bit_for_bit():
    # KinfitEvalUnitDiagonal's checks and scaling against stats.covariance's,
    # on a regular matrix and on each kind it warns about.
    assert _blocks._unit_diagonal() is not None
    dense = arrowhead(4, 2)[0]
    flat = dense.copy()
    flat[3, :] = flat[:, 3] = 0.0
    infinite = dense.copy()
    infinite[0, 5] = infinite[5, 0] = np.inf
    singular = dense.copy()
    singular[:, 7] = singular[:, 6]
    singular[7, :] = singular[6, :]
    ill = dense.copy()
    ill[6, 7] = ill[7, 6] = np.sqrt(ill[6, 6] * ill[7, 7]) * (1 - 1e-13)
    names = [f"p{i}" for i in range(dense.shape[0])]
    for matrix in (dense, flat, infinite, singular, ill):
        cov, notes = _blocks._dense_covariance(matrix, 2.5, names)
        expected, expected_notes = stats.covariance(matrix, 2.5, names)
        assert notes == expected_notes
        assert cov.tobytes() == expected.tobytes()
    assert [len(stats.covariance(m, 1.0, names)[1]) for m in (dense, ill)] == [0, 1]
