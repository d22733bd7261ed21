"""Reports: JSON with every value, CSV with stable columns, the text table."""

import csv
import json
import math
from dataclasses import replace

import numpy as np
import pytest

from cli_support import hand_made_result
from kinfit.report import (CSV_COLUMNS, error_row, fit_record, fit_row, format_table,
                           write_csv, write_report)


@pytest.fixture
def result():
    return hand_made_result()


def test_json_holds_values_errors_statistics_settings_and_versions(tmp_path, result):
    result.parameters[0].library_error = math.nan     # NaN must become null, not NaN
    path = tmp_path / "fit.json"
    write_report([(result, "run1.txt")], path, command={"argv": ["fit", "run1.txt"]})
    doc = json.loads(path.read_text())
    assert doc["kinfit_version"] and doc["library_version"] == "0.1.0"
    (fit,) = doc["fits"]
    assert fit["file"] == "run1.txt" and fit["model"] == "standard"
    ka = fit["parameters"][0]
    assert ka == {"name": "Ka", "curve": None, "value": 1e5, "unit": "1/(M·s)",
                  "standard_error": 1200.0, "library_error": None,
                  "t_value": pytest.approx(1e5 / 1200), "free": True, "at_limit": None}
    assert fit["parameters"][3]["curve"] == 0 and fit["parameters"][3]["free"] is False
    assert fit["derived"]["KD"]["value"] == pytest.approx(1e-7)
    assert fit["statistics"]["dof"] == 174
    assert fit["settings"]["rmax"] == "global"
    assert [c["points"] for c in fit["curves"]] == [60, 60, 60]
    assert doc["command"]["argv"] == ["fit", "run1.txt"]


def test_csv_has_the_same_columns_for_every_model_and_for_errors(tmp_path, result):
    other = fit_row(result, "b.txt")
    result.model = "dissociation"
    result.parameters = [p for p in result.parameters if p.name != "Ka"]
    rows = [fit_row(result, "a.txt"), other, error_row("bad.txt", "line 3: not a number")]
    path = tmp_path / "fits.csv"
    write_csv(rows, path)
    with open(path, newline="") as f:
        reader = csv.DictReader(f)
        assert tuple(reader.fieldnames) == tuple(CSV_COLUMNS)
        assert len(set(reader.fieldnames)) == len(reader.fieldnames)
        a, b, bad = list(reader)
    assert a["Ka"] == "" and b["Ka"] == "100000.0" and float(b["Ka_se"]) == 1200.0
    assert float(a["KD"]) == pytest.approx(1e-7) and a["dof"] == "174"
    assert bad["status"] == "error" and bad["message"] == "line 3: not a number"
    assert "upper limit" in a["warnings"]


def test_report_suffix_must_be_known(tmp_path, result):
    with pytest.raises(ValueError, match="json or .csv"):
        write_report([(result, "a")], tmp_path / "fit.xlsx")


def test_table_lists_parameters_errors_and_statistics(result):
    text = format_table(result, "run1.txt")
    lines = text.splitlines()
    assert lines[0] == "run1.txt: standard model, 3 curves, 180 points"
    ka = next(line for line in lines if line.startswith("Ka "))
    assert ka.split()[1:6] == ["1/(M·s)", "100000", "1200", "83.3", "900"]
    assert any(line.startswith("KD ") and line.endswith("100 nM") for line in lines)
    row = next(line for line in lines if line.startswith("20 nM"))
    assert "(fixed)" in row and "0.01 ± 0.03" in row
    assert "residual SD 0.1" in text and "degrees of freedom 174" in text
    assert "warning: Rmax of curve 2 ended on its upper limit" in text


def test_capacities_and_bulks_are_in_the_unit_of_the_responses(result):
    # A BLI export measures nm: the capacity and the bulks are in nm too.
    result.curves = [replace(c, unit="nm") for c in result.curves]
    lines = format_table(result, "run1.frd").splitlines()
    assert next(line for line in lines if line.startswith("Rmax ")).split()[1] == "nm"
    assert "Bulk (nm)" in next(line for line in lines if line.startswith("curve "))
    units = {p["name"]: p["unit"] for p in fit_record(result)["parameters"]}
    assert units["Rmax"] == units["Bulk"] == "nm" and units["Kd"] == "1/s"


def test_correlated_pair_is_named_in_the_table_and_the_json(result):
    """Ka and Rmax at r = −0.995 (flagged), Kd independent of both; the
    per-curve Bulk does not enter the matrix of the globals."""
    se = {"Ka": 1200.0, "Kd": 2e-4, "Rmax": 0.3, "Bulk": 0.03}
    names = [("Ka", None), ("Kd", None), ("Rmax", None), ("Bulk", 1)]
    r = np.eye(4)
    r[0, 2] = r[2, 0] = -0.995
    r[1, 3] = r[3, 1] = 0.999
    s = np.array([se[n] for n, _ in names])
    result.covariance = r * np.outer(s, s)
    result.covariance_parameters = names
    text = format_table(result)
    assert "Ka and Rmax are determined only together (r = -0.9950" in text
    assert "Bulk" not in text.split("correlation")[1].split("\n")[0]
    record = fit_record(result)
    assert record["correlation"]["parameters"] == ["Ka", "Kd", "Rmax"]
    assert record["correlation"]["flagged"] == [{"parameters": ["Ka", "Rmax"],
                                                 "r": pytest.approx(-0.995)}]
    assert np.allclose(record["correlation"]["matrix"], r[:3, :3])
    # FitResult.to_dict() is the same record with the arrays added.
    full = result.to_dict()
    assert set(record) <= set(full) and full["parameters"] == record["parameters"]
    assert len(full["curves"][0]["time"]) == 60 and "history" in full


@pytest.mark.parametrize("kinds", [
    "e", "eoo", "oeo", "o",     # e an error, o a fit; the head waits for the first fit
])
def test_batch_summaries_written_as_results_come_are_the_summaries_of_all(tmp_path, result,
                                                                        kinds):
    from kinfit.report import BatchSummaries, EncodedRecord, EncodedRow, write_json

    done = []
    for k, kind in enumerate(kinds):
        name = f"run{k}.txt"
        if kind == "e":
            done.append({"row": error_row(name, "broken", "standard"),
                         "record": {"file": name, "error": "broken"}})
        else:
            row, record = fit_row(result, name), fit_record(result, name)
            # encoded where the fit ran, or not
            done.append({"row": EncodedRow.of(row) if k % 2 else row,
                         "record": EncodedRecord.of(record) if k % 2 == 0 else record})
    command = {"argv": ["batch", "runs"]}
    whole = tmp_path / "whole"
    whole.mkdir()
    write_csv([d["row"] for d in done], whole / "summary.csv")
    write_json([d["record"] for d in done], whole / "summary.json", command=command)
    with BatchSummaries(tmp_path, command) as summaries:
        for k in range(0, len(done), 2):
            summaries.add(done[k:k + 2])
        assert not (tmp_path / "summary.json").exists()     # not before the end

    def unstamped(path):
        return [line for line in path.read_text().split("\n") if '"written"' not in line]

    assert (tmp_path / "summary.csv").read_bytes() == (whole / "summary.csv").read_bytes()
    assert unstamped(tmp_path / "summary.json") == unstamped(whole / "summary.json")
    json.loads((tmp_path / "summary.json").read_text())
