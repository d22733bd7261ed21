"""Finding the libraries, and models missing from a build."""

import pytest

import kinfit
from conftest import ROOT
from kinfit import _library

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
