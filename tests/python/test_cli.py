"""The kinfit command in-process: options reach the fit as the preparation
made them, outputs are written, and bad input gives one line and exit 2.
The fit itself is stood in for here; test_cli_end_to_end.py runs the real
one."""

import json
import re

import numpy as np
import pytest

import kinfit
from cli_support import hand_made_result, instrument_file, one_site
from kinfit import cli


@pytest.fixture
def fake_fit(monkeypatch):
    calls = []

    def fit_standard(curves, **kwargs):
        calls.append((curves, kwargs))
        r = hand_made_result(len(curves))
        r.curves = curves
        r.fitted = [c.response.copy() for c in curves]
        r.residuals = [np.zeros(len(c)) for c in curves]
        return r

    # The command line's default model is the one stood in for.
    monkeypatch.setattr(kinfit, "fit_" + cli.DEFAULT_MODEL.replace("-", "_"), fit_standard,
                        raising=False)
    return calls


def test_fit_hands_the_prepared_curves_to_the_model(tmp_path, fake_fit, capsys):
    path = instrument_file(tmp_path)
    report, plot = tmp_path / "out.json", tmp_path / "out.svg"
    code = cli.main(["fit", str(path), "--association-start", "20", "--dissociation-start", "80",
                     "--rmax", "local", "--fix", "Shift", "--start", "kd=0.02",
                     "--report", str(report), "--plot", str(plot)])
    assert code == 0
    ((curves, kwargs),) = fake_fit
    assert [c.name for c in curves] == ["Cycle: 2 Analyte-A 10 nM", "Cycle: 3 Analyte-A 20 nM",
                                        "Cycle: 4 Analyte-A 40 nM"]     # the blank is gone
    assert kwargs["association_start"] == 0 and kwargs["dissociation_start"] == 60
    assert kwargs["rmax"] == "local" and kwargs["fix"] == ["Shift"] and kwargs["kd"] == 0.02
    assert kwargs["ka"] > 0
    assert curves[0].time[0] == 0 and curves[0].time[-1] == 120
    # baseline and blank (with its bulk step) are off: what is left is binding
    expected = one_site(curves[2].time, 40e-9, 1e5, 1e-2, 50.0, 60.0)
    np.testing.assert_allclose(curves[2].response, expected, atol=1e-3)
    assert curves[2].concentration == pytest.approx(40e-9)
    out = capsys.readouterr().out
    assert "Ka " in out and "KD " in out and str(report) in out
    doc = json.loads(report.read_text())
    assert doc["fits"][0]["file"] == str(path)
    assert doc["fits"][0]["settings"]["preparation"]["blanks"] == ["Cycle: 1 Analyte-A 0 nM"]
    assert plot.read_text().lstrip().startswith("<?xml")


def test_conc_list_covers_the_curves_of_all_files(tmp_path, fake_fit):
    a = instrument_file(tmp_path, "a.txt", concs=(0, 10))
    b = instrument_file(tmp_path, "b.txt", concs=(20, 40))
    assert cli.main(["fit", str(a), str(b), "--conc", "0,1,2,4", "--unit", "uM",
                     "--association-start", "20", "--dissociation-start", "80"]) == 0
    ((curves, _),) = fake_fit
    assert [c.concentration for c in curves] == pytest.approx([1e-6, 2e-6, 4e-6])


def test_files_fitted_together_must_share_their_detected_marks(tmp_path, fake_fit, capsys):
    a = instrument_file(tmp_path, "a.txt", concs=(0, 10, 20))
    b = instrument_file(tmp_path, "b.txt", concs=(20, 40), injection=40.0, end=100.0)
    assert cli.main(["fit", str(a), str(b)]) == 2
    err = capsys.readouterr().err
    assert len(err.strip().splitlines()) == 1 and fake_fit == []
    assert re.search(r"the (injection|end of injection) found in \S*[ab]\.txt at t = [\d.]+ s", err)
    # files of one time base are fitted together
    c = instrument_file(tmp_path, "c.txt", concs=(40,))
    assert cli.main(["fit", str(a), str(c)]) == 0 and len(fake_fit) == 1


def test_phases_are_detected_when_not_given(tmp_path, fake_fit, capsys):
    path = instrument_file(tmp_path)
    assert cli.main(["fit", str(path)]) == 0
    ((_, kwargs),) = fake_fit
    assert abs(kwargs["dissociation_start"] - 60) <= 2
    # each mark with how sure it is: the spread of the narrowest fits
    assert re.search(r"detected injection at t = [\d.]+ s \(± [\d.]+ s\) and end of injection "
                     r"at t = [\d.]+ s \(± [\d.]+ s\)", capsys.readouterr().out)


@pytest.mark.parametrize("setup,args,expected", [
    (lambda p: p.write_text("time\tA 1 nM\n0\t1\n1\tx1\n"), [], "bad.txt, line 3, column 2: 'x1' is not a number"),
    (lambda p: p.write_text("time\tA\n0\t1\n"), ["--conc", "1", "--unit", "furlongs"],
     "unknown concentration unit 'furlongs'"),
    (lambda p: p.write_text("time\tA\tB\n0\t1\t2\n"), [],
     "bad.txt, line 1, column 2: no concentration for curve 1 ('A')"),
    (lambda p: p.write_text("time\tA 1 nM\n" + "".join(f"{t}\t{t}\n" for t in range(8))),
     ["--association-start", "0", "--dissociation-start", "5"], "curve 1 ('A 1 nM') is too short to fit"),
    (lambda p: p.write_text("time\tA 1 ug/mL\n0\t1\n"), [], "give the analyte's molecular weight with --mw"),
])
def test_bad_input_is_one_line_and_exit_status_2(tmp_path, capsys, setup, args, expected):
    path = tmp_path / "bad.txt"
    setup(path)
    assert cli.main(["fit", str(path)] + args) == 2
    err = capsys.readouterr().err
    assert len(err.strip().splitlines()) == 1 and "Traceback" not in err
    assert expected in err


def test_usage_errors_exit_with_2(tmp_path, capsys):
    with pytest.raises(SystemExit) as e:
        cli.main(["fit", "x.txt", "--model", "twosite"])
    assert e.value.code == 2
    assert cli.main(["fit", str(tmp_path / "x.txt"), "--report", "out.xlsx"]) == 2
    assert "out.xlsx" in capsys.readouterr().err


@pytest.mark.parametrize("argv", [
    ["fit", "a.txt", "b.txt", "--rmax", "local", "--start", "ka=1e5", "--report", "r.json"],
    ["--debug", "batch", "runs", "--jobs", "3", "--no-progress", "--fix", "Shift"],
    ["demo", "--output", "out"],
    ["compare", "a.txt", "--models", "standard,masstransport", "--bootstrap", "--seed", "4"],
])
def test_a_command_parses_as_with_every_command_declared(argv):
    # main declares the options of the command it runs only.
    assert cli.build_parser(cli._command_of(argv)).parse_args(argv) == \
        cli.build_parser().parse_args(argv)


def test_the_usage_names_every_command_whichever_is_run(capsys):
    with pytest.raises(SystemExit):
        cli.main(["batch", "--no-such-option"])
    usage = capsys.readouterr().err
    with pytest.raises(SystemExit):
        cli.main(["--help"])
    assert "{fit,demo,batch,compare}" in usage and "compare" in capsys.readouterr().out


def test_missing_fit_function_fails_with_a_clear_message(tmp_path, monkeypatch, capsys):
    monkeypatch.delattr(kinfit, "fit_masstransport", raising=False)
    path = instrument_file(tmp_path)
    code = cli.main(["fit", str(path), "--model", "masstransport",
                     "--association-start", "20", "--dissociation-start", "80"])
    assert code == 1 and "kinfit.fit_masstransport is not available" in capsys.readouterr().err


@pytest.mark.parametrize("args,message", [
    (["--tolerance", "-1"], "--tolerance must be a positive number"),
    (["--baseline-window", "-5"], "--baseline-window must be a positive number"),
    (["--crop-start", "50", "--crop-end", "10"], "--crop-start (50) must come before --crop-end (10)"),
    (["--association-start", "500"], "--association-start (500 s) is after the data, which end at 140 s"),
    (["--blank", "1", "--no-blank"], "--blank and --no-blank contradict each other"),
    (["--fraction", "0.5"], "--fraction: the one-to-one model has no fraction"),
    (["--model", "heterogeneous"], "the heterogeneous model needs --fraction"),
    (["--start", "kz=1"], "--start kz: the one-to-one model takes start values for"),
    (["--start", "ka=-5"], "--start ka=-5: rate constants and capacities start above 0"),
    (["--start", "kd=1e-3", "kd=2e-3"], "--start kd is given twice"),
    (["--max-iterations", "0"], "--max-iterations must be at least 1"),
    (["--model", "dissociation", "--rmax", "local"],
     "--rmax local: the dissociation model has no capacity (Rmax) that can be fitted per curve"),
    (["{data}"], "the same file is given twice"),
    (["--fix", "Bogus"], "--fix: cannot fix 'Bogus' in the one-to-one"),
    (["--every", "50"], "--every 50 leaves curve 1 ('Cycle: 1 Analyte-A 0 nM') 3 of its 141 points"),
])
def test_bad_options_stop_before_any_fit_naming_the_option(tmp_path, fake_fit, capsys, args,
                                                           message):
    data = instrument_file(tmp_path)
    args = [a.format(data=tmp_path / "." / data.name) for a in args]
    assert cli.main(["fit", str(data)] + args) == 2
    err = capsys.readouterr().err
    assert len(err.strip().splitlines()) == 1 and message in err, err
    assert fake_fit == []


def test_a_bad_batch_option_is_one_line_not_one_per_file(tmp_path, capsys):
    folder = tmp_path / "runs"
    folder.mkdir()
    for name in ("a.txt", "b.txt", "c.txt"):
        instrument_file(folder, name)
    assert cli.main(["batch", str(folder), "--start", "kz=1", "--no-progress",
                     "--output", str(tmp_path / "out")]) == 2
    err = capsys.readouterr().err
    assert err.strip().splitlines() == ["kinfit: --start kz: the one-to-one model takes start "
                                        "values for " + err.split("values for ")[1].strip()]
    assert "(skipped)" not in err and not (tmp_path / "out").exists()
    # A figure format without figures is a mistake, not a silent no-op.
    assert cli.main(["batch", str(folder), "--plot-format", "svg", "--no-progress",
                     "--output", str(tmp_path / "out")]) == 2
    assert "add --plots" in capsys.readouterr().err and not (tmp_path / "out").exists()


def test_curves_are_numbered_from_1_as_drop_and_blank_count_them(tmp_path, fake_fit, capsys):
    path = instrument_file(tmp_path, concs=(0, 10, 20, 40))
    # --blank counts in the file, not among the curves --drop left
    assert cli.main(["fit", str(path), "--drop", "1", "--blank", "2",
                     "--association-start", "20", "--dissociation-start", "80"]) == 0
    ((curves, _),) = fake_fit
    assert [c.name for c in curves] == ["Cycle: 3 Analyte-A 20 nM", "Cycle: 4 Analyte-A 40 nM"]
    assert cli.main(["fit", str(path), "--association-start", "20",
                     "--dissociation-start", "137"]) == 2
    assert "curve 2 ('Cycle: 2 Analyte-A 10 nM') is too short" in capsys.readouterr().err


@pytest.mark.parametrize("body,where,words", [
    ("0\t1\n1\t2\n1\t3\n", "line 4, column 1", "times of curve 1 ('A 1 nM') repeat: 1 then 1"),
    ("0\t1\n1\tinf\n", "line 3, column 2", "an infinite number is no measurement"),
])
def test_data_the_fit_cannot_take_are_named_at_their_line(tmp_path, capsys, body, where, words):
    path = tmp_path / "bad.txt"
    path.write_text("time\tA 1 nM\n" + body)
    assert cli.main(["fit", str(path)]) == 2
    err = capsys.readouterr().err
    assert f"bad.txt, {where}: {words}" in err


def test_the_fit_says_its_time_unit_and_conc_takes_over_mass_headers(tmp_path, fake_fit, capsys):
    path = instrument_file(tmp_path, unit="µg")      # headers say µg: would need --mw
    assert cli.main(["fit", str(path), "--conc", "0,1e-8,2e-8,4e-8", "--unit", "M",
                     "--time-unit", "min", "--association-start", "1200",
                     "--dissociation-start", "4800"]) == 0
    ((curves, kwargs),) = fake_fit
    assert [c.concentration for c in curves] == [1e-8, 2e-8, 4e-8]
    assert curves[0].time[-1] == 140 * 60 - 1200          # minutes became seconds
    assert "times in min (--time-unit), converted to s" in capsys.readouterr().out
