"""`kinfit batch --sheet`: one fit per row of a run sheet, results in the
order of the sheet with their status; a bad cell stops before any fit."""

import csv
import json

import pytest

from cli_support import ROOT, instrument_file
from instrument_files import blr_streams, write_blr
from kinfit import cli
from kinfit.runsheet import read_sheet
from test_cli_end_to_end import library_problem


def write_sheet(path, rows):
    with open(path, "w", newline="") as f:
        csv.writer(f).writerows(rows)
    return path


def test_rows_are_fitted_in_the_order_of_the_sheet_with_their_status(tmp_path, capsys):
    if library_problem():
        pytest.skip(library_problem())
    instrument_file(tmp_path, "series.txt", concs=(0, 25, 50, 100, 200))
    write_blr(tmp_path / "run.blr", blr_streams(concs=(0, 25, 50, 100, 200)))
    sheet = write_sheet(tmp_path / "plan.csv", [
        ["name", "files", "curves", "double_reference", "association_start",
         "dissociation_start", "every", "model"],
        ["text export", "series.txt", "", "", "20", "80", "", "standard"],
        ["missing", "nothing-here.blr", "", "", "", "", "", ""],
        ["compound, thinned", "run.blr", "", "yes", "", "", "3", "standard"],
        ["dissociation only", "series.txt", "3;4;5", "", "20", "80", "", "dissociation"],
    ])
    out = tmp_path / "out"
    code = cli.main(["batch", "--sheet", str(sheet), "--output", str(out), "--jobs", "2",
                     "--no-progress"])
    assert code == 2
    with open(out / "summary.csv", newline="") as f:
        rows = list(csv.DictReader(f))
    # each row carries its fit's own status; a row that cannot be read, "error"
    assert [(r["plan_row"], r["file"]) for r in rows] == [
        ("2", "text export"), ("3", "missing"), ("4", "compound, thinned"),
        ("5", "dissociation only")]
    assert [r["status"] for r in rows][:3] == ["ok", "error", "ok"]
    assert rows[3]["status"] not in ("", "error")
    assert "nothing-here.blr" in rows[1]["message"]
    assert float(rows[0]["Ka"]) == pytest.approx(1e5, rel=0.02)
    assert float(rows[2]["Ka"]) == pytest.approx(1e5, rel=0.02)
    assert rows[3]["model"] == "dissociation" and rows[3]["n_curves"] == "3"
    fits = json.loads((out / "summary.json").read_text())["fits"]
    assert fits[2]["settings"]["preparation"]["processing"]["every"] == 3
    assert sorted(p.name for p in out.glob("*.png")) == [
        "002-text_export.png", "004-compound_thinned.png", "005-dissociation_only.png"]
    assert "row 3 (missing)" in capsys.readouterr().err


@pytest.mark.parametrize("rows, message", [
    ([["files", "colour"], ["a.txt", "red"]], "column 2: unknown column 'colour'"),
    ([["name", "files", "conc", "unit"], ["x", "a.txt", "1;two", "nM"]],
     "row 2, column 'conc': '1;two' is not a list of numbers"),
    ([["files", "model"], ["a.txt", "twosite"]], "row 2, column 'model': unknown model"),
    ([["files", "conc"], ["a.txt", "1;2"]], "concentrations need a unit"),
    ([["curves"], ["1"]], "no 'files' column"),
])
def test_a_bad_cell_stops_the_sheet_before_any_fit(tmp_path, capsys, rows, message):
    if "model" in rows[0] and cli.model_choices() is None:
        pytest.skip("the model names come from the libraries, which are not built")
    sheet = write_sheet(tmp_path / "plan.csv", rows)
    assert cli.main(["batch", "--sheet", str(sheet), "--output", str(tmp_path / "out")]) == 2
    err = capsys.readouterr().err
    assert message in err and str(sheet) in err
    assert not (tmp_path / "out" / "summary.csv").exists()


def test_workbook_sheet_names_the_cell(tmp_path):
    import openpyxl

    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Plan"
    ws.append(["name", "files", "window"])
    ws.append(["first", "a.txt", "0..300"])
    ws.append(["second", "a.txt", "soon"])
    wb.save(tmp_path / "plan.xlsx")
    with pytest.raises(Exception, match=r"sheet 'Plan', cell C3: 'soon' is not a window"):
        read_sheet(tmp_path / "plan.xlsx", cli.Options(), cli.model_choices(), cli.FORMATS)


def test_the_example_sheet_reads():
    plan = read_sheet(ROOT / "examples" / "run-sheet.csv", cli.Options(), cli.model_choices(),
                      cli.FORMATS)
    assert [r.number for r in plan] == [2, 3, 4, 5, 6]
    assert plan[1].opts.curves == ["1", "2", "3", "4", "5", "6"] and plan[1].opts.every == 2
    assert plan[1].opts.crop_start == 0 and plan[1].opts.crop_end == 400
    assert plan[3].opts.reference == "Fc=1" and plan[3].opts.double_reference == "auto"
    assert plan[4].opts.mw == 150000 and plan[4].opts.rmax == "local"


def test_sheet_on_a_dask_cluster_matches_the_local_run(tmp_path, monkeypatch):
    distributed = pytest.importorskip("distributed")
    if library_problem():
        pytest.skip(library_problem())
    write_blr(tmp_path / "run.blr", blr_streams(concs=(0, 25, 50, 100, 200)))
    sheet = write_sheet(tmp_path / "plan.csv", [
        ["name", "files", "double_reference", "every"],
        ["all", "run.blr", "yes", ""], ["thinned", "run.blr", "", "4"]])
    args = ["batch", "--sheet", str(sheet), "--no-progress", "--output"]
    assert cli.main(args + [str(tmp_path / "local"), "--jobs", "1"]) == 0
    monkeypatch.setenv("PYTHONPATH", str(ROOT / "python"))
    with distributed.LocalCluster(host="127.0.0.1", n_workers=2, threads_per_worker=1,
                                  processes=True, dashboard_address=None) as cluster:
        assert cli.main(args + [str(tmp_path / "dask"), "--scheduler",
                                cluster.scheduler_address]) == 0
    assert (tmp_path / "dask" / "summary.csv").read_text() == \
        (tmp_path / "local" / "summary.csv").read_text()
