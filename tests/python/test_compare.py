"""Model comparison, profile and bootstrap intervals, residual diagnostics:
each statistic against an independent computation, the comparison's choice
on series made with a known model, the intervals on a well-defined and an
ill-defined series, and the command end to end."""

import itertools
import json
import math
from pathlib import Path

import numpy as np
import pytest

import kinfit
from kinfit import comparison, diagnostics, profiles, refit, simulate
from kinfit.cli import main

ROOT = Path(__file__).resolve().parents[2]
TA, TD = 20.0, 220.0
T = np.arange(0.0, 400.0, 1.0)
# Every curve flat at the end of the injection, where the seed's one-site
# model and the rate equations agree.
ONE_SITE = dict(Ka=1e6, Kd=2e-2, Rmax=50.0)
SERIES = (20e-9, 40e-9, 80e-9, 160e-9, 320e-9)
# Mass transport plainly limiting: Ka·Rmax/Kt = 1 (Kt in RU/(M·s)).
LIMITED = dict(Ka=1e6, Kd=5e-3, Rmax=50.0, Kt=5e7)


def series(model=("one-to-one"), params=ONE_SITE, concentrations=SERIES, seed=0, noise=0.3,
           time=T):
    return simulate.series(model, params, concentrations, time=time, association_start=TA,
                           dissociation_start=TD, noise=noise, seed=seed)


def fit(curves, **kw):
    kw = dict(dict(association_start=TA, dissociation_start=TD, rmax="global", fix=["Shift"],
                   ka=1e5, kd=1e-3), **kw)
    return kinfit.fit_standard(curves, **kw)


# --------------------------------------------------------------------------
# the statistics, computed another way


def test_criteria_equal_the_gaussian_likelihood_with_the_variance_estimated():
    """AICc and BIC from the maximised Gaussian log-likelihood (σ² = S/n,
    one more estimated quantity) differ from ours by the constant
    n·(ln 2π + 1) alone."""
    rng = np.random.default_rng(3)
    n = 400
    for p in (2, 5, 9):
        residuals = rng.normal(0, 0.7, n)
        sse = float(residuals @ residuals)
        log_likelihood = float(np.sum(-0.5 * np.log(2 * math.pi * sse / n)
                                      - residuals ** 2 / (2 * sse / n)))
        k = p + 1
        aicc = -2 * log_likelihood + 2 * k + 2 * k * (k + 1) / (n - k - 1)
        bic = -2 * log_likelihood + k * math.log(n)
        ours = comparison.criteria(sse, n, p)
        constant = n * (math.log(2 * math.pi) + 1)
        assert ours[0] + constant == pytest.approx(aicc, rel=1e-12)
        assert ours[1] + constant == pytest.approx(bic, rel=1e-12)
    assert math.isnan(comparison.criteria(1.0, 5, 4)[0])     # n ≤ k + 1


def _exact_runs_p(signs):
    """P(R ≤ r) over every arrangement of the same signs."""
    n, positive = len(signs), int(sum(s > 0 for s in signs))
    observed = 1 + sum(a != b for a, b in zip(signs, signs[1:]))
    count = total = 0
    for places in itertools.combinations(range(n), positive):
        arrangement = [-1] * n
        for i in places:
            arrangement[i] = 1
        runs = 1 + sum(a != b for a, b in zip(arrangement, arrangement[1:]))
        total += 1
        count += runs <= observed
    return count / total


@pytest.mark.parametrize("signs", [
    [1, -1] * 8,                          # alternating: as many runs as possible
    [1] * 8 + [-1] * 8,                   # two runs
    [1, 1, -1, 1, -1, -1, 1, 1, 1, -1, -1, 1, -1, 1, -1, -1],
    [1, 1, 1, -1, -1, 1, 1, 1, -1, -1, -1, -1, 1, 1, -1, -1],
])
def test_runs_test_follows_the_exact_distribution(signs):
    runs, _, _, p = diagnostics.runs_test(np.array(signs, dtype=float) * 0.5)
    assert runs == 1 + sum(a != b for a, b in zip(signs, signs[1:]))
    assert p == pytest.approx(_exact_runs_p(signs), abs=0.06)


def test_runs_test_and_autocorrelation_edge_cases():
    assert diagnostics.runs_test(np.ones(10))[3] == 1.0          # one sign: no test
    assert diagnostics.runs_test(np.array([np.nan, 1, -1, 0, 1]))[0] == 3
    e = np.random.default_rng(1).normal(size=500)
    assert diagnostics.lag1_autocorrelation(e) == pytest.approx(
        np.corrcoef(e[:-1], e[1:])[0, 1], abs=0.01)
    assert math.isnan(diagnostics.lag1_autocorrelation(np.array([1.0, np.nan])))
    # the studies' correlated noise has the correlation and the SD asked for
    correlated = simulate._noise(np.random.default_rng(2), 0.5, 0.6, 20000)
    assert diagnostics.lag1_autocorrelation(correlated) == pytest.approx(0.6, abs=0.02)
    assert np.std(correlated) == pytest.approx(0.5, rel=0.03)


# --------------------------------------------------------------------------
# refits


def test_a_refit_from_the_fitted_values_lands_on_the_same_optimum():
    result = fit(series())
    again = refit.from_result(result).run()
    held = refit.from_result(result).run(hold={"Ka": result.value("Ka")})
    assert refit.sum_of_squares(again) == pytest.approx(refit.sum_of_squares(result), rel=1e-6)
    assert refit.sum_of_squares(held) == pytest.approx(refit.sum_of_squares(result), rel=1e-6)
    assert not held.parameter("Ka").free and held.value("Ka") == result.value("Ka")
    with pytest.raises(ValueError, match="cannot hold Rmax"):
        refit.from_result(result).run(hold={"Rmax": 40.0})


# --------------------------------------------------------------------------
# comparison


SEED_PAIR = ("standard", "masstransport")
RATE_MODELS = ("one-to-one", "two-state", "heterogeneous-ligand")
TWO_STATE = dict(Ka1=1e6, Kd1=2e-2, Ka2=1e-2, Kd2=2e-3, Rmax=50.0)
TWO_SITES = dict(Ka1=1e6, Kd1=2e-2, Ka2=1e5, Kd2=1e-3, Rmax1=30.0, Rmax2=20.0)


@pytest.mark.parametrize("truth, params, models, expected, visible", [
    ("one-to-one", ONE_SITE, SEED_PAIR, "standard", False),
    ("masstransport", LIMITED, SEED_PAIR, "masstransport", True),
    ("one-to-one", ONE_SITE, RATE_MODELS, "one-to-one", False),
    ("two-state", TWO_STATE, RATE_MODELS, "two-state", True),
    ("heterogeneous-ligand", TWO_SITES, RATE_MODELS, "heterogeneous-ligand", True),
])
def test_compare_picks_the_model_that_made_the_data(truth, params, models, expected, visible):
    """A few seeds of the study in bench/model_choice.py: where the models
    differ visibly the true one is told apart; where they do not, the
    simpler one is the choice."""
    for seed in range(3):
        result = kinfit.compare(series(truth, params, seed=seed), list(models),
                                association_start=TA, dissociation_start=TD, fix=["Shift"])
        assert result.choice == expected, result.table()
        if visible:
            assert result.distinguishable and "strongly support " + expected in result.verdict
        assert {t.simpler for t in result.tests} == {models[0]}
    weights = [s.weight for s in result.scores]
    assert sum(weights) == pytest.approx(1.0) and result.scores[0].delta == 0.0
    assert {s.group for s in result.scores} == {result.scores[0].group}


def _scores(*rows):
    """Scores from (model, parameters, ΔAICc) rows, of one group unless a
    row names its own as a fourth item."""
    out = []
    for model, n_free, delta, *group in rows:
        out.append(comparison.Score(model=model, result=object(), group=(group or ["g"])[0],
                                    n_free=n_free, delta=delta, weight=math.exp(-delta / 2),
                                    status="ok"))
    return out


@pytest.mark.parametrize("rows, tests, choice, told, words", [
    # three within 2: the simplest, nested in both others
    ([("two-state", 10, 0.0), ("heterogeneous-ligand", 11, 1.3), ("one-to-one", 8, 1.9)],
     [("one-to-one", "two-state", 0.03), ("one-to-one", "heterogeneous-ligand", 0.04)],
     "one-to-one", False, "cannot tell"),
    # the larger model's extra parameters held on a bound: as few free, the
    # nesting decides
    ([("two-state", 8, 0.0), ("one-to-one", 8, 1e-10)], [], "one-to-one", False,
     "cannot tell"),
    # two of the same size within 2, neither nested: no choice
    ([("a", 9, 0.0), ("b", 9, 0.5)], [], None, False, "cannot tell"),
    # ahead by more than 2, but the F-test against the simpler model fails
    ([("two-state", 10, 0.0), ("heterogeneous-ligand", 11, 2.5), ("one-to-one", 8, 2.4)],
     [("one-to-one", "two-state", 0.02)], "one-to-one", False, "does not find"),
    # the simpler of a pair ahead
    ([("standard", 8, 0.0), ("masstransport", 9, 2.6)], [("standard", "masstransport", 0.9)],
     "standard", True, "no more than standard"),
    ([("masstransport", 9, 0.0), ("standard", 8, 4.0)], [("standard", "masstransport", 0.004)],
     "masstransport", True, "the data support masstransport"),
    ([("masstransport", 9, 0.0), ("standard", 8, 40.0)], [("standard", "masstransport", 1e-9)],
     "masstransport", True, "strongly support"),
    # alone in its family: the others are fitted but ranked apart
    ([("standard", 8, 0.0, "seed"), ("one-to-one", 8, 0.0, "rate")], [], "standard", False,
     "only model of its family (seed) among those compared; one-to-one is ranked apart"),
    ([("standard", 8, 0.0)], [], "standard", False, "nothing to compare it with"),
    # fitted, but no criterion to rank them by: not a failure of the fits
    ([("a", 9, math.nan), ("b", 9, math.nan)], [], None, False, "fitted but could not be ranked"),
])
def test_verdict_rules(rows, tests, choice, told, words):
    nested = [comparison.NestedTest(a, b, 1.0, p, 1, 100) for a, b, p in tests]
    got_choice, got_told, got_words = comparison._verdict(_scores(*rows), nested)
    assert (got_choice, got_told) == (choice, told) and words in got_words


def test_compare_gives_every_model_the_same_nuisance_terms_and_ranks_families_apart():
    result = kinfit.compare(series(), ["standard", "heterogeneous", "dissociation"],
                            association_start=TA, dissociation_start=TD,
                            options={"heterogeneous": {"fraction": 0.5}})
    standard = result.result("standard")
    assert not any(p.free for p in standard.parameters if p.name == "Shift")
    assert any("Shift held" in n for n in result.notes)
    groups = {s.model: s.group for s in result.scores}
    assert groups["standard"] == groups["heterogeneous"] != groups["dissociation"]
    assert result.score("dissociation").delta == 0.0        # alone in its group
    assert result.score("heterogeneous").starts_tried > 1
    table = result.table()
    for column in ("AICc", "BIC", "ΔAICc", "weight", "status", "residual SD"):
        assert column in table
    json.dumps(result.to_dict()["scores"], allow_nan=True)


@pytest.mark.parametrize("models, options, message", [
    (["standard"], {}, "at least two models"),
    (["standard", "nonesuch"], {}, "unknown model"),
    (["standard", "standard"], {}, "named twice"),
    (["standard", "masstransport"], {"heterogeneous": {}}, "not among the models"),
])
def test_compare_refuses_bad_model_lists(models, options, message):
    with pytest.raises(ValueError, match=message):
        kinfit.compare(series(), models, association_start=TA, dissociation_start=TD,
                       options=options)
    with pytest.raises(ValueError, match="only the terms"):
        kinfit.compare(series(), ["standard", "masstransport"], association_start=TA,
                       dissociation_start=TD, fix=["Kd"])


def test_misfit_warning_names_the_model_that_fits_better():
    result = kinfit.compare(series("masstransport", LIMITED, noise=0.1),
                            ["standard", "masstransport"], association_start=TA,
                            dissociation_start=TD, fix=["Shift"])
    warning = " ".join(result.diagnostics["standard"].warnings)
    assert "leaves structure in the residuals" in warning and "try masstransport" in warning
    # The fit's own warning gives the same advice, not the plain fit's.
    own = [w for w in result.result("standard").warnings if "leaves structure" in w]
    assert len(own) == 1 and own[0] in warning


# --------------------------------------------------------------------------
# intervals


def test_profile_agrees_with_the_linearisation_where_the_model_is_nearly_linear():
    result = fit(series(seed=4))
    found = kinfit.profile_intervals(result)
    assert list(found) == ["Ka", "Kd", "KD"]
    for p in found.values():
        assert not p.disagrees and p.open_side is None
        assert p.lower == pytest.approx(p.linear[0], rel=0.01)
        assert p.upper == pytest.approx(p.linear[1], rel=0.01)
        inside = p.values[(p.values > p.lower) & (p.values < p.upper)]
        assert inside.size >= 4 and np.all(p.sse[np.isin(p.values, inside)] <= p.threshold)
        assert p.fits >= 10


def test_an_ill_defined_ka_gets_a_one_sided_profile_interval():
    """Binding faster than the sampling: the curves jump to their plateau,
    so the data set only a lower bound on Ka, while the linearised interval
    is symmetric about the estimate."""
    curves = series(params=dict(Ka=5e7, Kd=1e-2, Rmax=50.0), concentrations=(1e-7,), seed=2)
    result = fit(curves, ka=5e7, kd=1e-2)
    found = kinfit.profile_intervals(result, ["Ka", "KD"])
    p = found["Ka"]
    assert p.open_side == "above" and p.upper is None and p.disagrees
    assert p.linear[0] < p.lower < p.estimate
    assert found["KD"].open_side == "below" and found["KD"].upper < found["KD"].linear[1]
    flags = kinfit.diagnose(result, found)
    assert flags.one_sided == {"Ka": "above", "KD": "below"}
    assert any("bound Ka from below only" in w for w in flags.warnings)


# A series whose low concentrations still rise at the end of the injection:
# only a model that follows the rate equations into the dissociation
# describes it (the seed's standard model misses Kd there).
RISING = dict(Ka=2e5, Kd=5e-3, Rmax=50.0)
RISING_SERIES = (12.5e-9, 25e-9, 50e-9, 100e-9, 200e-9)


def test_profile_coverage_of_kd_over_a_few_seeds():
    """The short version of the coverage study in bench/: the 95 % profile
    interval of the one-to-one model's Kd covers the true value in most of
    ten data sets."""
    covered = 0
    for seed in range(10):
        curves = series(params=RISING, concentrations=RISING_SERIES, seed=100 + seed, noise=0.5)
        result = kinfit.fit_one_to_one(curves, association_start=TA, dissociation_start=TD,
                                       rmax="global", fix=["Shift"], ka=1e5, kd=1e-2)
        p = profiles.profile(result, "Kd", points=12)
        covered += p.lower <= RISING["Kd"] <= p.upper
    assert covered >= 8


def test_bootstrap_does_not_depend_on_where_its_refits_run(monkeypatch):
    """The same replicates in this process, in a pool of two and on a Dask
    cluster of two worker processes."""
    distributed = pytest.importorskip("distributed")
    result = fit(series(seed=5))
    here = kinfit.bootstrap_intervals(result, 8, seed=11, workers=1)
    pooled = kinfit.bootstrap_intervals(result, 8, seed=11, workers=2)
    monkeypatch.setenv("PYTHONPATH", str(ROOT / "python"))
    with distributed.LocalCluster(host="127.0.0.1", n_workers=2, threads_per_worker=1,
                                  processes=True, dashboard_address=None) as cluster:
        remote = kinfit.bootstrap_intervals(result, 8, seed=11,
                                            scheduler=cluster.scheduler_address)
    assert here.failed == pooled.failed == remote.failed == 0
    for name in ("Ka", "Kd", "KD"):
        np.testing.assert_array_equal(here.values[name], pooled.values[name])
        np.testing.assert_array_equal(here.values[name], remote.values[name])
    assert pooled.workers == 2 and "2 local processes" in pooled.where
    assert remote.workers == 2 and "Dask cluster" in remote.where
    with pytest.raises(ValueError, match="at least 2"):
        kinfit.bootstrap_intervals(result, 1)
    with pytest.raises(RuntimeError, match="cannot reach the Dask scheduler"):
        kinfit.bootstrap_intervals(result, 4, scheduler="tcp://127.0.0.1:9",
                                   connect_timeout=1)


def test_bootstrap_spread_matches_the_standard_error_of_a_well_defined_fit():
    result = fit(series(seed=6))
    found = kinfit.bootstrap_intervals(result, 60, seed=1)
    for name in ("Ka", "Kd"):
        se = result.parameter(name).standard_error
        assert found.sd[name] == pytest.approx(se, rel=0.35)
        lo, hi = found.intervals[name]
        assert lo < result.value(name) < hi


# --------------------------------------------------------------------------
# the command


def _write_export(path, curves):
    header, columns = [], []
    for k, c in enumerate(curves):
        label = f"Cycle: {k + 1}  Analyte-A  {c.concentration * 1e9:g} nM"
        header += [f"{label}_X", f"{label}_Y"]
        columns += [c.time, c.response]
    lines = ["\t".join(header)] + ["\t".join(f"{col[i]:.4f}" for col in columns)
                                   for i in range(len(curves[0]))]
    path.write_text("\n".join(lines) + "\n")
    return path


def test_compare_command_end_to_end(tmp_path, capsys):
    data = _write_export(tmp_path / "run.txt", series("masstransport", LIMITED, seed=1))
    report, overlay = tmp_path / "c.json", tmp_path / "c.png"
    profile_plot, iso = tmp_path / "p.png", tmp_path / "iso.svg"
    code = main(["compare", str(data), "--models", "standard,masstransport", "--fix", "Shift",
                 "--association-start", str(TA), "--dissociation-start", str(TD),
                 "--no-baseline", "--profile", "--points", "8", "--bootstrap", "6",
                 "--jobs", "2", "--report", str(report), "--plot", str(overlay),
                 "--profile-plot", str(profile_plot), "--iso-plot", str(iso)])
    captured = capsys.readouterr()
    out = captured.out
    assert "strongly support masstransport" in out and "profile 95%" in out
    doc = json.loads(report.read_text())
    assert doc["comparison"]["choice"] == "masstransport"
    # The exit status is that of the chosen model's fit (as refined by its
    # profiles), as for `fit`: 3 with the reason when it is not usable.
    status = doc["intervals"]["fit"]["status"]
    assert code == (0 if status == "ok" else 3)
    assert ("kinfit:" in captured.err) == (code == 3)
    assert set(doc["intervals"]["profile"]) == {"Ka", "Kd", "Kt", "KD"}
    assert doc["intervals"]["bootstrap"]["replicates"] == 6
    assert len(doc["fits"]) == 2
    for path in (overlay, profile_plot, iso):
        assert path.stat().st_size > 1000


def test_intervals_that_cannot_be_computed_are_a_note_not_a_failure(tmp_path, capsys,
                                                                    monkeypatch):
    # Refits from a fit whose values left their ranges refuse to start.
    def refuse(*args, **kwargs):
        raise ValueError("rmax must be positive, not 0.0")

    monkeypatch.setattr(kinfit, "profile_intervals", refuse)
    monkeypatch.setattr(kinfit, "bootstrap_intervals", refuse)
    data = _write_export(tmp_path / "run.txt", series(seed=1))
    code = main(["compare", str(data), "--models", "standard,masstransport", "--fix", "Shift",
                 "--profile", "--bootstrap", "4"])
    out, err = capsys.readouterr()
    assert code in (0, 3) and "unexpected failure" not in err
    assert "no profile intervals: rmax must be positive" in out
    assert "no bootstrap intervals" in out


@pytest.mark.parametrize("extra, message", [
    (["--models", "standard,nonesuch"], "unknown model"),
    (["--models", "one-to-one,single-cycle"], "single-cycle: compare does not fit this model"),
    (["--models", ","], "names no model"),
    (["--models", "standard,masstransport", "--profile-plot", "p.png"], "needs --profile"),
    (["--models", "standard,heterogeneous"], "needs --fraction"),
    (["--models", "standard,masstransport", "--report", "c.txt"], "must end in .json"),
    (["--models", "standard,masstransport", "--start", "kt=1e8"], "start values of ka"),
    (["--models", "standard,masstransport", "--start", "ka=-1"], "start above 0"),
    (["--models", "standard,masstransport", "--injections", "20:80:5nM"], "--injections"),
    # the checks fit and batch make, before anything is read
    (["--models", "standard,masstransport", "--tolerance", "-1"],
     "--tolerance must be a positive number"),
    (["--models", "standard,masstransport", "--crop-start", "50", "--crop-end", "10"],
     "--crop-start (50) must come before --crop-end (10)"),
    (["--models", "standard,masstransport", "--blank", "1", "--no-blank"],
     "--blank and --no-blank contradict each other"),
    (["{data}", "--models", "standard,masstransport"], "the same file is given twice"),
])
def test_compare_command_refuses_bad_options_in_one_line(tmp_path, capsys, extra, message):
    data = _write_export(tmp_path / "run.txt", series(seed=1))
    extra = [e.format(data=tmp_path / "." / "run.txt") for e in extra]
    code = main(["compare", str(data)] + [e if not e.endswith((".png", ".txt")) else
                                          str(tmp_path / e) for e in extra])
    err = capsys.readouterr().err
    assert code == 2 and message in err and "Traceback" not in err
    assert len(err.strip().splitlines()) == 1


def test_batch_draws_every_fit_on_the_iso_affinity_plot(tmp_path, capsys):
    from cli_support import instrument_file

    folder = tmp_path / "runs"
    folder.mkdir()
    for name, concs in (("a.txt", (0, 10, 20, 40)), ("b.txt", (0, 20, 40, 80))):
        instrument_file(folder, name, concs=concs)
    iso = tmp_path / "iso.svg"
    code = main(["batch", str(folder), "--association-start", "20", "--dissociation-start",
                 "80", "--no-progress", "--jobs", "1", "--output", str(tmp_path / "out"),
                 "--iso-plot", str(iso)])
    assert code == 0, capsys.readouterr().err
    svg = iso.read_text()
    assert 'id="point:a.txt"' in svg and 'id="point:b.txt"' in svg


@pytest.mark.parametrize("model, params, rates", [
    ("one-to-one", dict(Ka=1e6, Kd=2e-2, Rmax=50.0),
     lambda p, c, x: [p["Ka"] * c * (p["Rmax"] - x[0]) - p["Kd"] * x[0]]),
    ("two-state", dict(Ka1=1e6, Kd1=2e-2, Ka2=1e-2, Kd2=2e-3, Rmax=50.0),
     lambda p, c, x: [p["Ka1"] * c * (p["Rmax"] - x[0] - x[1]) - p["Kd1"] * x[0]
                      - p["Ka2"] * x[0] + p["Kd2"] * x[1], p["Ka2"] * x[0] - p["Kd2"] * x[1]]),
    ("heterogeneous-ligand", dict(Ka1=1e6, Kd1=2e-2, Ka2=1e5, Kd2=1e-3, Rmax1=30.0,
                                  Rmax2=20.0),
     lambda p, c, x: [p["Ka1"] * c * (p["Rmax1"] - x[0]) - p["Kd1"] * x[0],
                      p["Ka2"] * c * (p["Rmax2"] - x[1]) - p["Kd2"] * x[1]]),
])
def test_synthetic_series_follow_the_rate_equations(model, params, rates):
    """The closed forms the studies simulate with, against a numerical
    solution of the same rate equations."""
    from scipy.integrate import solve_ivp

    c = 50e-9
    curve = series(model, params, concentrations=(c,), noise=0.0)[0]
    state = [0.0] * (1 if model == "one-to-one" else 2)
    expected = np.zeros_like(T)
    for start, end, conc in ((TA, TD, c), (TD, T[-1], 0.0)):
        inside = (T > start) & (T <= end)
        solved = solve_ivp(lambda _, x: rates(params, conc, x), (start, end), state,
                           t_eval=np.unique(np.append(T[inside], end)), method="LSODA",
                           rtol=1e-11, atol=1e-12)
        expected[inside] = solved.y.sum(axis=0)[:np.count_nonzero(inside)]
        state = list(solved.y[:, -1])
    np.testing.assert_allclose(curve.response, expected, rtol=1e-7, atol=1e-9)


def test_identifiability_flags_parameters_the_data_fix_only_together():
    """Correlations from the covariance of the globals (per-curve terms left
    out); |r| above 0.99 flagged with both names."""
    from cli_support import hand_made_result

    result = hand_made_result(n_curves=1)
    sd = np.array([1200.0, 2e-4, 0.3, 0.03])
    r = np.array([[1.0, 0.995, -0.2, 0.0], [0.995, 1.0, 0.1, 0.0],
                  [-0.2, 0.1, 1.0, 0.5], [0.0, 0.0, 0.5, 1.0]])
    result.covariance = r * np.outer(sd, sd)
    result.covariance_parameters = [("Ka", None), ("Kd", None), ("Rmax", None), ("Bulk", 0)]
    found = kinfit.diagnose(result)
    assert found.correlation_parameters == ["Ka", "Kd", "Rmax"]
    np.testing.assert_allclose(found.correlation, r[:3, :3])
    assert [(a, b) for a, b, _ in found.correlated_pairs] == [("Ka", "Kd")]
    assert any("Ka and Kd are not determined separately" in w for w in found.warnings)


def test_reports_name_the_tighter_site_first_from_starts_in_either_order(tmp_path, capsys):
    """Site 2 of TWO_SITES binds more tightly (KD 10 nM against 20 nM):
    from starts in either order the fit's report names it site 1, with the
    same figures, and the comparison's report of the model agrees."""
    data = _write_export(tmp_path / "run.txt", series("heterogeneous-ligand", TWO_SITES, seed=1))
    common = [str(data), "--fix", "Shift", "--association-start", str(TA),
              "--dissociation-start", str(TD), "--no-baseline"]
    records = []
    for k, starts in enumerate((["Ka1=1e6", "Kd1=2e-2", "Ka2=1e5", "Kd2=1e-3"],
                                ["Ka1=1e5", "Kd1=1e-3", "Ka2=1e6", "Kd2=2e-2"])):
        report = tmp_path / f"fit{k}.json"
        main(["fit", *common, "--model", "heterogeneous-ligand", "--start", *starts,
              "--report", str(report)])
        records.append(json.loads(report.read_text())["fits"][0])
    compared = tmp_path / "compare.json"
    main(["compare", *common, "--models", "one-to-one,heterogeneous-ligand",
          "--report", str(compared)])
    capsys.readouterr()
    records += [f for f in json.loads(compared.read_text())["fits"]
                if f["model"] == "heterogeneous-ligand"]
    assert len(records) == 3
    assert [r["settings"]["sites_exchanged"] for r in records[:2]] == [True, False]
    first = records[0]
    assert first["derived"]["KD1"]["value"] < first["derived"]["KD2"]["value"]
    for other in records[1:]:
        assert [(p["name"], p["curve"]) for p in other["parameters"]] == \
            [(p["name"], p["curve"]) for p in first["parameters"]]
        assert other["covariance"]["parameters"] == first["covariance"]["parameters"]
        assert other["correlation"]["parameters"] == first["correlation"]["parameters"]
        for a, b in zip(first["parameters"], other["parameters"]):
            if a["name"] in ("Ka1", "Kd1", "Ka2", "Kd2", "Rmax1", "Rmax2"):
                assert b["value"] == pytest.approx(a["value"], rel=1e-4), a["name"]
