"""Every input the library's preconditions exclude is refused before any
record is built, with a message that names the curve and the problem."""

import json
import math
import re

import numpy as np
import pytest

import kinfit
from kinfit import cli
from kinfit.readers import read
from kinfit.schedule import Injection

T = np.arange(0.0, 100.0, 1.0)


def curve(**changes):
    fields = dict(time=T.copy(), response=np.where(T < 50, T, 50.0), concentration=1e-7,
                  name="c")
    fields.update(changes)
    return kinfit.Curve(**fields)


def good(**changes):
    return [curve(name="first"), curve(**changes)]


BAD_CURVES = [
    ("unequal lengths", good(response=np.ones(5)), "curve 2 ('c'): time has 100 points but "
                                                   "response has 5"),
    ("empty curve", good(time=[], response=[]), "curve 2 ('c'): the curve has no points"),
    ("decreasing times", good(time=np.r_[T[:10], T[8], T[11:]]),
     "curve 2 ('c'): times must increase, but time 8 comes after 9"),
    ("repeated time", good(time=np.r_[T[:10], T[9], T[11:]]), "times must increase"),
    ("NaN time", good(time=np.r_[T[:3], np.nan, T[4:]]),
     "curve 2 ('c'): time nan is not finite (after time 2)"),
    ("infinite time", good(time=np.r_[T[:99], np.inf]), "time inf is not finite (after time 98)"),
    ("times equal in float32", good(time=np.r_[1e8, 1e8 + 1, 2e8 + np.arange(98)]),
     "are equal as 32-bit floats"),
    ("time beyond float32", good(time=np.r_[T[:99], 1e39]), "exceeds the 32-bit float range"),
    ("NaN response", good(response=np.r_[np.ones(7), np.nan, np.ones(92)]),
     "curve 2 ('c'): the response at time 7 is NaN"),
    ("infinite response", good(response=np.r_[np.ones(99), -np.inf]), "is infinite"),
    ("zero concentration", good(concentration=0.0), "curve 2 ('c'): concentration must be "
                                                    "positive"),
    ("negative concentration", good(concentration=-1e-9), "concentration must be positive"),
    ("NaN concentration", good(concentration=math.nan), "concentration must be positive"),
    ("one point", good(time=[1.0], response=[1.0]),
     "curve 2 ('c'): the dissociation-start level needs at least 2 points"),
    ("second point after dissociation start", good(time=np.r_[0.0, 80.0 + T[:99]]),
     "the second point lies at 80"),
    ("NaN start shift", good(shift=math.nan), "curve 2 ('c'): shift must be finite"),
]


@pytest.mark.parametrize("case", BAD_CURVES, ids=[c[0] for c in BAD_CURVES])
def test_bad_curve(case):
    _, curves, message = case
    with pytest.raises(ValueError) as caught:
        kinfit.fit_standard(curves, association_start=10, dissociation_start=50)
    assert message in str(caught.value)


def test_unnamed_curve_is_named_by_its_number():
    curves = [curve(name=""), curve(name="", response=np.ones(3))]
    with pytest.raises(ValueError, match=r"^curve 2: time has 100 points"):
        kinfit.fit_standard(curves, association_start=10, dissociation_start=50)


def test_concentration_not_checked_where_unused():
    # Neither the dissociation nor the bi-exponential model uses it; the
    # check of the curves passes (the fits themselves run elsewhere).
    for fit in (kinfit.fit_dissociation, kinfit.fit_biexponential):
        fit([curve(concentration=0.0)], association_start=10, dissociation_start=50,
            max_iterations=1)


BAD_SETTINGS = [
    ("no curves", dict(curves=[]), "no curves to fit"),
    ("iterations beyond int32", dict(max_iterations=2**31), "does not fit the library's 32-bit"),
    ("negative iterations", dict(max_iterations=-1), "must be at least 1"),
    ("no iterations", dict(max_iterations=0), "must be at least 1"),
    ("negative tolerance", dict(tolerance=-1e-6), "tolerance must not be negative"),
    ("fractional iterations", dict(max_iterations=2.5), "must be an integer"),
    ("NaN tolerance", dict(tolerance=math.nan), "tolerance must be finite"),
    ("marks reversed", dict(association_start=60, dissociation_start=50),
     "association_start (60.0) must lie before dissociation_start (50.0)"),
    ("NaN mark", dict(association_start=math.nan), "association_start must be finite"),
    ("negative ka", dict(ka=-1.0), "ka must be positive"),
    ("zero kd", dict(kd=0.0), "kd must be positive"),
    ("unknown fixed name", dict(fix={"Kt"}), "cannot fix 'Kt' in the standard one-site model"),
    ("unknown rmax mode", dict(rmax="shared"), 'rmax must be "global", "local"'),
    ("rmax count", dict(rmax=[50.0]), "rmax has 1 values for 2 curves"),
    ("negative rmax", dict(rmax=-5.0), "rmax must be positive"),
    ("bad scale", dict(response_scale=0.0), "response_scale must be positive"),
]


@pytest.mark.parametrize("case", BAD_SETTINGS, ids=[c[0] for c in BAD_SETTINGS])
def test_bad_setting(case):
    _, changes, message = case
    arguments = dict(curves=good(), association_start=10, dissociation_start=50)
    arguments.update(changes)
    with pytest.raises(ValueError) as caught:
        kinfit.fit_standard(**arguments)
    assert message in str(caught.value)


def test_history_index_must_fit_int32():
    curves = [curve(name=str(i)) for i in range(6)]
    with pytest.raises(ValueError, match="32-bit history index"):
        kinfit.fit_standard(curves, association_start=10, dissociation_start=50,
                            max_iterations=2**31 - 1)


@pytest.mark.parametrize("fit, arguments, message", [
    (kinfit.fit_masstransport, dict(kt_min=1e9, kt_max=1e8), "kt_min (1000000000.0) must not "
                                                             "exceed kt_max"),
    (kinfit.fit_biexponential, dict(first_percent=120), "first_percent must lie in [0, 100]"),
    (kinfit.fit_biexponential, dict(k1=0.0), "k1 must be positive"),
    (kinfit.fit_biexponential, dict(fix={"K1"}), "cannot fix 'K1' in the bi-exponential model; "
                                                 "it can fix StartResponse"),
    (kinfit.fit_heterogeneous, dict(fraction=1.5), "fraction must lie in [0, 1]"),
    (kinfit.fit_heterogeneous, dict(fraction=0.5, ka2=math.inf), "ka2 must be finite"),
    (kinfit.fit_dissociation, dict(fix={"Ka"}), "cannot fix 'Ka' in the dissociation model"),
])
def test_bad_model_setting(fit, arguments, message):
    if fit is kinfit.fit_heterogeneous:
        arguments = dict(dict(fraction=0.5), **arguments)
    with pytest.raises(ValueError) as caught:
        fit(good(), association_start=10, dissociation_start=50, **arguments)
    assert message in str(caught.value)


def test_not_a_curve():
    with pytest.raises(TypeError, match="curve 1 is a dict"):
        kinfit.fit_standard([{"time": T}], association_start=10, dissociation_start=50)


def _long_table(path, times_of_b):
    """Three curves A, B, C (10, 20, 40 nM) in long form; B at its own times."""
    rows = ["curve\ttime\tresponse\tconcentration"]
    for name, conc in (("A", 10), ("B", 20), ("C", 40)):
        for t in times_of_b if name == "B" else T2:
            rows.append(f"{name}\t{t:g}\t{(t > 60) * conc * (1 - math.exp(-(t - 60) / 50)):.4f}"
                        f"\t{conc}")
    path.write_text("\n".join(rows) + "\n")


T2 = np.arange(0.0, 301.0, 2.0)
MARKS = dict(association_start=60, dissociation_start=120)


def _schedule_beyond_b(tmp_path):
    path = tmp_path / "sc.txt"
    path.write_text("time\tA\tB\n" + "".join(f"{t:g}\t{math.sin(t / 50):.4f}\t"
                                              f"{math.cos(t / 40):.4f}\n" for t in T2))
    (tmp_path / "s.csv").write_text("curve,start,end,concentration,unit\n1,60,120,1,nM\n"
                                    "2,60,120,1,nM\n2,250,400,3,nM\n")
    schedules = [[Injection(60, 120, 1e-9)], [Injection(60, 120, 1e-9), Injection(250, 400, 3e-9)]]
    return (path, ["--model", "single-cycle", "--schedule", str(tmp_path / "s.csv")],
            lambda curves: kinfit.fit_single_cycle(curves, schedules))


def _b_ends_before_dissociation(tmp_path):
    path = tmp_path / "short.txt"
    _long_table(path, T2[T2 <= 118])
    return (path, ["--unit", "nM", "--association-start", "60", "--dissociation-start", "120"],
            lambda curves: kinfit.fit_one_to_one(curves, **MARKS))


def _b_without_plateau(tmp_path):
    path = tmp_path / "gap.txt"
    _long_table(path, T2[(T2 < 110) | (T2 > 124)])
    return (path, ["--unit", "nM", "--association-start", "60", "--dissociation-start", "120",
                   "--model", "steady-state", "--plateau-window", "5"],
            lambda curves: kinfit.fit_steady_state(curves, plateau_window=5, **MARKS))


@pytest.mark.parametrize("case", [_schedule_beyond_b, _b_ends_before_dissociation,
                                  _b_without_plateau], ids=lambda case: case.__name__[1:])
def test_python_and_the_command_line_number_a_curve_alike(tmp_path, capsys, case):
    # The second curve of the file is at fault: both ways call it curve 2,
    # as --drop 2 would.
    path, args, fit = case(tmp_path)
    assert cli.main(["fit", str(path)] + args) == 2
    command_line = capsys.readouterr().err
    with pytest.raises(ValueError) as caught:
        fit(read(path, unit="nM", require_concentration=False))
    for message in (command_line, str(caught.value)):
        assert re.findall(r"\bcurve (\d+)", message)[:1] == ["2"], message
        assert "curve 2 ('B')" in message


@pytest.mark.parametrize("drop", [[], ["--drop", "3"]])
def test_messages_after_the_fit_keep_the_curves_numbers_in_the_file(tmp_path, capsys, drop):
    # The blank (curve 1) and a dropped curve are not fitted; the fitted
    # curves keep their numbers in the file, in the warnings, the notes and
    # the report alike: the 40 nM curve's Shift is Shift[4] whatever is left out.
    from cli_support import instrument_file

    path = instrument_file(tmp_path, concs=(0, 10, 20, 40, 80), end=60)
    names = {k + 1: f"Cycle: {k + 1} Analyte-A {c} nM" for k, c in enumerate((0, 10, 20, 40, 80))}
    report = tmp_path / "fit.json"
    cli.main(["fit", str(path), "--report", str(report)] + drop)
    out = capsys.readouterr()
    text = out.out + out.err
    assert re.findall(r"Shift\[(\d+)\] held on the limit", text) == ["4"]
    for number, name in re.findall(r"\bcurve (\d+) \('([^']*)'\)", text):
        assert names[int(number)] == name
    fit = json.loads(report.read_text())["fits"][0]
    numbers = [c["number"] for c in fit["curves"]]
    assert numbers == ([2, 3, 4, 5] if not drop else [2, 4, 5])
    held = [numbers[p["curve"]] for p in fit["parameters"] if p["name"] == "Shift" and not p["free"]]
    assert held == [4] and fit["settings"]["held_on_limit"] == ["Shift[4]"]
