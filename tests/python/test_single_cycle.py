"""Single-cycle curves: the chained model against a numerical solution of
its rate equation, recovery of known values from noisy curves, schedules
and their errors, detection, the command line and the plot."""

import json
import math
import re

import numpy as np
import pytest

import kinfit
from kinfit import cli, datasets
from kinfit.readers.errors import InputError
from kinfit.schedule import (Injection, check_schedule, detect_injections, parse_injections,
                             read_schedule)
from kinfit.single_cycle import fit_single_cycle

solve_ivp = pytest.importorskip("scipy.integrate").solve_ivp

CONCENTRATIONS = (1.25e-9, 2.5e-9, 5e-9, 10e-9, 20e-9)
SCHEDULE = [Injection(100 + 300 * k, 250 + 300 * k, c) for k, c in enumerate(CONCENTRATIONS)]
BULKS = (0.5, 1.0, 2.0, 4.0, 8.0)
TIMES = np.arange(0.0, 2800.0, 1.0)


def rate_equation(times, schedule, ka, kd, rmax):
    """dR/dt = Ka·C(t)·(Rmax − R) − Kd·R solved phase by phase with SciPy
    (rtol 1e-10), the state handed from each phase to the next."""
    edges = [times[0]] + [t for i in schedule for t in (i.start, i.end)] + [times[-1]]
    concentration = [0.0] + [c for i in schedule for c in (i.concentration, 0.0)]
    out = np.zeros_like(times)
    state = 0.0
    for (a, b), c in zip(zip(edges[:-1], edges[1:]), concentration):
        if not b > a:
            continue
        inside = (times > a) & (times <= b)
        wanted = times[inside]
        if not wanted.size or wanted[-1] < b:
            wanted = np.append(wanted, b)
        sol = solve_ivp(lambda t, r: ka * c * (rmax - r) - kd * r, (a, b), [state],
                        t_eval=wanted, rtol=1e-10, atol=1e-12, method="DOP853")
        out[inside] = sol.y[0][:np.count_nonzero(inside)]
        state = sol.y[0][-1]
    return out


def with_bulks(times, response, schedule, bulks):
    out = response.copy()
    for injection, bulk in zip(schedule, bulks):
        out[(times > injection.start) & (times <= injection.end)] += bulk
    return out


def model_curve(curve, schedule, ka, kd, rmax):
    """The library's response at given values, bulks at 0."""
    return kinfit.single_cycle.model_response(curve, schedule, ka=ka, kd=kd, rmax=rmax)


@pytest.mark.parametrize("ka, kd, rmax, times", [
    (2e5, 2e-3, 80.0, TIMES),                        # slow: never near a plateau
    (3e6, 5e-2, 40.0, TIMES),                        # fast: each phase reaches its plateau
    (1e4, 1e-4, 300.0, TIMES),                       # hardly any dissociation
    (5e5, 1e-2, 120.0, np.arange(0.0, 2800.0, 7.3)),  # times off the phase edges
])
def test_response_follows_the_rate_equation(ka, kd, rmax, times):
    curve = kinfit.Curve(times, np.zeros_like(times))
    library = model_curve(curve, SCHEDULE, ka, kd, rmax)
    reference = rate_equation(times.astype(np.float32).astype(float), SCHEDULE, ka, kd, rmax)
    scale = float(np.max(np.abs(reference)))
    assert np.max(np.abs(library - reference)) <= 1e-6 * scale
    assert np.all(library[times <= SCHEDULE[0].start] == 0.0)


def noisy_series(rng, gains=(1.0,), noise=0.3):
    truth = rate_equation(TIMES, SCHEDULE, 2e5, 2e-3, 80.0)
    return [kinfit.Curve(TIMES, with_bulks(TIMES, gain * truth, SCHEDULE, BULKS)
                         + rng.normal(0.0, noise, TIMES.size), name=f"surface {i + 1}")
            for i, gain in enumerate(gains)]


@pytest.mark.parametrize("rmax, bulk", [("global", "per-injection"), ("local", "shared")])
def test_recovers_known_values_within_three_standard_errors(rmax, bulk):
    rng = np.random.default_rng(17)
    curves = noisy_series(rng, gains=(1.0, 1.0) if rmax == "global" else (1.0, 0.8))
    if bulk == "shared":
        # One step for all injections: make the data so.
        truth = rate_equation(TIMES, SCHEDULE, 2e5, 2e-3, 80.0)
        curves = [kinfit.Curve(TIMES, with_bulks(TIMES, g * truth, SCHEDULE, [1.5] * 5)
                               + rng.normal(0.0, 0.3, TIMES.size)) for g in (1.0, 0.8)]
    result = fit_single_cycle(curves, SCHEDULE, rmax=rmax, bulk=bulk)
    # The increment norm is in the rate constants' own units, so a fit at
    # its optimum may end on the damping limit rather than the tolerance.
    assert result.outcome.termination in ("converged", "damping limit")
    assert result.outcome.accepted_steps > 0
    for name, true in (("Ka", 2e5), ("Kd", 2e-3)):
        p = result.parameter(name)
        assert abs(p.value - true) <= 3 * p.standard_error, (name, p.value, p.standard_error)
    rmaxes = [result.parameter("Rmax")] if rmax == "global" else \
        [result.parameter("Rmax", 0), result.parameter("Rmax", 1)]
    for p, true in zip(rmaxes, (80.0, 64.0)):
        assert abs(p.value - true) <= 3 * p.standard_error
    if bulk == "per-injection":
        for k, true in enumerate(BULKS, start=1):
            p = result.parameter(f"Bulk{k}", 1)
            assert abs(p.value - true) <= 3 * p.standard_error
    kd_over_ka, error = result.derived["KD"]
    assert abs(kd_over_ka - 1e-8) <= 3 * error
    assert result.statistics["residual_sd"] == pytest.approx(0.3, rel=0.05)


def test_bulks_near_zero_leave_the_fit_usable():
    # Referenced data has next to no bulk steps: per-injection bulks within
    # two standard errors of 0 say nothing about the rate constants.
    rng = np.random.default_rng(3)
    truth = rate_equation(TIMES, SCHEDULE, 2e5, 2e-3, 80.0)
    result = fit_single_cycle([kinfit.Curve(TIMES, truth + rng.normal(0.0, 0.3, TIMES.size))],
                              SCHEDULE)
    assert min(abs(result.parameter(f"Bulk{k}", 0).t_value) for k in range(1, 6)) < 2
    assert result.status == "ok", result.message


def test_curves_with_their_own_schedules_fit_together():
    rng = np.random.default_rng(5)
    later = [Injection(i.start + 40, i.end + 40, i.concentration) for i in SCHEDULE]
    curves = []
    for schedule in (SCHEDULE, later):
        truth = rate_equation(TIMES, schedule, 2e5, 2e-3, 80.0)
        curves.append(kinfit.Curve(TIMES, with_bulks(TIMES, truth, schedule, BULKS)
                                   + rng.normal(0.0, 0.3, TIMES.size)))
    shifted = fit_single_cycle(curves, [SCHEDULE, later])
    assert shifted.value("Ka") == pytest.approx(2e5, rel=0.03)
    # The same curves fitted as if both had the first schedule fit worse.
    wrong = fit_single_cycle(curves, SCHEDULE)
    assert wrong.statistics["chi2"] > 2 * shifted.statistics["chi2"]
    assert shifted.settings["injections"][1][0]["start"] == 140


@pytest.mark.parametrize("schedule, message", [
    ([Injection(400, 550, 1e-9), Injection(100, 250, 2e-9)], "injection 2 .*not in time order"),
    ([Injection(100, 300, 1e-9), Injection(250, 400, 2e-9)], "injection 2 .*overlaps injection 1"),
    ([Injection(100, 250, 1e-9), Injection(2700, 2900, 2e-9)], "injection 2 .*outside the data"),
    ([Injection(250, 100, 1e-9)], "injection 1 .*end after it starts"),
    ([Injection(100, 250, -1e-9)], "injection 1 .*negative"),
    ([], "no injections given"),
])
def test_unusable_schedules_are_refused_naming_the_injection(schedule, message):
    curve = kinfit.Curve(TIMES, np.zeros_like(TIMES))
    if schedule:
        with pytest.raises(ValueError, match=message):
            check_schedule(schedule, curve, "curve 1")
    with pytest.raises(ValueError, match=message):
        fit_single_cycle([curve], schedule)


@pytest.mark.parametrize("text, concentrations, message", [
    ("60:180:1.23,240:360:3.7nM", None, "injection 1 .*has no unit"),
    ("60:180:1.23nM,240:360", None, "injection 2 .*no concentration"),
    ("60:180,240:360,420:540", [1e-9, 2e-9], "3 injections but --conc 2 .*injection 3"),
    ("60:180", [1e-9, 2e-9], "1 injections but --conc 2 .*concentration 2 has no injection"),
    ("60-180-1nM", None, "injection 1 .*start:end:concentration"),
    ("a:180:1nM", None, "injection 1 .*not a time"),
])
def test_bad_injection_lists_name_the_injection(text, concentrations, message):
    with pytest.raises(InputError, match=message):
        parse_injections(text, concentrations=concentrations)


def test_injection_list_and_schedule_file(tmp_path):
    assert parse_injections("60:180:1.23nM, 240:360:3.7 µM") == [
        Injection(60, 180, 1.23e-9), Injection(240, 360, 3.7e-6)]
    path = tmp_path / "schedule.csv"
    path.write_text("curve;start;end;concentration;unit\nB;240;360;3.7;nM\nB;60;180;1.23;nM\n"
                    "*;10;20;5;pM\n")
    table = read_schedule(path)
    assert [(i.start, i.end) for i in table["B"]] == [(60, 180), (240, 360)]
    assert [i.concentration for i in table["B"]] == pytest.approx([1.23e-9, 3.7e-9])
    assert table["*"][0].concentration == pytest.approx(5e-12)
    path.write_text("curve,start,end,concentration,unit\n1,60,180,1.23,\n")
    with pytest.raises(InputError, match="line 2.*no unit"):
        read_schedule(path)


def test_detection_finds_five_injections():
    rng = np.random.default_rng(2)
    curve = noisy_series(rng)[0]
    found = detect_injections(curve, 5)
    # Within a few samples of each kink; the weakest (first) injection's
    # end blurs most under the noise.
    for (start, end), injection in zip(found, SCHEDULE):
        assert abs(start - injection.start) <= 10
        assert abs(end - injection.end) <= 20
    with pytest.raises(InputError, match="too short or too flat"):
        detect_injections(kinfit.Curve(TIMES, np.zeros_like(TIMES)), 5)


@pytest.fixture(scope="module")
def series_file(tmp_path_factory):
    rng = np.random.default_rng(9)
    a, b = noisy_series(rng, gains=(1.0, 1.0))
    path = tmp_path_factory.mktemp("single_cycle") / "series.csv"
    rows = ["time,A,B"] + [f"{t:g},{y1:.5f},{y2:.5f}" for t, y1, y2 in
                           zip(TIMES, a.response + 3.0, b.response - 2.0)]
    path.write_text("\n".join(rows) + "\n")
    return path


INJECTIONS = ",".join(f"{i.start:g}:{i.end:g}:{i.concentration * 1e9:g}nM" for i in SCHEDULE)


def test_cli_fits_given_and_detected_schedules(series_file, tmp_path, capsys):
    report = tmp_path / "fit.json"
    plot = tmp_path / "fit.png"
    assert cli.main(["fit", str(series_file), "--model", "single-cycle", "--injections",
                     INJECTIONS, "--report", str(report), "--plot", str(plot)]) == 0
    printed = capsys.readouterr().out
    assert "injections (given):" in printed and "all curves: 100:250:1.25nM," in printed
    record = json.loads(report.read_text())
    fit = record["fits"][0] if "fits" in record else record
    parameters = {p["name"]: p for p in fit["parameters"] if p["curve"] is None}
    assert parameters["Ka"]["value"] == pytest.approx(2e5, rel=0.03)
    assert len(fit["settings"]["injections"]) == 2
    assert plot.stat().st_size > 0

    assert cli.main(["fit", str(series_file), "--model", "single-cycle", "--conc",
                     "1.25,2.5,5,10,20", "--unit", "nM", "--report", str(report)]) == 0
    assert "injections (detected):" in capsys.readouterr().out
    fit = json.loads(report.read_text())
    fit = fit["fits"][0] if "fits" in fit else fit
    assert fit["settings"]["schedule_source"] == "detected"
    assert {p["name"]: p for p in fit["parameters"]}["Kd"]["value"] == pytest.approx(2e-3,
                                                                                    rel=0.05)


@pytest.mark.parametrize("extra, message", [
    (["--injections", "100:250:1.25,400:550:2.5nM"], "injection 1 .*no unit"),
    (["--injections", "100:300:1nM,250:400:2nM"], "injection 2 .*overlaps"),
    (["--injections", "100:250:1nM,2700:3000:2nM"], "injection 2 .*outside the data"),
    (["--injections", "100:250,400:550", "--conc", "1", "--unit", "nM"], "injection 2 has no"),
    ([], "needs its injections"),
])
def test_cli_refuses_bad_schedules_with_exit_2(series_file, capsys, extra, message):
    assert cli.main(["fit", str(series_file), "--model", "single-cycle"] + extra) == 2
    err = capsys.readouterr().err.strip()
    assert err.startswith("kinfit: ") and "\n" not in err
    assert re.search(message, err), err


def test_plot_shades_and_labels_each_injection():
    rng = np.random.default_rng(4)
    result = fit_single_cycle(noisy_series(rng), SCHEDULE)
    figure = result.plot()
    axes = figure.axes[0]
    spans = [p for p in axes.patches if (p.get_gid() or "").startswith("injection:")]
    labels = [t.get_text() for t in axes.texts if (t.get_gid() or "").startswith("injection-")]
    assert len(spans) == 5
    assert labels == ["1.25 nM", "2.5 nM", "5 nM", "10 nM", "20 nM"]
    assert math.isfinite(result.statistics["chi2"])


def test_equals_the_standard_model_when_every_injection_returns_to_baseline():
    """Three cycles that reach their plateau and dissociate back to the
    baseline, fitted as three curves by the standard model and as one
    single-cycle curve of the same cycles one after the other: the same
    rate constants and capacity, to the fits' precision."""
    ka, kd, rmax, bulk = 1e6, 1e-2, 50.0, 1.0
    concentrations = (10e-9, 30e-9, 100e-9)
    t = np.arange(0.0, 2100.0, 2.0)   # injection 0 < t <= 600, then 1,500 s of decay
    cycles, schedule = [], []
    for k, c in enumerate(concentrations):
        response = rate_equation(t, [Injection(0.0, 600.0, c)], ka, kd, rmax)
        response[(t > 0.0) & (t <= 600.0)] += bulk
        cycles.append(kinfit.Curve(t, response, concentration=c))
        schedule.append(Injection(2100.0 * k, 2100.0 * k + 600.0, c))
    standard = kinfit.fit_standard(cycles, association_start=0.0, dissociation_start=600.0,
                                   rmax="global", fix=["Shift"], ka=3e5, kd=3e-2)
    joined = kinfit.Curve(np.concatenate([t + 2100.0 * k for k in range(3)]),
                          np.concatenate([c.response for c in cycles]))
    single = fit_single_cycle([joined], schedule, ka=3e5, kd=3e-2)
    # The standard model starts each dissociation from a level it estimates
    # from the data, which costs it a few parts in a thousand even here; the
    # chained model, which carries its own level, lands on the values the
    # curves were made with.
    for name, true in (("Ka", ka), ("Kd", kd), ("Rmax", rmax)):
        assert single.value(name) == pytest.approx(standard.value(name), rel=5e-3), name
        assert single.value(name) == pytest.approx(true, rel=1e-5), name


def test_equals_the_one_to_one_model_when_every_injection_returns_to_baseline():
    """The same noisy cycles (100 s of baseline, 600 s injection, 1,500 s
    back to baseline) fitted by the multi-cycle one-to-one model as three
    curves and as one single-cycle curve of the cycles one after the other:
    the two fits minimise the same sum of squares, so they agree to the
    fits' precision, far inside their standard errors."""
    ka, kd, rmax = 1e6, 1e-2, 50.0
    rng = np.random.default_rng(11)
    t = np.arange(-100.0, 2000.0, 2.0)
    cycles, schedule = [], []
    for k, (c, bulk) in enumerate(zip((10e-9, 30e-9, 100e-9), (0.5, 1.0, 2.0))):
        response = rate_equation(t, [Injection(0.0, 600.0, c)], ka, kd, rmax)
        response[(t > 0.0) & (t <= 600.0)] += bulk
        cycles.append(kinfit.Curve(t, response + rng.normal(0.0, 0.3, t.size), concentration=c))
        schedule.append(Injection(2100.0 * k, 2100.0 * k + 600.0, c))
    multi = kinfit.fit_one_to_one(cycles, association_start=0.0, dissociation_start=600.0,
                                  rmax="global", fix=["Shift"], ka=3e5, kd=3e-2,
                                  tolerance=1e-10)
    joined = kinfit.Curve(np.concatenate([t + 2100.0 * k for k in range(3)]),
                          np.concatenate([c.response for c in cycles]))
    single = fit_single_cycle([joined], schedule, ka=3e5, kd=3e-2, tolerance=1e-10)
    for name in ("Ka", "Kd", "Rmax"):
        p = single.parameter(name)
        assert p.value == pytest.approx(multi.value(name), rel=1e-6), name
        # The errors differ by the residual variance alone: the multi-cycle
        # model leaves the baselines before each injection out of its window.
        assert p.standard_error == pytest.approx(multi.parameter(name).standard_error,
                                                 rel=1e-2), name
    for k in range(3):
        assert single.value(f"Bulk{k + 1}", 0) == pytest.approx(multi.value("Bulk", k), abs=1e-5)


def two_state_equation(times, schedule, ka1, kd1, ka2, kd2, rmax):
    """A + L ⇌ AL ⇌ AL* phase by phase with SciPy (rtol 1e-10): the
    response AL + AL*."""
    edges = [times[0]] + [t for i in schedule for t in (i.start, i.end)] + [times[-1]]
    concentration = [0.0] + [c for i in schedule for c in (i.concentration, 0.0)]
    out = np.zeros_like(times)
    state = [0.0, 0.0]
    for (a, b), c in zip(zip(edges[:-1], edges[1:]), concentration):
        if not b > a:
            continue
        def rhs(t, x, c=c):
            free = rmax - x[0] - x[1]
            return [ka1 * c * free - kd1 * x[0] - ka2 * x[0] + kd2 * x[1], ka2 * x[0] - kd2 * x[1]]
        inside = (times > a) & (times <= b)
        wanted = times[inside]
        if not wanted.size or wanted[-1] < b:
            wanted = np.append(wanted, b)
        sol = solve_ivp(rhs, (a, b), state, t_eval=wanted, rtol=1e-10, atol=1e-12,
                        method="DOP853")
        out[inside] = (sol.y[0] + sol.y[1])[:np.count_nonzero(inside)]
        state = [sol.y[0][-1], sol.y[1][-1]]
    return out


TWO_STATE = {"ka": 3e5, "kd": 2e-2, "ka2": 8e-3, "kd2": 2e-3}


@pytest.mark.parametrize("values", [TWO_STATE, {"ka": 1e6, "kd": 5e-2, "ka2": 5e-2,
                                                "kd2": 1e-2}])
def test_two_state_follows_its_rate_equations(values):
    curve = kinfit.Curve(TIMES, np.zeros_like(TIMES))
    library = kinfit.single_cycle.model_response(curve, SCHEDULE, rmax=80.0,
                                                 mechanism="two-state", **values)
    reference = two_state_equation(TIMES, SCHEDULE, values["ka"], values["kd"], values["ka2"],
                                   values["kd2"], 80.0)
    assert np.max(np.abs(library - reference)) <= 1e-6 * float(np.max(np.abs(reference)))


def test_two_state_with_the_change_switched_off_is_one_to_one():
    curve = kinfit.Curve(TIMES, np.zeros_like(TIMES))
    one = kinfit.single_cycle.model_response(curve, SCHEDULE, ka=2e5, kd=2e-3, rmax=80.0)
    two = kinfit.single_cycle.model_response(curve, SCHEDULE, ka=2e5, kd=2e-3, rmax=80.0,
                                             mechanism="two-state", ka2=0.0, kd2=1e-3)
    assert np.max(np.abs(one - two)) <= 1e-12 * float(np.max(one))


def test_two_state_recovers_known_values_within_three_standard_errors():
    rng = np.random.default_rng(23)
    truth = two_state_equation(TIMES, SCHEDULE, 3e5, 2e-2, 8e-3, 2e-3, 80.0)
    curves = [kinfit.Curve(TIMES, with_bulks(TIMES, truth, SCHEDULE, BULKS)
                           + rng.normal(0.0, 0.3, TIMES.size)) for _ in range(2)]
    result = fit_single_cycle(curves, SCHEDULE, mechanism="two-state", ka=1e5, kd=1e-2,
                              ka2=3e-3, kd2=3e-3, max_iterations=500)
    assert result.model == "single-cycle-two-state"
    for name, true in (("Ka1", 3e5), ("Kd1", 2e-2), ("Ka2", 8e-3), ("Kd2", 2e-3),
                       ("Rmax", 80.0)):
        p = result.parameter(name)
        assert abs(p.value - true) <= 3 * p.standard_error, (name, p.value, p.standard_error)
    kd_overall, error = result.derived["KD"]
    assert abs(kd_overall - 2e-2 / 3e5 * 2e-3 / 1e-2) <= 3 * error


def test_cli_fits_the_two_state_mechanism(series_file, capsys):
    # One-to-one data: the change of the complex is not there to find, so
    # the fit may end flagged (exit 3), but it runs and names its parameters.
    code = cli.main(["fit", str(series_file), "--model", "single-cycle-two-state",
                     "--injections", INJECTIONS, "--start", "ka1=2e5", "kd2=1e-3"])
    assert code in (0, 3)
    printed = capsys.readouterr().out
    assert "single-cycle-two-state model" in printed
    assert all(name in printed for name in ("Ka1", "Kd1", "Ka2", "Kd2", "KD1"))
    # Ka2 of this model is a rate of the complex (1/s), not an association
    # rate constant as in the heterogeneous-analyte model.
    assert re.search(r"^Ka2 +1/s ", printed, re.M)
    assert cli.main(["fit", str(series_file), "--model", "single-cycle-two-state",
                     "--injections", INJECTIONS, "--start", "ka=2e5"]) == 2
    assert "takes start values for ka1, kd1, ka2, kd2, rmax" in capsys.readouterr().err


def test_an_injection_the_concentrations_leave_out_makes_no_ok_fit(tmp_path, capsys):
    # The bundled data hold five injections; four concentrations find the
    # four strongest, and the first injection's rise would count as baseline.
    data = datasets.DATA_DIR / "single_cycle.tsv"
    base = ["fit", str(data), "--model", "single-cycle", "--rmax", "local", "--unit", "nM"]
    assert cli.main(base + ["--conc", "1.25,2.5,5,10"]) == 3
    (line,) = [x for x in capsys.readouterr().err.splitlines() if x.startswith("kinfit:")]
    assert "uncertain marks" in line and "rises by" in line and "missing from --conc" in line
    assert cli.main(base + ["--conc", "1.25,2.5,5,10,20"]) == 0
