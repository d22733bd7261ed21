"""The systematic-misfit warning of every fit: a model that misses a phase
of the binding leaves long runs of one sign in most curves' residuals; the
fit says so beside its status, which the warning does not change."""

import html
import json

import numpy as np
import pytest

import kinfit
from kinfit import cli, simulate
from test_status import CONCENTRATIONS, write

TA, TD = 20.0, 220.0
T = np.arange(0.0, 400.0, 1.0)
SERIES = (20e-9, 40e-9, 80e-9, 160e-9, 320e-9)
ONE_SITE = dict(Ka=1e6, Kd=2e-2, Rmax=50.0)
TWO_STATE = dict(Ka1=1e6, Kd1=2e-2, Ka2=1e-2, Kd2=2e-3, Rmax=50.0)


def one_to_one(curves, dissociation_start=TD):
    return kinfit.fit_model(curves, "one-to-one", association_start=TA,
                            dissociation_start=dissociation_start, fix=["Shift"])


def misfit(result):
    return [w for w in result.warnings if "leaves structure in the residuals" in w]


def test_a_wrong_model_warns_and_keeps_its_status(tmp_path, capsys):
    """One-to-one fitted to two-state data, through the command: the table,
    the JSON and the HTML report carry the warning; the exit status is 0."""
    molar = [c * 1e-9 for c in CONCENTRATIONS]  # the file's header gives them in nM
    curves = simulate.series("two-state", TWO_STATE, molar, time=T,
                             association_start=TA, dissociation_start=TD, noise=0.3, seed=1)
    data = write(tmp_path / "run.txt", T, [c.response for c in curves])
    json_path, html_path = tmp_path / "fit.json", tmp_path / "fit.html"
    assert cli.main(["fit", str(data), "--model", "one-to-one", "--association-start",
                     str(TA), "--dissociation-start", str(TD), "--fix", "Shift",
                     "--report", str(json_path), "--html", str(html_path)]) == 0
    (fit,) = json.loads(json_path.read_text())["fits"]
    [warning] = [w for w in fit["warnings"] if "leaves structure in the residuals" in w]
    assert fit["status"] == "ok" and "4 of 4 curves" in warning  # the blank is subtracted
    # Advice for a plain fit: the comparison with the models nested around it.
    assert "kinfit compare --models one-to-one,two-state,heterogeneous-ligand" in warning
    assert f"warning: {warning}" in capsys.readouterr().out
    assert html.escape(warning) in html_path.read_text()

    # Judging the fit again (as a lazily assessed result is) adds no copy.
    result = one_to_one(curves[1:])
    kinfit.assessment.assess(result)
    assert len(misfit(result)) == 1 and result.assessment.findings == []


@pytest.mark.parametrize("case", ["white noise", "injection end misplaced",
                                  "curves from two surfaces"])
def test_the_warning_follows_the_structure(case):
    """The right model on white noise does not warn; a wrongly placed
    injection end, or curves of other kinetics mixed in, do."""
    expect = case != "white noise"
    curves = simulate.series("one-to-one", ONE_SITE, SERIES, time=T, association_start=TA,
                             dissociation_start=TD, noise=0.3, seed=2)
    end = TD
    if case == "injection end misplaced":
        end = TD - 30.0
    elif case == "curves from two surfaces":
        other = simulate.series("one-to-one", dict(ONE_SITE, Ka=2e5, Kd=4e-3), SERIES[1::2], time=T,
                                association_start=TA, dissociation_start=TD, noise=0.3,
                                seed=3)
        curves = curves[::2] + other
    result = one_to_one(curves, end)
    assert bool(misfit(result)) == expect, result.warnings
