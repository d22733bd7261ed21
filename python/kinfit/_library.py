"""Finding and loading the two shared libraries: the fitting library
(``libkinfit.so``, the five fitting functions) and its companion
``libkinfit_eval.so``, which evaluates the models' curves and derivatives
with the same model code.

Where they are looked for, in this order:

1. ``KINFIT_LIBRARY``: the path of the fitting library, or a directory
   holding it. When it is set, nothing else is tried. The model-curve library
   is looked for next to it, unless ``KINFIT_EVAL_LIBRARY`` names it.
2. Next to this package: the copies `pip install .` builds into it.
3. The build directory of the source tree: ``build/src`` relative to the
   repository that holds this package.

A library that cannot be found or loaded raises `LibraryNotFound`, whose
message lists every path tried and why each failed.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

from . import _records as rec

FITTING_ENV = "KINFIT_LIBRARY"
EVAL_ENV = "KINFIT_EVAL_LIBRARY"

_PACKAGE_DIR = Path(__file__).resolve().parent
_REPOSITORY = _PACKAGE_DIR.parent.parent


class LibraryNotFound(OSError):
    """A kinfit shared library could not be found or loaded. `tried` lists
    (path, reason) for every place that was looked at."""

    def __init__(self, what: str, tried: list[tuple[str, str]], hint: str = "") -> None:
        self.what = what
        self.tried = list(tried)
        lines = [f"cannot load the {what}; tried:"]
        lines += [f"  {path}: {reason}" for path, reason in tried]
        if hint:
            lines.append(hint)
        super().__init__("\n".join(lines))


class ModelNotAvailable(NotImplementedError):
    """The loaded library has no fitting function (or no model curves) for a
    model: it was built without that model."""


def _file_name(stem: str) -> str:
    if sys.platform == "win32":
        return f"{stem}.dll"
    if sys.platform == "darwin":
        return f"lib{stem}.dylib"
    return f"lib{stem}.so"


FITTING_FILE = _file_name("kinfit")
EVAL_FILE = _file_name("kinfit_eval")


def _fitting_candidates() -> list[Path]:
    explicit = os.environ.get(FITTING_ENV)
    if explicit:
        path = Path(explicit)
        return [path / FITTING_FILE if path.is_dir() else path]
    return [_PACKAGE_DIR / FITTING_FILE, _REPOSITORY / "build" / "src" / FITTING_FILE]


def _eval_candidates(fitting_path: Path) -> list[Path]:
    explicit = os.environ.get(EVAL_ENV)
    if explicit:
        path = Path(explicit)
        return [path / EVAL_FILE if path.is_dir() else path]
    return [fitting_path.parent / EVAL_FILE]


def _open(candidates: list[Path], what: str, hint: str) -> tuple[ctypes.CDLL, Path]:
    tried: list[tuple[str, str]] = []
    for path in candidates:
        if not path.is_file():
            tried.append((str(path), "no such file"))
            continue
        try:
            return ctypes.CDLL(str(path)), path
        except OSError as error:
            tried.append((str(path), f"cannot be loaded ({error})"))
    raise LibraryNotFound(what, tried, hint)


_HINT = (
    f"Build the libraries (cmake -S . -B build && cmake --build build) or set "
    f"{FITTING_ENV} to the path of {FITTING_FILE}."
)


@dataclass
class Libraries:
    """The loaded pair, with the C signatures declared."""

    fitting: ctypes.CDLL
    evaluation: ctypes.CDLL
    fitting_path: Path
    eval_path: Path

    @property
    def version(self) -> str:
        """The version the model-curve library reports ("MAJOR.MINOR.PATCH"),
        or "" for a library too old to report one."""
        function = getattr(self.evaluation, "KinfitEvalVersion", None)
        return function().decode("ascii") if function is not None else ""

    def fit(self, model_id: int, title: str, arrowhead: bool = False) -> "OutcomeFit":
        """The fit of a model through the model-curve library's fit entry: the
        same bytes as the model's fitting function, and how the fit ended.
        With `arrowhead`, the entry that solves the normal equations by
        blocks (equal to rounding, not bit for bit)."""
        name = "KinfitEvalFitArrowhead" if arrowhead else "KinfitEvalFit"
        return OutcomeFit(self.eval_function(name, title), model_id)

    def fitting_function(self, name: str, model: str):
        try:
            return getattr(self.fitting, name)
        except AttributeError:
            raise ModelNotAvailable(
                f"the {model} model is not available in this build of kinfit: "
                f"{self.fitting_path} has no {name}"
            ) from None

    def eval_function(self, name: str, model: str):
        try:
            return getattr(self.evaluation, name)
        except AttributeError:
            raise ModelNotAvailable(
                f"model curves of the {model} model are not available in this build of "
                f"kinfit: {self.eval_path} has no {name}"
            ) from None


@dataclass
class FitOutcome:
    """How a fit ended, as the library's driver counted it: `termination` is
    one of rec.TERMINATIONS' names."""

    termination: str
    iterations: int
    accepted_steps: int
    rejected_steps: int
    free_parameters: int
    initial_sum_of_squares: float
    sum_of_squares: float
    damping: float
    last_increment_norm: float


class OutcomeFit:
    """Called as a fitting function is (record, tolerance, iterations[,
    progress]); keeps the outcome of the last call in `outcome`."""

    def __init__(self, function, model_id: int) -> None:
        self._function = function
        self._model_id = model_id
        self.outcome: Optional[FitOutcome] = None

    def __call__(self, record, tolerance: float, max_iterations: int, progress=None) -> None:
        raw = rec.KinfitEvalFitOutcome()
        status = self._function(self._model_id, record, tolerance, max_iterations, progress,
                                ctypes.byref(raw))
        if status == rec.EVAL_OUT_OF_MEMORY:
            raise MemoryError("the kinfit library ran out of memory during the fit")
        if status != rec.EVAL_OK:
            raise ModelNotAvailable(f"the model-curve library does not know model {self._model_id}")
        self.outcome = outcome_of(raw)


def outcome_of(raw) -> FitOutcome:
    """The FitOutcome of a KinfitEvalFitOutcome record."""
    return FitOutcome(
        termination=rec.TERMINATIONS.get(raw.Termination, f"code {raw.Termination}"),
        iterations=raw.Iterations, accepted_steps=raw.AcceptedSteps,
        rejected_steps=raw.RejectedSteps, free_parameters=raw.FreeParameterCount,
        initial_sum_of_squares=raw.InitialSumOfSquares, sum_of_squares=raw.SumOfSquares,
        damping=raw.Damping, last_increment_norm=raw.LastIncrementNorm)


def dissociation_level(curve, association_start: float, dissociation_start: float) -> float:
    """The library's estimate of the response a curve (a FittingCurveModel
    element) dissociates from, as its fits take it."""
    return load().evaluation.KinfitEvalDissociationLevel(
        ctypes.byref(curve), association_start, dissociation_start)


def dissociation_levels(curve_array, association_start: float,
                        dissociation_start: float) -> list[float]:
    """dissociation_level of every curve of an array of FittingCurveModel,
    in one call where the library has KinfitEvalDissociationLevels."""
    function = getattr(load().evaluation, "KinfitEvalDissociationLevels", None)
    if function is None:
        return [dissociation_level(curve, association_start, dissociation_start)
                for curve in curve_array]
    levels = (ctypes.c_double * len(curve_array))()
    function(curve_array, len(curve_array), association_start, dissociation_start, levels)
    return levels[:]


_lock = threading.Lock()
# Keyed by the setting of the two variables, as load() reads it.
_cache: dict[tuple, Libraries] = {}

# load() is asked for many times per fit. Where os.environ keeps the
# process environment as a dict of encoded names and values (POSIX), the
# setting is read from that dict directly, without encoding the names and
# decoding the values on every call; it is the mapping os.environ's own
# reads and writes go through, so a change made through os.environ is seen
# at once.
_ENVIRON = os.environ
_RAW = getattr(_ENVIRON, "_data", None) if os.name == "posix" else None
_RAW_FITTING, _RAW_EVAL = os.fsencode(FITTING_ENV), os.fsencode(EVAL_ENV)
if not isinstance(_RAW, dict):
    _RAW = None


def load() -> Libraries:
    """The libraries, loaded once per setting of the environment variables."""
    # The key: the values of FITTING_ENV and EVAL_ENV, None when unset.
    if _RAW is not None and os.environ is _ENVIRON:
        key = (_RAW.get(_RAW_FITTING), _RAW.get(_RAW_EVAL))
    else:
        key = (os.environ.get(FITTING_ENV), os.environ.get(EVAL_ENV))
    # Asked for many times per fit: once loaded, no lock.
    loaded = _cache.get(key)
    if loaded is not None:
        return loaded
    with _lock:
        if key not in _cache:
            fitting, fitting_path = _open(_fitting_candidates(), "kinfit fitting library", _HINT)
            evaluation, eval_path = _open(
                _eval_candidates(fitting_path), "kinfit model-curve library", _HINT
            )
            libraries = Libraries(fitting, evaluation, fitting_path, eval_path)
            _declare(libraries)
            _cache[key] = libraries
        return _cache[key]


def _declare(libraries: Libraries) -> None:
    """argtypes and restype of every function present; absent ones (models
    not in this build) are reported when they are used."""
    c_double, c_int32, c_void = ctypes.c_double, ctypes.c_int32, None
    dp = ctypes.POINTER(ctypes.c_double)
    fitting = {
        "FittingOfStandardModel": [ctypes.POINTER(rec.FittingParametersModel), c_double,
                                   c_int32, ctypes.POINTER(rec.FittingProcessVisualizationModel)],
        "FittingOfMasstransportModel": [ctypes.POINTER(rec.FittingParametersModel), c_double,
                                        c_int32,
                                        ctypes.POINTER(rec.FittingProcessVisualizationModel)],
        "FittingOfDissociationModel": [ctypes.POINTER(rec.FittingParametersModel), c_double,
                                       c_int32,
                                       ctypes.POINTER(rec.FittingProcessVisualizationModel)],
        "FittingOfBiExponentialModel": [ctypes.POINTER(rec.FittingBiExponentialModelParameters),
                                        c_double, c_int32],
        "FittingOfHeterogenousAnalyteModel": [
            ctypes.POINTER(rec.HeterogenousFittingModelParameters), c_double, c_int32,
            ctypes.POINTER(rec.HeterogenousFittingProcessVizualizationModel)],
    }
    for name, argtypes in fitting.items():
        function = getattr(libraries.fitting, name, None)
        if function is not None:
            function.argtypes = argtypes
            function.restype = c_void
    curve_args = [c_int32, dp, dp, dp]
    evaluation = {
        "KinfitEvalGlobalParameterCount": ([c_int32], c_int32),
        "KinfitEvalLocalParameterCount": ([c_int32], c_int32),
        "KinfitEvalVersion": ([], ctypes.c_char_p),
        "KinfitEvalFit": ([c_int32, ctypes.c_void_p, c_double, c_int32, ctypes.c_void_p,
                           ctypes.POINTER(rec.KinfitEvalFitOutcome)], c_int32),
        "KinfitEvalFitArrowhead": ([c_int32, ctypes.c_void_p, c_double, c_int32,
                                    ctypes.c_void_p, ctypes.POINTER(rec.KinfitEvalFitOutcome)],
                                   c_int32),
        "KinfitEvalDissociationLevel": (
            [ctypes.POINTER(rec.FittingCurveModel), c_double, c_double], c_double),
        "KinfitEvalDissociationLevels": (
            [ctypes.c_void_p, c_int32, c_double, c_double, ctypes.c_void_p], c_int32),
        "KinfitEvalCurveChecks": ([dp, dp, c_int32, dp], c_int32),
        "KinfitEvalAssociationLevel": ([dp, dp, c_int32, c_double, c_double, dp], c_int32),
        "KinfitEvalNormalTerms": ([dp, dp, dp, c_int32, c_int32, ctypes.POINTER(c_int32),
                                   c_int32, dp, dp], c_int32),
        "KinfitEvalStandardCurve": (
            [ctypes.POINTER(rec.FittingParametersModel)] + curve_args, c_double),
        "KinfitEvalMasstransportCurve": (
            [ctypes.POINTER(rec.FittingParametersModel)] + curve_args, c_double),
        "KinfitEvalDissociationCurve": (
            [ctypes.POINTER(rec.FittingParametersModel)] + curve_args, c_double),
        "KinfitEvalBiExponentialCurve": (
            [ctypes.POINTER(rec.FittingBiExponentialModelParameters)] + curve_args, c_double),
        "KinfitEvalHeterogeneousCurve": (
            [ctypes.POINTER(rec.HeterogenousFittingModelParameters)] + curve_args, c_double),
    }
    single_cycle = ctypes.POINTER(rec.SingleCycleParameters)
    evaluation.update({
        "KinfitEvalSingleCycleLocalCount": ([single_cycle], c_int32),
        "KinfitEvalFitSingleCycle": (
            [single_cycle, c_double, c_int32, ctypes.POINTER(rec.SingleCycleProgress),
             ctypes.POINTER(rec.KinfitEvalFitOutcome)], c_int32),
        "KinfitEvalSingleCycleCurve": ([single_cycle] + curve_args, c_double),
        "KinfitEvalModelCount": ([], c_int32),
        "KinfitEvalModelAt": ([c_int32], ctypes.POINTER(rec.ModelInfo)),
        "KinfitEvalModelById": ([c_int32], ctypes.POINTER(rec.ModelInfo)),
        "KinfitEvalObservationCount": ([c_int32, ctypes.POINTER(rec.VectorFit), c_int32],
                                       c_int32),
        "KinfitEvalVectorCurve": ([c_int32, ctypes.POINTER(rec.VectorFit)] + curve_args,
                                  c_double),
    })
    for name, (argtypes, restype) in evaluation.items():
        function = getattr(libraries.evaluation, name, None)
        if function is not None:
            function.argtypes = argtypes
            function.restype = restype


def _text(value: Optional[bytes]) -> str:
    return value.decode("utf-8") if value else ""


def model_descriptions(libraries: Libraries) -> list[dict]:
    """The registry as the model-curve library publishes it: one plain dict
    per model, in registry order (see kinfit_eval.h for the fields)."""
    count_function = getattr(libraries.evaluation, "KinfitEvalModelCount", None)
    if count_function is None:
        raise ModelNotAvailable(f"{libraries.eval_path} publishes no model registry "
                                f"(KinfitEvalModelCount): it is older than this package; "
                                f"rebuild it (cmake --build build) or set {EVAL_ENV} "
                                f"to a current one")
    out = []
    for index in range(count_function()):
        info = libraries.evaluation.KinfitEvalModelAt(index).contents
        parameters = [{
            "name": _text(p.Name), "unit": _text(p.Unit), "field": _text(p.Field),
            "flags": int(p.Flags), "lower": float(p.Lower), "upper": float(p.Upper),
            "lower_field": _text(p.LowerField), "upper_field": _text(p.UpperField),
        } for p in info.Parameters[:info.ParameterCount]]
        derived = [{"name": _text(d.Name), "numerator": _text(d.Numerator),
                    "denominator": _text(d.Denominator), "unit": _text(d.Unit)}
                   for d in (info.Derived[:info.DerivedCount] if info.DerivedCount else [])]
        out.append({
            "id": int(info.Id), "name": _text(info.Name), "title": _text(info.Title),
            "record_kind": int(info.RecordKind),
            "fitting_function": _text(info.FittingFunction),
            "curve_function": _text(info.CurveFunction), "flags": int(info.Flags),
            "global_count": int(info.GlobalCount), "local_count": int(info.LocalCount),
            "parameters": parameters, "derived": derived,
        })
    return out
