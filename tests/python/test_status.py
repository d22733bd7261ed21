"""Whether a fit worked: the status of every fit, the exit status of the
command line, and the refit of a Shift that the range rules keep at 0."""

import csv
import json
import math

import numpy as np
import pytest

import kinfit
from cli_support import one_site
from kinfit import _checks as checks, _curve_checks, assessment, cli, prepare, simulate

INJECTION, END = 50.0, 200.0
CONCENTRATIONS = (0, 10, 20, 40, 80)  # nM; the first is the blank
# The cases are those of the standard model, one --model away from the default.
MARKS = ["--model", "standard", "--association-start", str(INJECTION), "--dissociation-start",
         str(END)]


def series(seed=1, noise=0.2):
    """A clean one-site concentration series (Ka 1e5, Kd 1e-2, Rmax 50) with
    offsets per curve, no shift, and a little noise."""
    t = np.arange(0.0, 300.5, 1.0)
    rng = np.random.default_rng(seed)
    return t, [3.0 + k + one_site(t - INJECTION, c * 1e-9, 1e5, 1e-2, 50.0, END - INJECTION)
               + rng.normal(0, noise, t.size) for k, c in enumerate(CONCENTRATIONS)]


def write(path, t, responses, concentrations=CONCENTRATIONS):
    """The instrument text export: _X/_Y column pairs, concentration in the
    header."""
    header, columns = [], []
    for k, (c, y) in enumerate(zip(concentrations, responses)):
        label = f"Cycle: {k + 1}  Analyte-A  {c:g} nM"
        header += [f"{label}_X", f"{label}_Y"]
        columns += [t, y]
    lines = ["\t".join(header)] + ["\t".join(f"{col[i]:.6g}" for col in columns)
                                   for i in range(t.size)]
    path.write_text("\r\n".join(lines) + "\r\n")
    return path


def clean(path):
    return write(path, *series())


def zeros(path):
    t, ys = series()
    return write(path, t, [np.zeros_like(y) for y in ys])


def noise(path):
    t, ys = series()
    rng = np.random.default_rng(7)
    return write(path, t, [rng.normal(0, 1.0, t.size) for _ in ys])


def identical(path):
    """The same binding curve at every concentration above a flat blank (a
    blank like the others would subtract the signal away and leave noise)."""
    t, _ = series()
    rng = np.random.default_rng(3)
    same = 3.0 + one_site(t - INJECTION, 40e-9, 1e5, 1e-2, 50.0, END - INJECTION)
    return write(path, t, [(same if c else 3.0) + rng.normal(0, 0.2, t.size)
                           for c in CONCENTRATIONS])


def spike(value):
    def make(path):
        t, ys = series()
        ys[3][120] = value
        return write(path, t, ys)
    return make


# (name, data, extra options, exit status, status of the standard model, a
# finding every model must raise). The default model may name another
# status first (a damping limit before the flat curves, say), never "ok".
CASES = [
    ("clean series, Shift free", clean, [], 0, "ok", None),
    ("3 iterations from far away", clean,
     ["--start", "ka=1e3", "kd=0.1", "--max-iterations", "3"], 3, "not converged",
     "not converged"),
    ("all-zero responses", zeros, [], 3, "no binding signal", "no binding signal"),
    ("pure noise", noise, [], 3, None, "no binding signal"),
    ("identical curves", identical, [], 3, "degenerate data", "degenerate data"),
    ("one cell of 1e38", spike(1e38), [], 3, "outlier", "outlier"),
    ("one cell of 1e300", spike(1e300), [], 3, "failed", "failed"),
]


@pytest.mark.parametrize("model", ["standard", cli.DEFAULT_MODEL])
@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_each_case_says_how_the_fit_went(case, model, tmp_path, capsys):
    name, make, extra, code, status, finding = case
    data = make(tmp_path / "run.txt")
    report = tmp_path / "fit.json"
    extra = [*extra, "--model", model]
    assert cli.main(["fit", str(data), *MARKS, *extra, "--report", str(report)]) == code
    err = capsys.readouterr().err
    (fit,) = json.loads(report.read_text())["fits"]
    if status is not None and (model == "standard" or code == 0):
        assert fit["status"] == status
    assert fit["termination"] in ("converged", "damping limit", "iteration limit")
    assert fit["iterations"] >= 1
    if code == 0:
        assert err == ""
    else:
        # One line, naming the file and the status; the results are still written.
        (line,) = [x for x in err.splitlines() if x.startswith("kinfit:")]
        assert str(data) in line and fit["status"] in line
        result, _ = cli.analyse([str(data)], cli.options_from(
            cli.build_parser().parse_args(["fit", str(data), *MARKS, *extra])))
        assert finding in [f[0] for f in result.assessment.findings]
        assert not result.ok


def test_an_outlier_is_named_by_its_number_and_time_in_the_file(tmp_path, capsys):
    # The spike is in the file's fourth curve at t = 120 s; the fit counts
    # times from the injection at 50 s and fits without the blank.
    data = spike(1e38)(tmp_path / "run.txt")
    assert cli.main(["fit", str(data), *MARKS]) == 3
    err = capsys.readouterr().err
    assert "outlier: one point carries" in err
    assert "curve 4 ('Cycle: 4 Analyte-A 40 nM') at t = 120 (response 1e+38)" in err


def test_batch_counts_and_exits_with_the_worst(tmp_path, capsys):
    folder = tmp_path / "runs"
    folder.mkdir()
    clean(folder / "a-clean.txt")
    zeros(folder / "b-zeros.txt")
    identical(folder / "c-identical.txt")
    spike(1e38)(folder / "d-spike.txt")
    out = tmp_path / "out"
    code = cli.main(["batch", str(folder), *MARKS, "--output", str(out), "--no-progress",
                     "--jobs", "2"])
    captured = capsys.readouterr()
    assert code == 3
    assert "1 ok, 3 flagged, 0 failed" in captured.out
    rows = list(csv.DictReader(open(out / "summary.csv", newline="")))
    assert rows[0]["status"] == "ok" and rows[0]["message"] == ""
    assert [r["status"] != "ok" and r["message"] != "" for r in rows[1:]] == [True] * 3
    # A broken file is worse than a flagged fit.
    (folder / "e-broken.txt").write_text("Cycle 1 5 nM_X\tCycle 1 5 nM_Y\n0\t1\n1\toops\n")
    assert cli.main(["batch", str(folder), *MARKS, "--output", str(out), "--no-progress",
                     "--jobs", "2"]) == 2
    assert "1 ok, 3 flagged, 1 failed" in capsys.readouterr().out


def test_worst_exit_orders_internal_input_unusable_ok():
    assert cli.worst_exit([0, 3, 0]) == 3
    assert cli.worst_exit([3, 2, 0]) == 2
    assert cli.worst_exit([2, 1, 3]) == 1
    assert cli.worst_exit([]) == 0


def test_a_shift_held_at_zero_by_the_range_rules_is_fixed_and_the_fit_converges():
    """The bundled series was made with no shift: the fitted shifts run into
    the upper limit 0, are put back after every step and stall the first
    fit at the iteration limit."""
    opts = cli.Options(model="standard", association_start=cli.DEMO_PHASES[0],
                       dissociation_start=cli.DEMO_PHASES[1])
    result, _ = cli.analyse([str(cli.DEMO_FILE)], opts)
    first, last = result.settings["iterations_per_fit"][0], result.outcome.iterations
    assert first == 200 and last < 50
    assert result.settings["refits"] >= 1
    assert result.termination == "converged" and result.converged and result.ok
    assert result.termination_text.startswith(f"converged after {last} iteration")
    held = result.settings["fixed_at_limit"]
    # Shift[n] is the curve numbered n in the file, the blank counted
    index = {checks.number(k, c): k for k, c in enumerate(result.curves)}
    assert held and all(not result.parameter("Shift", index[int(n[6:-1])]).free for n in held)
    assert any("fixed there and fitted again" in w for w in result.warnings)
    assert result.value("Ka") == pytest.approx(2e5, rel=0.02)
    assert result.value("Kd") == pytest.approx(2e-3, rel=0.02)


def test_statistics_against_scipy():
    stats = pytest.importorskip("scipy.stats")
    for f, d1, d2 in ((0.5, 3, 40), (2.3, 10, 3000), (7.0, 1, 5), (1.0, 200, 200)):
        assert assessment.f_survival(f, d1, d2) == pytest.approx(stats.f.sf(f, d1, d2),
                                                                 rel=1e-9, abs=1e-300)
    x = np.array([1.0, 2.0, 2.0, 5.0, 9.0, 3.0])
    y = np.array([0.3, 0.1, 0.5, 0.5, 2.0, 0.0])
    assert assessment.rank_correlation(x, y) == pytest.approx(stats.spearmanr(x, y)[0])
    assert math.isnan(assessment.rank_correlation(x, np.ones(6)))


def test_a_fit_with_nothing_free_is_not_a_result():
    t, ys = series()
    curves = [kinfit.Curve(time=t, response=ys[2], concentration=20e-9)]
    result = kinfit.fit_dissociation(curves, association_start=INJECTION,
                                     dissociation_start=END, fix=["Kd", "Bulk"])
    assert result.termination == "no free parameters"
    assert result.status == "not converged" and not result.ok


@pytest.mark.parametrize("case", CASES, ids=[c[0] for c in CASES])
def test_the_library_figures_judge_as_the_numpy_checks(case, tmp_path, monkeypatch):
    name, make, extra, *_ = case
    data = make(tmp_path / "run.txt")
    result, _ = cli.analyse([str(data)], cli.options_from(
        cli.build_parser().parse_args(["fit", str(data), *MARKS, *extra])))
    assert assessment._curve_figures(result) is not None
    warnings = list(result.warnings)
    library = assessment.assess(result)
    test = assessment.flat_line_test(result, figures=assessment._curve_figures(result))
    levels = assessment.association_levels(result)
    monkeypatch.setattr(_curve_checks, "_function", lambda name, prototype: None)
    assert assessment._curve_figures(result) is None
    result.warnings = list(warnings)
    here = assessment.assess(result)
    assert (library.status, library.findings) == (here.status, here.findings)
    assert levels == pytest.approx(assessment.association_levels(result), rel=1e-15, nan_ok=True)
    assert result.warnings == warnings
    reference = assessment.flat_line_test(result)
    assert (test is None) == (reference is None)
    if test is not None:
        assert test == pytest.approx(reference, rel=1e-12, nan_ok=True)


def _read_only(values):
    values = np.array(values)
    values.flags.writeable = False
    return values


# Arrays the library cannot be handed in place: they are copied first.
ARRAY_FORMS = {"read-only": _read_only, "strided": lambda a: np.repeat(a, 2)[::2],
               "list": list}


@pytest.mark.parametrize("form", ARRAY_FORMS.values(), ids=ARRAY_FORMS)
def test_curves_held_in_any_form_of_array_are_judged_alike(form):
    t, ys = series()
    curves = [kinfit.Curve(time=t[k:], response=y[k:], concentration=c * 1e-9)
              for k, (y, c) in enumerate(zip(ys[1:], CONCENTRATIONS[1:]))]
    result = kinfit.fit_standard(curves, association_start=INJECTION, dissociation_start=END)
    figures, levels = assessment._curve_figures(result), assessment.association_levels(result)
    result.fitted = [form(f) for f in result.fitted]
    result.residuals = [form(r) for r in result.residuals]
    for curve in result.curves:
        curve.time, curve.response = form(curve.time), form(curve.response)
    assert np.array_equal(assessment._curve_figures(result), figures)
    assert assessment.association_levels(result) == levels


def slow_binder(path):
    """A slow binder (Ka 6e4 /(M·s), Kd 1.2e-3 /s) injected from 60 to 240 s,
    a blank and 3.125 to 50 nM, 1 Hz, noise of SD 0.25 RU, made by the
    package's simulator: at the end of the injection the curves still rise
    and decay slowly after it, so the bend there is gentle."""
    concentrations = (0, 3.125, 6.25, 12.5, 25, 50)
    t = np.arange(0.0, 600.5, 1.0)
    curves = simulate.series("one-to-one", {"Ka": 6e4, "Kd": 1.2e-3, "Rmax": 100.0},
                             [c * 1e-9 for c in concentrations], time=t,
                             association_start=60.0, dissociation_start=240.0, noise=0.25,
                             seed=2)
    return write(path, t, [c.response for c in curves], concentrations)


def misplaced_end(monkeypatch):
    """The rough search puts the end of the injection in the slow decay,
    where no bend is, as a search weighting each curve by its range did."""
    found = prepare._coarse_phases
    monkeypatch.setattr(prepare, "_coarse_phases",
                        lambda curves: (60.0, 455.0, found(curves)[2]))


def confident_but_wrong(monkeypatch):
    """Marks the detection is sure of, the end in the decay."""
    monkeypatch.setattr(prepare, "detect_marks",
                        lambda curves: (prepare.Mark(60.0, 0.5), prepare.Mark(455.0, 0.5)))


@pytest.mark.parametrize("detection,extra,code,status,why", [
    (None, [], 0, "ok", None),
    (None, ["--association-start", "60", "--dissociation-start", "240"], 0, "ok", None),
    (misplaced_end, [], 3, "uncertain marks", "no clear bend"),
    (confident_but_wrong, [], 3, "uncertain marks", "times the noise"),
], ids=["detected", "given", "bend not seen", "misfit of detected marks"])
def test_detected_marks_the_data_do_not_bear_out_are_no_ok_fit(
        detection, extra, code, status, why, tmp_path, capsys, monkeypatch):
    data = slow_binder(tmp_path / "slow.txt")
    if detection:
        detection(monkeypatch)
    report = tmp_path / "fit.json"
    assert cli.main(["fit", str(data), "--model", "one-to-one", *extra,
                     "--report", str(report)]) == code
    (fit,) = json.loads(report.read_text())["fits"]
    assert fit["status"] == status
    marks = fit["settings"]["preparation"]
    if code == 0:
        end = marks["detected_marks"].get("dissociation_start", {"time": 240.0, "spread": 0})
        assert abs(end["time"] - 240.0) <= max(end["spread"], 1.0)
        assert fit["settings"]["dissociation_start"] == pytest.approx(
            marks["dissociation_start_file"] - marks["association_start_file"])
    else:
        (line,) = [x for x in capsys.readouterr().err.splitlines() if x.startswith("kinfit:")]
        assert why in line and "give --association-start and --dissociation-start" in line


def test_compare_on_doubted_marks_exits_unusable(tmp_path, capsys, monkeypatch):
    data = slow_binder(tmp_path / "slow.txt")
    misplaced_end(monkeypatch)
    assert cli.main(["compare", str(data), "--models", "one-to-one,two-state"]) == 3
    (line,) = [x for x in capsys.readouterr().err.splitlines() if x.startswith("kinfit:")]
    assert "uncertain marks: the detected end of injection" in line


def test_a_parameter_held_at_a_start_value_kinfit_chose_says_so(tmp_path):
    data = clean(tmp_path / "run.txt")
    report = tmp_path / "fit.json"
    assert cli.main(["fit", str(data), *MARKS, "--model", "one-to-one", "--fix", "Rmax", "Kd",
                     "Shift", "--start", "kd=0.01", "--report", str(report)]) == 0
    (fit,) = json.loads(report.read_text())["fits"]
    held = [w for w in fit["warnings"] if " held at " in w]
    rmax = next(p["value"] for p in fit["parameters"] if p["name"] == "Rmax")
    # Rmax is held at the command's own estimate; Kd at the value given; Shift at 0.
    assert held == [f"Rmax held at {rmax:.6g}, a start value kinfit chose from the data or its "
                    "defaults: give --start rmax=VALUE to hold it at a value of yours"]
