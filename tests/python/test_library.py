"""Finding the libraries, models missing from a build, and the fit entry of
the model-curve library against the fitting library."""

import ctypes
import re

import pytest

import kinfit
from conftest import ROOT
from kinfit import _library, _models, _records, _registry

BUILD = ROOT / "build" / "src"


def _one_curve():
    t = [0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]
    return [kinfit.Curve(time=t, response=[0, 10, 20, 30, 35, 38, 30, 20], concentration=1e-7)]


def test_library_pointing_nowhere_lists_the_paths(monkeypatch, tmp_path):
    missing = tmp_path / "nowhere" / "libkinfit.so"
    monkeypatch.setenv("KINFIT_LIBRARY", str(missing))
    with pytest.raises(kinfit.LibraryNotFound) as caught:
        kinfit.fit_standard(_one_curve(), association_start=0, dissociation_start=4)
    message = str(caught.value)
    assert str(missing) in message
    assert "no such file" in message
    assert "KINFIT_LIBRARY" in message
    assert caught.value.tried == [(str(missing), "no such file")]


def test_directory_without_library(monkeypatch, tmp_path):
    monkeypatch.setenv("KINFIT_LIBRARY", str(tmp_path))
    with pytest.raises(kinfit.LibraryNotFound) as caught:
        _library.load()
    assert str(tmp_path / _library.FITTING_FILE) in str(caught.value)


def test_file_that_is_no_library(monkeypatch, tmp_path):
    fake = tmp_path / "libkinfit.so"
    fake.write_text("not a shared library")
    monkeypatch.setenv("KINFIT_LIBRARY", str(fake))
    with pytest.raises(kinfit.LibraryNotFound, match="cannot be loaded"):
        _library.load()


def test_default_search_lists_package_and_build_directory(monkeypatch, tmp_path):
    monkeypatch.delenv("KINFIT_LIBRARY", raising=False)
    monkeypatch.setattr(_library, "_PACKAGE_DIR", tmp_path / "package")
    monkeypatch.setattr(_library, "_REPOSITORY", tmp_path / "repository")
    monkeypatch.setattr(_library, "_cache", {})
    with pytest.raises(kinfit.LibraryNotFound) as caught:
        _library.load()
    tried = [path for path, _ in caught.value.tried]
    assert tried == [str(tmp_path / "package" / _library.FITTING_FILE),
                     str(tmp_path / "repository" / "build" / "src" / _library.FITTING_FILE)]


def test_eval_library_found_next_to_the_fitting_library(monkeypatch):
    monkeypatch.setenv("KINFIT_LIBRARY", str(BUILD / _library.FITTING_FILE))
    monkeypatch.delenv("KINFIT_EVAL_LIBRARY", raising=False)
    libraries = _library.load()
    assert libraries.eval_path == BUILD / _library.EVAL_FILE
    assert libraries.version.count(".") == 2


def test_model_missing_from_the_build(monkeypatch):
    # A library without any fitting function stands for a build without
    # the model.
    monkeypatch.setenv("KINFIT_LIBRARY", str(BUILD / _library.EVAL_FILE))
    monkeypatch.setenv("KINFIT_EVAL_LIBRARY", str(BUILD / _library.EVAL_FILE))
    with pytest.raises(kinfit.ModelNotAvailable,
                       match="standard one-site model is not available in this build"):
        kinfit.fit_standard(_one_curve(), association_start=0, dissociation_start=4)


def test_model_curves_missing_from_the_build(monkeypatch):
    # Without the model-curve library there is no registry to describe the
    # models either.
    monkeypatch.setenv("KINFIT_LIBRARY", str(BUILD / _library.FITTING_FILE))
    monkeypatch.setenv("KINFIT_EVAL_LIBRARY", str(BUILD / _library.FITTING_FILE))
    with pytest.raises(kinfit.ModelNotAvailable, match="publishes no model registry"):
        kinfit.fit_biexponential(_one_curve(), association_start=0, dissociation_start=4)


_DEMO = str(ROOT / "python" / "kinfit" / "data" / "demo_sensorgrams.txt")


@pytest.mark.parametrize("argv", [["--help"], ["fit", "--help"], ["demo"], ["fit", _DEMO],
                                  ["compare", _DEMO, "--models", "standard,one-to-one"]])
def test_command_line_over_a_library_older_than_the_package(monkeypatch, capsys, tmp_path,
                                                            argv):
    # The model choices come from the registry; an older model-curve library
    # has none. Help must still print, and a fit must say in one line which
    # library is stale and what to do, never show a traceback.
    from kinfit import cli

    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("KINFIT_LIBRARY", str(BUILD / _library.FITTING_FILE))
    monkeypatch.setenv("KINFIT_EVAL_LIBRARY", str(BUILD / _library.FITTING_FILE))
    try:
        code = cli.main(argv)
    except SystemExit as e:  # --help
        code = e.code
    out, err = capsys.readouterr()
    assert "Traceback" not in out + err
    if "--help" in argv:
        assert code == 0 and "usage: kinfit" in out
    else:
        assert code == 1
        assert len(err.strip().splitlines()) == 1
        assert _library.FITTING_FILE in err and "rebuild" in err
        assert not list(tmp_path.iterdir())


def _project_version():
    text = (ROOT / "CMakeLists.txt").read_text()
    return re.search(r"project\(kinfit VERSION (\d+\.\d+\.\d+)", text).group(1)


def test_version_is_the_one_the_library_reports():
    libraries = _library.load()
    assert libraries.version == _project_version()
    assert libraries.version == libraries.evaluation.KinfitEvalVersion().decode()


def _standard_record(curves):
    """A standard-model record over `curves` (kept alive by the caller)."""
    points = []
    array = (_records.FittingCurveModel * len(curves))()
    for element, curve in zip(array, curves):
        pts = (_records.CurvePoint * len(curve))(*zip(curve.time, curve.response))
        points.append(pts)
        element.PointCount = len(curve)
        element.Points = pts
        element.Concentration = curve.concentration
    record = _records.FittingParametersModel(
        CurveCount=len(curves), Curves=array, AssociationStart=60.0, DissociationStart=360.0,
        Ka=1e5, Kd=1e-2, Rmax=50.0, RmaxGlobal=1, KdMin=1e-7)
    progress = _records.FittingProcessVisualizationModel()
    histories = []
    for name, _ in progress._fields_[1:]:
        if name.endswith("History"):
            buffer = (ctypes.c_float * (40 * len(curves)))()
            histories.append(buffer)
            setattr(progress, name, buffer)
    return record, progress, (points, array, histories)


def _image(record, progress, keep):
    """The bytes the fit may write, addresses left out."""
    points, array, histories = keep
    fields = [bytes(getattr(record, name)) if isinstance(getattr(record, name), ctypes.Array)
              else getattr(record, name) for name, _ in record._fields_ if name != "Curves"]
    curves = [[getattr(c, name) for name, _ in c._fields_ if name != "Points"] for c in array]
    return fields, curves, progress.SnapshotCount, [bytes(h) for h in histories]


def test_fit_entry_writes_the_bytes_of_the_shipped_fitting_function():
    """The two shipped libraries, each with its own copy of the driver."""
    libraries = _library.load()
    curves = kinfit.datasets.load("onesite")
    by_export = _standard_record(curves)
    libraries.fitting.FittingOfStandardModel(ctypes.byref(by_export[0]), 1e-8, 200,
                                             ctypes.byref(by_export[1]))
    by_entry = _standard_record(curves)
    fit = libraries.fit(_registry.model("standard").id, "standard one-site")
    fit(ctypes.byref(by_entry[0]), 1e-8, 200, ctypes.byref(by_entry[1]))
    assert repr(_image(*by_export)) == repr(_image(*by_entry))
    outcome = fit.outcome
    assert outcome.iterations == outcome.accepted_steps + outcome.rejected_steps
    assert by_entry[1].SnapshotCount == (outcome.iterations + 4) // 5
    assert outcome.sum_of_squares < outcome.initial_sum_of_squares


def test_fit_entry_refuses_an_unknown_model():
    fit = _library.load().fit(17, "seventeenth")
    with pytest.raises(kinfit.ModelNotAvailable, match="model 17"):
        fit(None, 1e-8, 10)


# The modules that lay out the records and call the libraries; everything
# above them works on NumPy arrays and dataclasses.
BINDING = {"_library", "_records", "_models", "_vector_model", "_blocks",
           "_single_cycle_record", "_curve_checks"}


def test_only_the_binding_modules_use_ctypes():
    import ast

    users = set()
    for path in (ROOT / "python" / "kinfit").rglob("*.py"):
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            names = ([a.name for a in node.names] if isinstance(node, ast.Import)
                     else [node.module or ""] if isinstance(node, ast.ImportFrom) else [])
            if any(n.split(".")[0] == "ctypes" for n in names):
                users.add(path.relative_to(ROOT / "python" / "kinfit").with_suffix("").as_posix())
    assert users and users <= BINDING, sorted(users - BINDING)
