"""`kinfit fit` on instrument files, with the real library: synthetic files
whose rate constants are known, broken files, and the real files."""

import json

import pytest

from instrument_files import REAL_BLR, REAL_FRD, bli_cycle, blr_streams, real, write_blr, write_frd
from kinfit import cli
from test_cli_end_to_end import library_problem

pytestmark = pytest.mark.skipif(library_problem() is not None, reason=str(library_problem()))


def fitted(report):
    record = json.loads(report.read_text())
    fit = record["fits"][0] if "fits" in record else record[0]
    return {p["name"]: p["value"] for p in fit["parameters"] if p["curve"] is None}, fit


def test_fit_of_a_compound_file_recovers_the_rate_constants(tmp_path, capsys):
    path = write_blr(tmp_path / "series.blr", blr_streams(concs=(0, 25, 50, 100, 200)))
    report = tmp_path / "fit.json"
    assert cli.main(["fit", str(path), "--double-reference", "--report", str(report)]) == 0
    values, fit = fitted(report)
    assert values["Ka"] == pytest.approx(1e5, rel=0.01)
    assert values["Kd"] == pytest.approx(1e-2, rel=0.01)
    assert values["Rmax"] == pytest.approx(50, rel=0.01)
    assert "double referencing: 'cycle 3 Subtracted Fc=2-1' minus 'cycle 2 Subtracted " \
           "Fc=2-1'" in capsys.readouterr().out


def test_compare_reads_a_compound_file_as_fit_does(tmp_path, capsys):
    # The file's own injection marks and double referencing, as for `fit`.
    path = write_blr(tmp_path / "series.blr", blr_streams(concs=(0, 25, 50, 100, 200)))
    report = tmp_path / "compare.json"
    cli.main(["compare", str(path), "--models", "one-to-one,two-state", "--double-reference",
              "--report", str(report)])
    fits = {f["model"]: f for f in json.loads(report.read_text())["fits"]}
    ka = next(p["value"] for p in fits["one-to-one"]["parameters"] if p["name"] == "Ka")
    assert ka == pytest.approx(1e5, rel=0.01)
    assert "double referencing" in capsys.readouterr().out


def test_compare_of_models_whose_windows_differ_ranks_them_on_the_shared_points(capsys):
    # With Shift free, a curve's window starts where each model's Shift puts
    # it: on the real compound file the models' windows differ.
    path = real(REAL_BLR)
    cli.main(["compare", str(path), "--models", "one-to-one,two-state"])
    out = capsys.readouterr().out
    assert "points all their windows hold" in out and "ΔAICc" in out
    assert "no model could be fitted" not in out and "cannot be ranked" not in out


def test_fit_of_a_sensor_folder_with_a_reference_sensor(tmp_path, capsys):
    for k, conc in enumerate((50e-9, 100e-9, 200e-9)):
        write_frd(tmp_path / f"A{k + 1}.frd", bli_cycle(10.0, conc), sensor=f"A{k + 1}")
    write_frd(tmp_path / "H1.frd", bli_cycle(10.0, 0.0, kinetic=False), sensor="H1",
              role="REFERENCE")
    report = tmp_path / "fit.json"
    assert cli.main(["fit", str(tmp_path), "--reference", "H1", "--report", str(report)]) == 0
    values, fit = fitted(report)
    assert values["Ka"] == pytest.approx(1e5, rel=0.01)
    assert values["Kd"] == pytest.approx(1e-2, rel=0.01)
    assert len(fit["curves"]) == 3


def test_a_time_unit_reaches_every_reading_and_is_refused_for_instrument_files(tmp_path,
                                                                              capsys):
    from cli_support import instrument_file

    # The same file read in minutes, thinned or not: thinning goes through
    # the instrument-file steps, which must read the times in the same unit.
    path = instrument_file(tmp_path)
    kd = []
    for extra in ([], ["--every", "2"]):
        report = tmp_path / f"fit{len(extra)}.json"
        assert cli.main(["fit", str(path), "--time-unit", "min", "--association-start", "1200",
                         "--dissociation-start", "4800", "--report", str(report)] + extra) == 0
        kd.append(fitted(report)[0]["Kd"])
    assert kd[0] == pytest.approx(1e-2 / 60, rel=0.02)
    assert kd[1] == pytest.approx(kd[0], rel=0.02)
    # A file that records its own time base takes no unit.
    blr = write_blr(tmp_path / "series.blr")
    capsys.readouterr()
    assert cli.main(["fit", str(blr), "--time-unit", "min"]) == 2
    assert "records its times in seconds" in capsys.readouterr().err


def test_broken_instrument_file_is_one_line_and_exit_2(tmp_path, capsys):
    path = write_frd(tmp_path / "cut.frd", bli_cycle(10.0, 5e-8))
    path.write_bytes(path.read_bytes()[:5000])
    assert cli.main(["fit", str(path)]) == 2
    err = capsys.readouterr().err.strip().splitlines()
    assert len(err) == 1 and err[0].startswith(f"kinfit: {path}, line ")


def test_real_frd_fit_runs(tmp_path, capsys):
    path = real(REAL_FRD)
    plot = tmp_path / "frd.png"
    assert cli.main(["fit", str(path), "--mw", "150000", "--curves", "1", "4", "7",
                     "--rmax", "local", "--plot", str(plot)]) == 0
    out = capsys.readouterr().out
    assert "3 curves" in out and "A1 cycle 4 wt A5" in out and plot.stat().st_size > 0


def test_real_blr_fit_runs_with_double_referencing_and_thinning(tmp_path, capsys):
    path = real(REAL_BLR)
    report = tmp_path / "blr.json"
    assert cli.main(["fit", str(path), "--double-reference", "--every", "5", "--fix", "Shift",
                     "--report", str(report)]) == 0
    values, fit = fitted(report)
    processing = fit["settings"]["preparation"]["processing"]
    assert processing["every"] == 5 and processing["double_reference"] == [
        "cycle 2 Subtracted Fc=2-1"]
    assert len(fit["curves"]) == 6
    assert 1e-11 < values["Kd"] / values["Ka"] < 1e-9


def test_fit_of_a_run_folder_with_a_reference_channel(tmp_path):
    from test_instrument_formats import write_run_folder

    folder = write_run_folder(tmp_path / "run", concs=(50e-9, 100e-9, 200e-9, 0.0))
    report = tmp_path / "fit.json"
    assert cli.main(["fit", str(folder), "--reference", "Channel4", "--report",
                     str(report)]) == 0
    values, fit = fitted(report)
    assert values["Ka"] == pytest.approx(1e5, rel=0.01)
    assert values["Kd"] == pytest.approx(1e-2, rel=0.01)
    assert [c["name"].split()[0] for c in fit["curves"]] == ["Channel1", "Channel2", "Channel3"]


@pytest.mark.parametrize("name", ["array.xlsx", "array.csv"])
def test_fit_of_an_array_workbook_with_concentrations_lowest_first(tmp_path, name):
    import numpy as np
    from instrument_files import one_site
    from test_instrument_formats import write_csv, write_xlsx

    concs = (200e-9, 50e-9, 100e-9)            # the curves in the sheet, by running number
    rows = [["Array"], [], []]
    columns = []
    for k, conc in enumerate(concs):
        running = sorted(concs).index(conc) + 1
        rows[1] += [f"Spot 3, Analyte B, dil {running} [{running}]", None]
        rows[2] += ["X", "Y"]
        t = np.arange(-20.0 + 0.3 * k, 120.0, 0.5)      # each curve on its own axis
        columns.append((t, 30 * one_site(t, conc)))
    for i in range(max(len(t) for t, _ in columns)):
        row = []
        for t, y in columns:
            row += [float(t[i]), float(y[i])] if i < len(t) else [None, None]
        rows.append(row)
    path = (write_xlsx if name.endswith(".xlsx") else write_csv)(tmp_path / name, rows)
    report = tmp_path / "fit.json"
    assert cli.main(["fit", str(path), "--conc", "100,50,200", "--unit", "nM",
                     "--association-start", "0", "--dissociation-start", "60",
                     "--report", str(report)]) == 0
    values, fit = fitted(report)
    assert [c["concentration_molar"] for c in fit["curves"]] == pytest.approx(list(concs))
    assert values["Ka"] == pytest.approx(1e5, rel=0.01)
    assert values["Kd"] == pytest.approx(1e-2, rel=0.01)


def test_fit_of_a_zipped_per_sensor_text_export(tmp_path):
    import zipfile

    import numpy as np
    from instrument_files import one_site

    t = np.arange(0.0, 140.0, 0.2)
    archive = tmp_path / "export.zip"
    with zipfile.ZipFile(archive, "w") as z:
        for well, conc in (("A1", 200e-9), ("B1", 100e-9), ("C1", 50e-9)):
            y = 5 * one_site(t - 20, conc, td=60.0)
            table = "\n".join(f"{a:.1f}\t{b:.6f}\t0" for a, b in zip(t, y))
            z.writestr(f"run/{well}Results.txt",
                       f"Concentration (M)\t{conc:.3E}\nStart\t20\nStop\t80\n"
                       f"kon\t9.9E4\n\nTime1\tData1\tFit1\n{table}\n")
    report = tmp_path / "fit.json"
    assert cli.main(["fit", str(archive), "--report", str(report)]) == 0
    values, fit = fitted(report)
    assert [c["name"] for c in fit["curves"]] == ["A1", "B1", "C1"]
    assert values["Ka"] == pytest.approx(1e5, rel=0.01)
    assert values["Kd"] == pytest.approx(1e-2, rel=0.01)
