"""Reports of fits: a readable table for the terminal, JSON with everything
(values, errors, statistics, settings, file names, versions) and CSV with
one row per fit under stable column names."""

from __future__ import annotations

import csv
import datetime as _dt
import io
import json
import math
from math import isfinite
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Iterable, Iterator, Optional, Sequence

import numpy as np

from . import _checks as checks, _registry, assessment
from .outputs import OutputError, atomic_write
from .types import FitResult
from .units_display import molar, unit_in

PACKAGE_VERSION = "0.1.0"

CSV_STATISTICS = ("n_curves", "n_points", "n_free", "dof", "sum_of_squares", "chi2",
                  "residual_sd", "ResidualError")


def csv_parameters() -> tuple[str, ...]:
    """Global parameters of every model in registry order; each gets a
    value, a standard-error and a library-error column in every CSV
    whatever the model."""
    return _registry.report_parameters()


def csv_derived() -> tuple[str, ...]:
    return _registry.report_derived()


@dataclass(frozen=True)
class _CsvFacts:
    """The columns of every CSV row and the parameters and derived
    constants they are made of, for one catalogue of models."""

    columns: tuple[str, ...]
    parameters: tuple[str, ...]
    derived: tuple[str, ...]


_csv_cache: list[Any] = [None, None]      # the catalogue, its _CsvFacts


def _csv_facts() -> _CsvFacts:
    # Worked out once per catalogue of models: every row asks for them.
    models = _registry.models()
    if _csv_cache[0] is not models:
        # A derived constant that is also a model's parameter (the steady-state
        # KD) shares that parameter's columns: every header is unique.
        parameters = tuple(csv_parameters())
        every_derived = tuple(csv_derived())
        derived = [d for d in every_derived if d not in parameters]
        columns = tuple(
            ["file", "status", "message", "model"] + list(CSV_STATISTICS)
            + [f"{p}{s}" for p in parameters for s in ("", "_se", "_library_error")]
            + [f"{d}{s}" for d in derived for s in ("", "_se")]
            + ["warnings"])
        _csv_cache[:] = [models, _CsvFacts(columns, parameters, every_derived)]
    return _csv_cache[1]


def csv_columns() -> list[str]:
    return list(_csv_facts().columns)


def __getattr__(name: str):
    # The column list is read from the registry when first asked for.
    if name == "CSV_COLUMNS":
        return tuple(csv_columns())
    raise AttributeError(name)


_PLAIN = (str, int, bool, type(None))


def _clean(value: Any) -> Any:
    """JSON-safe copy: NaN and infinities become None, numpy scalars and
    arrays plain numbers and lists."""
    # The plain types a record is mostly made of, by their exact type first;
    # the items of lists and dicts too, without a call for each.
    kind = type(value)
    if kind is float:
        return value if isfinite(value) else None
    if kind in _PLAIN:
        return value
    if kind is list or kind is tuple:
        return [v if (t := type(v)) is str or (t is float and isfinite(v)) or t is int
                or v is None or t is bool else _clean(v) for v in value]
    if kind is dict:
        return {k if type(k) is str else str(k):
                v if (t := type(v)) is str or (t is float and isfinite(v)) or t is int
                or v is None or t is bool else _clean(v) for k, v in value.items()}
    if isinstance(value, dict):
        return {str(k): _clean(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [_clean(v) for v in value]
    if isinstance(value, np.ndarray):
        kind = value.dtype.kind
        if kind in "iub" or (kind == "f" and value.dtype.itemsize <= 8
                             and np.isfinite(value).all()):
            return value.tolist()       # plain numbers already, none to replace
        return _clean(value.tolist())
    if isinstance(value, (np.floating, float)):
        f = float(value)
        return f if isfinite(f) else None
    if isinstance(value, np.integer):
        return int(value)
    if isinstance(value, (np.bool_,)):
        return bool(value)
    if isinstance(value, Path):
        return str(value)
    return value


def fit_record(result: FitResult, file: Optional[str] = None, *,
               arrays: bool = False) -> dict:
    """Everything about one fit as a JSON-safe dict: the one JSON shape of a
    fit, in reports and in FitResult.to_dict(). `arrays` adds the data, the
    fitted curves, the residuals and the iteration history."""
    stats = dict(result.statistics)
    correlation = assessment.correlation(result)
    units: dict[str, str] = {}

    def unit(name: str) -> str:  # each curve's parameters share their unit
        if name not in units:
            units[name] = unit_in(name, result)
        return units[name]

    # "number" is how the messages (Shift[4], curve 4) name the curve: its
    # place in the input, blanks and dropped curves counted.
    curves = [{"name": c.name, "number": checks.number(i, c),
               "concentration_molar": c.concentration, "points": len(c)}
              for i, c in enumerate(result.curves)]
    if arrays:
        for i, (entry, c) in enumerate(zip(curves, result.curves)):
            entry.update(time=c.time, response=c.response,
                         fitted=result.fitted[i] if i < len(result.fitted) else None,
                         residuals=result.residuals[i] if i < len(result.residuals) else None)
    record = {
        "file": file if file is not None else result.settings.get("file"),
        "model": result.model,
        **outcome_fields(result),
        "parameters": [{
            "name": p.name, "curve": p.curve, "value": p.value,
            "unit": unit(p.name),
            "standard_error": p.standard_error, "library_error": p.library_error,
            "t_value": p.t_value, "free": p.free, "at_limit": p.at_limit,
        } for p in result.parameters],
        "derived": {name: {"value": v, "standard_error": e, "unit": unit(name)}
                    for name, (v, e) in result.derived.items()},
        "statistics": stats,
        "covariance": {"parameters": [list(p) for p in result.covariance_parameters],
                       "matrix": result.covariance},
        "correlation": {"parameters": correlation.names, "matrix": correlation.matrix,
                        "flagged": [{"parameters": [a, b], "r": r}
                                    for a, b, r in correlation.flagged]},
        "curves": curves,
        "warnings": list(result.warnings),
        "library_errors": getattr(result, "library_errors", {}),
        "response_scale": result.response_scale,
        "settings": result.settings,
        "library_version": result.library_version,
    }
    if arrays:
        record["history"] = result.history
    return _clean(record)


def outcome_fields(result: FitResult) -> dict:
    """How the fit ended and whether it is usable, as every report says it."""
    outcome = result.outcome
    return {
        "status": result.status, "message": result.message, "converged": result.converged,
        "termination": result.termination,
        "iterations": outcome.iterations if outcome is not None else None,
        "accepted_steps": outcome.accepted_steps if outcome is not None else None,
        "rejected_steps": outcome.rejected_steps if outcome is not None else None,
        "refits": result.settings.get("refits", 0),
    }


def fit_row(result: FitResult, file: Optional[str] = None) -> dict:
    """One CSV row (every column of CSV_COLUMNS; blank where not applicable)."""
    facts = _csv_facts()
    row = dict.fromkeys(facts.columns, "")
    row.update(file=file if file is not None else result.settings.get("file", ""),
               status=result.status, message=result.message, model=result.model,
               n_curves=len(result.curves))
    for key in CSV_STATISTICS:
        if key in result.statistics:
            row[key] = _number(result.statistics[key])
    first: dict[str, Any] = {}      # the first global parameter of each name
    for p in result.parameters:
        if p.curve is None:
            first.setdefault(p.name, p)
    for name in facts.parameters:
        p = first.get(name)
        if p is not None:
            row[name] = _number(p.value)
            row[f"{name}_se"] = _number(p.standard_error)
            row[f"{name}_library_error"] = _number(p.library_error)
    if "ResidualError" not in result.statistics:
        p = first.get("ResidualError")
        if p is not None:
            row["ResidualError"] = _number(p.value)
    for name in facts.derived:
        if name in result.derived:
            v, e = result.derived[name]
            row[name], row[f"{name}_se"] = _number(v), _number(e)
    row["warnings"] = "; ".join(result.warnings)
    return row


def error_row(file: str, message: str, model: str = "") -> dict:
    row = {c: "" for c in csv_columns()}
    row.update(file=file, status="error", message=message, model=model)
    return row


def _number(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, (int, np.integer)) and not isinstance(value, bool):
        return str(int(value))
    f = float(value)
    return repr(f) if math.isfinite(f) else ""


@dataclass(frozen=True)
class EncodedRow:
    """A CSV row as the line write_csv gives it, encoded where the fit ran
    (as EncodedRecord is)."""

    text: str

    @classmethod
    def of(cls, row: dict) -> "EncodedRow":
        # As csv.DictWriter (extrasaction="ignore") writes it: the columns
        # in order, blank where the row has none.
        buffer = io.StringIO(newline="")
        csv.writer(buffer).writerow([row.get(c, "") for c in _csv_facts().columns])
        return cls(buffer.getvalue())


def write_csv(rows: Iterable["dict | EncodedRow"], path: str | Path) -> None:
    with atomic_write(path, "w", newline="", encoding="utf-8") as out:
        writer = csv.DictWriter(out, fieldnames=csv_columns(), extrasaction="ignore")
        writer.writeheader()
        for row in rows:
            if isinstance(row, EncodedRow):
                out.write(row.text)
            else:
                writer.writerow(row)


@dataclass(frozen=True)
class EncodedRecord:
    """A fit record as its JSON text, encoded where the fit ran: a batch's
    workers encode their records in parallel, and the text travels back
    faster than the nested dict."""

    text: str
    library_version: str = ""

    @classmethod
    def of(cls, record: dict) -> "EncodedRecord":
        # A cleaned record is a tree of fresh containers: no cycle to look for.
        return cls(json.dumps(record, allow_nan=False, check_circular=False),
                   record.get("library_version") or "")

    def get(self, key: str, default: Any = None) -> Any:
        """A field of the record, as dict.get gives it."""
        if key == "library_version":
            return self.library_version or default
        return self.decoded().get(key, default)

    def decoded(self) -> dict:
        return json.loads(self.text)


def as_record(record: "dict | EncodedRecord") -> dict:
    """The record as a dict, decoded if it was encoded."""
    return record.decoded() if isinstance(record, EncodedRecord) else record


def write_json(records: Sequence["dict | EncodedRecord"], path: str | Path, *,
               command: Optional[dict] = None) -> None:
    """Writes fit records (see `fit_record`; error entries are dicts with
    "file" and "error"; either may come encoded) with the versions and the
    time of writing."""
    library = next((r.get("library_version") for r in records if r.get("library_version")), "")
    doc = {
        "kinfit_version": PACKAGE_VERSION,
        "library_version": library,
        "written": _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds"),
        "command": _clean(command or {}),
        "fits": list(records),
    }
    with atomic_write(path, "w", encoding="utf-8") as out:
        # Piece by piece: a batch's document is megabytes, and joined into
        # one text first it would be copied several times over.
        out.writelines(_pieces(doc))


def _pieces(doc: dict) -> Iterator[str]:
    """The document indented at its top level and each fit on a line of its
    own, in pieces: the fits are encoded by the json module's C encoder,
    which an indent throughout would give up for the pure-Python one
    (seconds for a batch of some hundred fits)."""
    yield "{"
    items = list(doc.items())
    for i, (key, value) in enumerate(items):
        comma = "," if i + 1 < len(items) else ""
        if key == "fits":
            if not value:
                yield f'\n  "fits": []{comma}'
                continue
            yield '\n  "fits": [\n    '
            for k, r in enumerate(value):
                if k:
                    yield ",\n    "
                yield r.text if isinstance(r, EncodedRecord) else json.dumps(r, allow_nan=False)
            yield f"\n  ]{comma}"
        else:
            yield f"\n  {json.dumps(key)}: {json.dumps(value, allow_nan=False)}{comma}"
    yield "\n}\n"


class BatchSummaries:
    """summary.csv and summary.json of a batch, written as its results come
    in, in the files' order, while the later files are still being fitted:
    each goes to a temporary file that replaces the summary only when
    `close` is reached (see outputs.atomic_write), so that a batch that
    fails leaves the previous summaries as they were. The two files hold
    what write_csv and write_json would write of all the results at once;
    "written" is when the writing began."""

    def __init__(self, folder: Path, command: dict) -> None:
        import contextlib

        with contextlib.ExitStack() as files:
            # Closed in the opposite order: the CSV is written first, and when
            # it fails the JSON is not written either.
            self._json = files.enter_context(
                atomic_write(folder / "summary.json", "w", encoding="utf-8"))
            self._csv = files.enter_context(
                atomic_write(folder / "summary.csv", "w", newline="", encoding="utf-8"))
            self._files = files.pop_all()
        self._rows = csv.DictWriter(self._csv, fieldnames=csv_columns(), extrasaction="ignore")
        self._rows.writeheader()
        self._command = command
        self._written = _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds")
        # The document's head names the library of the first fit: records
        # wait here until one that names it has come.
        self._waiting: list["dict | EncodedRecord"] = []
        self._fits = 0
        self._syncer = _Syncer([(self._json, folder / "summary.json"),
                                (self._csv, folder / "summary.csv")])

    def __enter__(self) -> "BatchSummaries":
        return self

    def __exit__(self, kind, value, trace) -> bool:
        if kind is not None:
            self._syncer.stop()
            return bool(self._files.__exit__(kind, value, trace))
        self.close()
        return False

    def add(self, done: Sequence[dict]) -> None:
        """The next results of the batch, in order (dicts with "row" and
        "record", as cli.batch_one gives them)."""
        for d in done:
            row = d["row"]
            if isinstance(row, EncodedRow):
                self._csv.write(row.text)
            else:
                self._rows.writerow(row)
            if self._waiting is not None:
                self._waiting.append(d["record"])
                if d["record"].get("library_version"):
                    self._head(d["record"].get("library_version"))
            else:
                self._fit(d["record"])
        self._syncer.written()

    def _head(self, library: str) -> None:
        waiting, self._waiting = self._waiting, None
        doc = {"kinfit_version": PACKAGE_VERSION, "library_version": library,
               "written": self._written, "command": _clean(self._command), "fits": waiting}
        # Everything but the end of the list and of the document: more fits
        # follow.
        self._json.writelines(list(_pieces(doc))[:-2])
        self._fits = len(waiting)

    def _fit(self, record: "dict | EncodedRecord") -> None:
        self._json.write(",\n    " if self._fits else '\n  "fits": [\n    ')
        self._json.write(record.text if isinstance(record, EncodedRecord)
                         else json.dumps(record, allow_nan=False))
        self._fits += 1

    def close(self) -> None:
        if self._waiting is not None:
            self._head("")
        self._json.write('\n  ]\n}\n' if self._fits else '\n  "fits": []\n}\n')
        try:
            self._syncer.stop()
        except BaseException as e:
            self._files.__exit__(type(e), e, e.__traceback__)
            raise
        self._files.close()


class _Syncer:
    """Syncs what has been written of some files to disk in a thread of its
    own, each time another SYNC_BYTES have been written to them together,
    so that the syncs at the end find little left to do (the summaries of a
    batch of hundreds of files are megabytes, and the last sync waits for
    all that is unsynced). A failed sync is raised by `stop`: the files must
    not be put in place then."""

    SYNC_BYTES = 1 << 18

    def __init__(self, files: Sequence[tuple[Any, Path]]) -> None:
        import threading

        self._files = list(files)
        self._since = self._position()
        self._wake = threading.Event()
        self._stopping = False
        self._failure: Optional[BaseException] = None
        self._thread: Optional[threading.Thread] = None

    def _position(self) -> int:
        return sum(out.tell() for out, _ in self._files if out.seekable())

    def written(self) -> None:
        """Called after a write: a sync in the background when enough is new."""
        position = self._position()
        if position - self._since < self.SYNC_BYTES or self._failure is not None:
            return
        self._since = position
        for out, _ in self._files:
            out.flush()
        if self._thread is None:
            import threading

            self._thread = threading.Thread(target=self._run, name="kinfit sync", daemon=True)
            self._thread.start()
        self._wake.set()

    def _run(self) -> None:
        import os

        files = [(out.fileno(), path) for out, path in self._files]
        while True:
            self._wake.wait()
            self._wake.clear()
            if self._stopping:
                return
            for fd, path in files:
                try:
                    os.fsync(fd)
                except OSError as e:
                    self._failure, self._path = e, path
                    return

    def stop(self) -> None:
        if self._thread is not None:
            self._stopping = True
            self._wake.set()
            self._thread.join()
            self._thread = None
        if self._failure is not None:
            e = self._failure
            raise OutputError(f"cannot write {self._path}: {e.strerror or e} "
                              "(any earlier file of that name is unchanged)") from None


def write_report(results: Sequence[tuple[FitResult, str]], path: str | Path, *,
                 command: Optional[dict] = None) -> None:
    """JSON or CSV by the suffix of `path`."""
    suffix = Path(path).suffix.lower()
    if suffix == ".json":
        write_json([fit_record(r, f) for r, f in results], path, command=command)
    elif suffix == ".csv":
        write_csv([fit_row(r, f) for r, f in results], path)
    else:
        raise ValueError(f"a report is .json or .csv, not '{suffix or path}'")


def _fmt(value: float, digits: int = 4) -> str:
    """`value` rounded to `digits` significant digits, in plain notation
    from 1e-4 up to 1e10 (1200, not 1.2e+03)."""
    if value is None or not math.isfinite(value):
        return "—"
    return f"{float(f'{value:.{digits}g}'):.12g}"


def format_table(result: FitResult, file: Optional[str] = None) -> str:
    """The fit as text, the one rendering of a result (the command line and
    FitResult.table() print it): status and how the iteration ended, global
    parameters with the standard error, the t value and the library's own
    error; derived constants; per-curve parameters; statistics; the
    correlation of the free global parameters; warnings."""
    out = []
    name = file if file is not None else result.settings.get("file")
    count = len(result.curves)
    head = f"{result.model} model, {count} curve{'' if count == 1 else 's'}"
    if "n_points" in result.statistics:
        head += f", {int(result.statistics['n_points'])} points"
    out.append((f"{name}: " if name else "") + head)
    out += _status_lines(result)
    if result.response_scale != 1.0:
        out.append(f"responses divided by {result.response_scale:g} for the library; "
                   f"figures below in the data's units")
    out.append("")
    rows = [("parameter", "unit", "value", "std error", "t value", "library error", "note")]
    for p in result.parameters:
        if p.curve is not None:
            continue
        note = "fixed" if not p.free else (f"at {p.at_limit}" if p.at_limit else "")
        if not p.free and p.at_limit:
            note = f"held at {p.at_limit}"
        rows.append((p.name, unit_in(p.name, result), _fmt(p.value, 5),
                     _fmt(p.standard_error, 3),
                     _fmt(p.t_value, 3), _fmt(p.library_error, 3), note))
    for dname, (value, error) in result.derived.items():
        unit = unit_in(dname, result)
        rows.append((dname, unit, _fmt(value, 5), _fmt(error, 3), "", "",
                     molar(value) if unit == "M" else ""))
    out += _columns(rows)
    local = [p for p in result.parameters if p.curve is not None]
    if local:
        names = list(dict.fromkeys(p.name for p in local))
        out.append("")
        rows = [("curve", "conc") + tuple(f"{n} ({unit_in(n, result)})" if unit_in(n, result) else n
                                          for n in names)]
        for i, c in enumerate(result.curves):
            cells = [c.name or f"curve {i + 1}", molar(c.concentration)]
            for n in names:
                try:
                    p = result.parameter(n, i)
                except KeyError:
                    cells.append("")
                    continue
                err = f" ± {_fmt(p.standard_error, 2)}" if math.isfinite(p.standard_error) else ""
                cells.append(_fmt(p.value, 4) + (err if p.free else " (fixed)"))
            rows.append(tuple(cells))
        out += _columns(rows)
    s = result.statistics
    if s:
        out.append("")
        parts = []
        for key, label in (("chi2", "chi²"), ("sum_of_squares", "library sum of squares"),
                           ("residual_sd", "residual SD"), ("dof", "degrees of freedom"),
                           ("n_points", "points"), ("n_free", "free parameters"),
                           ("ResidualError", "library residual error")):
            if key in s:
                v = s[key]
                parts.append(f"{label} {int(v) if key in ('dof', 'n_points', 'n_free') else _fmt(v)}")
        out.append(", ".join(parts))
    out += _correlation_lines(result)
    for w in result.warnings:
        out.append(f"warning: {w}")
    return "\n".join(out)


def _status_lines(result: FitResult) -> list[str]:
    verdict = result.verdict()
    if verdict is None:
        return []
    lines = [f"status: {result.status}" + (f" ({result.message})" if result.message else ""),
             f"iteration: {verdict.termination_text}"]
    refits = result.settings.get("refits", 0)
    if refits:
        lines[-1] += (f", after {refits} refit{'s' if refits != 1 else ''} with "
                      f"{', '.join(result.settings.get('fixed_at_limit', []))} held "
                      f"(iterations per fit: "
                      f"{', '.join(map(str, result.settings.get('iterations_per_fit', [])))})")
    for status, message in verdict.findings[1:]:
        lines.append(f"  also {status}: {message}")
    return lines


def _correlation_lines(result: FitResult) -> list[str]:
    corr = assessment.correlation(result)
    if len(corr.names) < 2:
        return []
    rows = [("correlation",) + tuple(corr.names)]
    for i, n in enumerate(corr.names):
        rows.append((n,) + tuple(f"{corr.matrix[i, j]:.3f}" if math.isfinite(corr.matrix[i, j])
                                 else "—" for j in range(len(corr.names))))
    widths = [max(len(r[k]) for r in rows) for k in range(len(rows[0]))]
    lines = [""]
    for k, r in enumerate(rows):
        lines.append("  ".join([r[0].ljust(widths[0])]
                               + [c.rjust(w) for c, w in zip(r[1:], widths[1:])]).rstrip())
        if k == 0:
            lines.append("  ".join("-" * w for w in widths))
    for a, b, r in corr.flagged:
        lines.append(f"{a} and {b} are determined only together (r = {r:.4f}, "
                     f"|r| > {assessment.CORRELATION_FLAG:g})")
    return lines


def _columns(rows: Sequence[Sequence[str]]) -> list[str]:
    widths = [max(len(str(r[i])) for r in rows) for i in range(len(rows[0]))]
    lines = []
    for k, r in enumerate(rows):
        cells = [str(c).ljust(w) if i < 2 else str(c).rjust(w) for i, (c, w) in enumerate(zip(r, widths))]
        lines.append("  ".join(cells).rstrip())
        if k == 0:
            lines.append("  ".join("-" * w for w in widths))
    return lines
