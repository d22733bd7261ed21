"""The kinfit command end to end through its launcher, with the real
library: the demo, a fit with report and plot, a batch over a folder with
one broken file, and the same batch on a local Dask cluster."""

import csv
import json
import os
import subprocess
import sys

import pytest

from cli_support import ROOT, instrument_file

LAUNCHER = ROOT / "scripts" / "kinfit"


def library_problem():
    try:
        from kinfit import _library
        _library.load()
    except ImportError as e:
        return f"the kinfit package has no library binding: {e}"
    except OSError as e:
        return f"the kinfit library is not built: {str(e).splitlines()[0]}"
    return None


pytestmark = pytest.mark.skipif(library_problem() is not None,
                                reason=str(library_problem()))


def run(*args, cwd, timeout=240):
    return subprocess.run([str(LAUNCHER), *map(str, args)], cwd=cwd, capture_output=True,
                          text=True, timeout=timeout, stdin=subprocess.DEVNULL)


def test_demo_prints_the_table_and_writes_the_plot(tmp_path):
    done = run("demo", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    ka = next(line for line in out.splitlines() if line.startswith("Ka "))
    kd = next(line for line in out.splitlines() if line.startswith("Kd "))
    assert float(ka.split()[2]) == pytest.approx(2e5, rel=0.05)     # the data's truth
    assert float(kd.split()[2]) == pytest.approx(2e-3, rel=0.05)
    assert "KD " in out and "nM" in out
    plot = tmp_path / "demo.png"
    assert plot.stat().st_size > 20_000 and "demo.png" in out
    other = tmp_path / "elsewhere"
    assert run("demo", "--output", other, cwd=tmp_path).returncode == 0
    assert (other / "demo.png").exists()


def test_fit_with_report_and_plot(tmp_path):
    data = instrument_file(tmp_path, concs=(0, 25, 50, 100, 200), unit="nM")
    done = run("fit", data, "--association-start", "20", "--dissociation-start", "80",
               "--report", "fit.json", "--plot", "fit.png", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    doc = json.loads((tmp_path / "fit.json").read_text())
    (fit,) = doc["fits"]
    values = {p["name"]: p for p in fit["parameters"] if p["curve"] is None}
    assert values["Ka"]["value"] == pytest.approx(1e5, rel=0.02)
    assert values["Kd"]["value"] == pytest.approx(1e-2, rel=0.02)
    assert fit["derived"]["KD"]["value"] == pytest.approx(1e-7, rel=0.03)
    assert doc["library_version"] and fit["file"] == str(data)
    assert (tmp_path / "fit.png").stat().st_size > 20_000
    done = run("fit", data, "--association-start", "20", "--dissociation-start", "80",
               "--model", "dissociation", "--report", "fit.csv", cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    (row,) = csv.DictReader(open(tmp_path / "fit.csv", newline=""))
    assert row["model"] == "dissociation" and float(row["Kd"]) == pytest.approx(1e-2, rel=0.02)


def batch_folder(tmp_path):
    folder = tmp_path / "runs"
    folder.mkdir()
    for k, top in enumerate((100, 200, 400)):
        instrument_file(folder, f"run{k + 1}.txt", concs=(0, top / 4, top / 2, top))
    (folder / "run0-broken.txt").write_text("Cycle 1 5 nM_X\tCycle 1 5 nM_Y\n0\t1\n1\toops\n")
    (folder / "notes.md").write_text("not data")
    return folder


def read_summary(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def test_batch_fits_every_file_and_skips_the_broken_one(tmp_path):
    folder = batch_folder(tmp_path)
    done = run("batch", folder, "--association-start", "20", "--dissociation-start", "80",
               "--output", "out", "--jobs", "3", "--plots", cwd=tmp_path)
    assert done.returncode == 2, done.stderr
    assert "run0-broken.txt, line 3, column 2: 'oops' is not a number (skipped)" in done.stderr
    assert "Traceback" not in done.stderr and "3 of 4 files fitted" in done.stdout
    rows = read_summary(tmp_path / "out" / "summary.csv")
    assert [r["file"] for r in rows] == ["run0-broken.txt", "run1.txt", "run2.txt", "run3.txt"]
    assert [r["status"] for r in rows] == ["error", "ok", "ok", "ok"]
    for r in rows[1:]:
        assert float(r["Ka"]) == pytest.approx(1e5, rel=0.02)
        assert (tmp_path / "out" / (r["file"] + ".png")).stat().st_size > 20_000
    assert not (tmp_path / "out" / "run0-broken.txt.png").exists()
    doc = json.loads((tmp_path / "out" / "summary.json").read_text())
    assert doc["fits"][0]["error"].endswith("is not a number")


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_batch_on_a_dask_cluster_matches_the_local_run(tmp_path, monkeypatch):
    distributed = pytest.importorskip("distributed")
    folder = batch_folder(tmp_path)
    marks = ("--association-start", "20", "--dissociation-start", "80", "--no-progress")
    local = run("batch", folder, *marks, "--output", "local", cwd=tmp_path)
    assert local.returncode == 2, local.stderr
    # the workers are separate processes: they must find the package too
    monkeypatch.setenv("PYTHONPATH", str(ROOT / "python"))
    with distributed.LocalCluster(host="127.0.0.1", n_workers=2, threads_per_worker=1,
                                  processes=True, dashboard_address=None) as cluster:
        remote = run("batch", folder, *marks, "--output", "dask", "--scheduler",
                     cluster.scheduler_address, "--plots", cwd=tmp_path, timeout=180)
    assert remote.returncode == 2, remote.stderr
    assert read_summary(tmp_path / "dask" / "summary.csv") == \
        read_summary(tmp_path / "local" / "summary.csv")
    assert sorted(p.name for p in (tmp_path / "dask").glob("*.png")) == \
        ["run1.txt.png", "run2.txt.png", "run3.txt.png"]
    # Without --plots: the summaries alone.
    assert not list((tmp_path / "local").glob("*.png"))
    assert "one plot per file" not in local.stdout


def test_unreachable_scheduler_is_a_clear_failure(tmp_path):
    folder = batch_folder(tmp_path)
    done = run("batch", folder, "--scheduler", "tcp://127.0.0.1:9", "--connect-timeout", "2",
               "--no-progress",
               "--association-start", "20", "--dissociation-start", "80", cwd=tmp_path,
               timeout=120)
    assert done.returncode == 1 and "cannot reach the Dask scheduler" in done.stderr
    assert "Traceback" not in done.stderr


@pytest.mark.filterwarnings("ignore::DeprecationWarning")
def test_a_cluster_that_cannot_run_kinfit_fails_at_once(tmp_path):
    """No workers, or a worker without the package (which would die on the
    first task): one line and exit status 1, not a batch that never ends."""
    distributed = pytest.importorskip("distributed")
    folder = batch_folder(tmp_path)
    args = ("--connect-timeout", "5", "--no-progress", "--association-start", "20",
            "--dissociation-start", "80")
    with distributed.LocalCluster(host="127.0.0.1", n_workers=0,
                                  dashboard_address=None) as cluster:
        address = cluster.scheduler_address
        empty = run("batch", folder, "--scheduler", address, *args, cwd=tmp_path, timeout=120)
        env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
        worker = subprocess.Popen(
            [sys.executable, "-m", "distributed.cli.dask_worker", address, "--nworkers", "1",
             "--nthreads", "1", "--no-dashboard"], cwd="/", env=env,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            bare = run("batch", folder, "--scheduler", address, *args, cwd=tmp_path,
                       timeout=120)
        finally:
            worker.terminate()
            worker.wait(timeout=60)
    assert empty.returncode == 1 and "has no workers" in empty.stderr, empty.stderr
    assert bare.returncode == 1 and "cannot import kinfit" in bare.stderr, bare.stderr
    assert "Traceback" not in empty.stderr + bare.stderr


def test_a_reader_that_goes_away_stops_the_table_not_the_outputs(tmp_path):
    """`kinfit fit … --report r.json | head -1`: the pipe closes before the
    table is printed; the report is written all the same, without a word."""
    data = instrument_file(tmp_path, concs=(0, 25, 50, 100, 200))
    done = subprocess.Popen([str(LAUNCHER), "fit", str(data), "--report", "r.json"],
                            cwd=tmp_path, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    done.stdout.close()
    err = done.stderr.read()
    assert done.wait(timeout=240) == 0 and err == ""
    assert json.loads((tmp_path / "r.json").read_text())["fits"][0]["status"] == "ok"


def test_batch_into_its_own_folder_keeps_every_plot_and_never_reads_its_summary(tmp_path):
    folder = tmp_path / "runs"
    folder.mkdir()
    instrument_file(folder, "run1.txt", concs=(0, 25, 50, 100))
    instrument_file(folder, "run1.csv", concs=(0, 50, 100, 200))
    marks = ("--association-start", "20", "--dissociation-start", "80", "--no-progress",
             "--output", folder, "--plots")
    for _ in range(2):      # the second run finds the first one's outputs beside the data
        done = run("batch", folder, *marks, cwd=tmp_path)
        assert done.returncode == 0, done.stderr
        assert "2 of 2 files fitted" in done.stdout
    assert [r["file"] for r in read_summary(folder / "summary.csv")] == ["run1.csv", "run1.txt"]
    assert (folder / "run1.txt.png").exists() and (folder / "run1.csv.png").exists()
