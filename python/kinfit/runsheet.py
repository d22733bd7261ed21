"""The run sheet of `kinfit batch --sheet plan.csv|plan.xlsx`: one row per
fit, the results one row per plan row in the order of the sheet, each with
its status.

The first row names the columns (any order, case and spaces ignored); every
column but `files` may be left out or left blank, and then the command
line's option applies. Lists in a cell are separated by semicolons (numbers
also by commas or spaces).

| column | meaning |
|---|---|
| `name` | label of the row in the results (default: `row N`) |
| `files` | data files or folders, relative to the sheet's folder |
| `curves` | curves to fit by number, name, sensor or flow cell |
| `conc`, `unit` | concentrations of the curves and their unit |
| `mw` | molecular weight of the analyte (Da) |
| `reference` | reference curve, sensor, flow cell or channel to subtract |
| `double_reference` | `yes` (the nearest preceding blank) or a blank curve |
| `association_start`, `dissociation_start` | the marks, s in the file's times |
| `window` | fitted window relative to the injection, `start..end` (either may be empty) |
| `model` | model name, as `--model` takes it |
| `rmax` | `global` or `local` |
| `fix` | parameters held at their start values |
| `every` | fit every N-th point |
| `format` | the file format, as `--format` takes it |

A sheet with an unknown column or a value that does not parse stops before
any fit, naming the cell. A row whose data cannot be read or fitted gets the
status `error` with the reason, and the others go on; a fitted row carries
its fit's status.
"""

from __future__ import annotations

import csv
import io
import re
import sys
from dataclasses import dataclass, replace
from pathlib import Path
from typing import Any, Callable, Optional, Sequence

from .readers.errors import InputError

COLUMNS = ("name", "files", "curves", "conc", "unit", "mw", "reference", "double_reference",
           "association_start", "dissociation_start", "window", "model", "rmax", "fix",
           "every", "format")
YES = {"yes", "y", "true", "1", "auto", "x"}
NO = {"no", "n", "false", "0", ""}


@dataclass
class PlanRow:
    number: int            # the row of the sheet (1-based; the header is row 1)
    name: str
    files: list[str]
    opts: Any              # cli.Options


def _key(header: str) -> str:
    return re.sub(r"[\s\-]+", "_", header.strip().lower())


def read_cells(path: Path) -> tuple[str, list[list[Optional[str]]]]:
    """(sheet name, rows of cell texts) of a CSV file or the first sheet of
    a workbook."""
    if path.suffix.lower() == ".xlsx":
        from .readers.array import _read_xlsx

        sheet, rows = _read_xlsx(path)
        return sheet, [[None if v is None else _cell_text(v) for v in row] for row in rows]
    try:
        text = path.read_bytes().decode("utf-8-sig")
    except UnicodeDecodeError:
        text = path.read_bytes().decode("cp1252", errors="replace")
    except OSError as e:
        raise InputError(f"cannot read the run sheet: {e.strerror}", file=str(path)) from None
    first = text.splitlines()[0] if text.strip() else ""
    delimiter = max((",", ";", "\t"), key=first.count)
    return "", [list(r) for r in csv.reader(io.StringIO(text), delimiter=delimiter)]


def _cell_text(value: Any) -> str:
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


class _Cells:
    """Locates a cell of the sheet in error messages."""

    def __init__(self, path: Path, sheet: str, columns: dict[str, int]) -> None:
        self.path, self.sheet, self.columns = path, sheet, columns

    def error(self, row: int, key: str, message: str) -> InputError:
        from .readers.array import column_letter

        col = self.columns[key]
        where = (f"sheet '{self.sheet}', cell {column_letter(col)}{row}" if self.sheet
                 else f"row {row}, column '{key}'")
        return InputError(f"{where}: {message}", file=str(self.path))


def _numbers(text: str) -> list[float]:
    return [float(p) for p in re.split(r"[;,\s]+", text.strip()) if p]


def _items(text: str) -> list[str]:
    return [p.strip() for p in text.split(";") if p.strip()]


def _window(text: str) -> tuple[Optional[float], Optional[float]]:
    a, sep, b = text.partition("..")
    if not sep:
        a, sep, b = text.partition(";")
    if not sep:
        raise ValueError
    return (float(a) if a.strip() else None, float(b) if b.strip() else None)


def read_sheet(path: str | Path, defaults: Any, models: Optional[Sequence[str]],
               formats: Sequence[str]) -> list[PlanRow]:
    """The rows of the sheet as fits: `defaults` (cli.Options) with the
    row's cells in place of the options they name. `models` are the names
    the `model` column takes (None: not checked here, the fit reports an
    unknown model)."""
    path = Path(path)
    if not path.is_file():
        raise InputError("the run sheet does not exist", file=str(path))
    sheet, rows = read_cells(path)
    while rows and not any((c or "").strip() for c in rows[0]):
        rows.pop(0)
    if not rows:
        raise InputError("the run sheet is empty", file=str(path))
    columns: dict[str, int] = {}
    from .readers.array import column_letter

    for j, header in enumerate(rows[0]):
        key = _key(header or "")
        if not key:
            continue
        if key not in COLUMNS:
            where = f"sheet '{sheet}', cell {column_letter(j)}1" if sheet else f"column {j + 1}"
            raise InputError(f"{where}: unknown column '{header}' (known: "
                             f"{', '.join(COLUMNS)})", file=str(path))
        columns[key] = j
    if "files" not in columns:
        raise InputError("the run sheet has no 'files' column", file=str(path))
    cells = _Cells(path, sheet, columns)
    plan = []
    for i, row in enumerate(rows[1:], start=2):
        values = {k: (row[j] if j < len(row) and row[j] is not None else "").strip()
                  for k, j in columns.items()}
        if not any(values.values()):
            continue
        plan.append(_plan_row(i, values, cells, path.parent, defaults, models, formats))
    if not plan:
        raise InputError("the run sheet has no rows to fit", file=str(path))
    return plan


def _plan_row(number: int, values: dict[str, str], cells: _Cells, base: Path, defaults: Any,
              models: Optional[Sequence[str]], formats: Sequence[str]) -> PlanRow:
    opts = replace(defaults, fix=list(defaults.fix), curves=list(defaults.curves))

    def parsed(key: str, parse: Callable[[str], Any], what: str) -> Any:
        try:
            return parse(values[key])
        except (ValueError, InputError):
            raise cells.error(number, key, f"'{values[key]}' is not {what}") from None

    files = _items(values["files"])
    if not files:
        raise cells.error(number, "files", "no data file given")
    files = [str(Path(f)) if Path(f).is_absolute() else str(base / f) for f in files]
    changes: dict[str, Any] = {}
    if values.get("curves"):
        changes["curves"] = _items(values["curves"])
    if values.get("conc"):
        changes["conc"] = parsed("conc", _numbers, "a list of numbers")
    if values.get("unit"):
        from .readers.units import check_unit

        parsed("unit", check_unit, "a known concentration unit")
        changes["unit"] = values["unit"]
    for key, field in (("mw", "mw"), ("association_start", "association_start"),
                       ("dissociation_start", "dissociation_start")):
        if values.get(key):
            changes[field] = parsed(key, float, "a number")
    if values.get("reference"):
        changes["reference"] = values["reference"]
    if "double_reference" in values:
        text = values["double_reference"]
        if text.lower() in YES:
            changes["double_reference"] = "auto"
        elif text.lower() in NO:
            pass
        else:
            changes["double_reference"] = text
    if values.get("window"):
        changes["crop_start"], changes["crop_end"] = parsed(
            "window", _window, "a window 'start..end'")
    if values.get("model"):
        if models is not None and values["model"] not in models:
            raise cells.error(number, "model", f"unknown model '{values['model']}' (known: "
                                               f"{', '.join(models)})")
        changes["model"] = values["model"]
    if values.get("rmax"):
        if values["rmax"].lower() not in ("local", "global"):
            raise cells.error(number, "rmax", f"'{values['rmax']}' is not local or global")
        changes["rmax"] = values["rmax"].lower()
    if values.get("fix"):
        changes["fix"] = [p for p in re.split(r"[;,\s]+", values["fix"]) if p]
    if values.get("every"):
        every = parsed("every", int, "a whole number")
        if every < 1:
            raise cells.error(number, "every", "must be 1 or more")
        changes["every"] = every
    if values.get("format"):
        if values["format"] not in formats:
            raise cells.error(number, "format", f"unknown format '{values['format']}'")
        changes["format"] = values["format"]
    if changes.get("conc") is not None and not (changes.get("unit") or defaults.unit):
        raise cells.error(number, "conc", "concentrations need a unit (the 'unit' column or "
                                          "--unit)")
    return PlanRow(number, values.get("name") or f"row {number}", files,
                   replace(opts, **changes))


def fit_plan_row(row: PlanRow, plot_format: str = "png") -> dict:
    """Fits one row; never raises for bad input, so one row cannot stop the
    sheet."""
    from . import cli
    from .plotting import plot_result
    from .report import error_row, fit_record, fit_row

    label = f"{row.name}"
    try:
        result, _ = cli.analyse(row.files, row.opts)
        result.settings["file"] = ", ".join(row.files)
        result.settings["plan_row"] = row.number
        buf = io.BytesIO()
        plot_result(result, buf, format=plot_format, title=label,
                    response_unit=cli.response_unit(result))
        csv_row = fit_row(result, label)
        record = fit_record(result, label)
        record["plan_row"] = row.number
        usable = getattr(result, "ok", True)
        return {"row": csv_row, "record": record, "plot": buf.getvalue(), "error": None,
                "exit": 0 if usable else cli.EXIT_UNUSABLE,
                "flag": None if usable else f"{result.status}: {result.message}"}
    except InputError as e:
        message, code = str(e.located(", ".join(row.files))), cli.EXIT_INPUT
    except cli.FitFailure as e:
        message, code = str(e), cli.EXIT_FAILURE
    except Exception as e:   # a fault of one row's fit must not end the sheet
        message, code = f"{type(e).__name__}: {e}", cli.EXIT_FAILURE
    return {"row": error_row(label, message, row.opts.model),
            "record": {"file": label, "plan_row": row.number, "error": message},
            "plot": None, "error": message, "exit": code, "flag": None}


def plot_name(row: PlanRow, plot_format: str) -> str:
    safe = re.sub(r"[^\w.\-]+", "_", row.name).strip("_") or "row"
    return f"{row.number:03d}-{safe}.{plot_format}"


def run_sheet(args: Any, defaults: Any, models: Optional[Sequence[str]],
              formats: Sequence[str]) -> int:
    """`kinfit batch --sheet`: fits every row (in local processes, or on the
    Dask cluster of `--scheduler`), writes
    summary.csv and summary.json in the order of the sheet and one plot per
    fitted row; the exit status is the worst of the rows' (as for a batch
    over a folder)."""
    from concurrent.futures import ProcessPoolExecutor

    from tqdm import tqdm

    from .outputs import check_outputs, write_bytes
    from .report import write_csv, write_json

    for option, value in (("--html", getattr(args, "html", None)),
                          ("--iso-plot", getattr(args, "iso_plot", None))):
        if value:
            raise InputError(f"{option} is not available with --sheet")
    plan = read_sheet(args.sheet, defaults, models, formats)
    out = Path(args.output)
    out.mkdir(parents=True, exist_ok=True)
    data_files = [Path(f) for r in plan for f in r.files if Path(f).is_file()]
    check_outputs([(out / "summary.csv", "summary"), (out / "summary.json", "summary")]
                  + [(out / plot_name(r, args.plot_format), "plot") for r in plan],
                  inputs=data_files + [Path(args.sheet)])
    from .batch_run import usable_cores

    workers = max(1, min(args.jobs or usable_cores(), len(plan)))
    with tqdm(total=len(plan), desc="fitting", unit="row", disable=args.no_progress,
              file=sys.stderr) as progress:
        if getattr(args, "scheduler", None):
            done = _run_dask(plan, args, progress)
        elif workers == 1:
            done = []
            for r in plan:
                done.append(fit_plan_row(r, args.plot_format))
                progress.update(1)
        else:
            with ProcessPoolExecutor(max_workers=workers) as pool:
                futures = [pool.submit(fit_plan_row, r, args.plot_format) for r in plan]
                done = []
                for fut in futures:       # in the order of the sheet
                    done.append(fut.result())
                    progress.update(1)
    failed = flagged = 0
    for r, d in zip(plan, done):
        d["row"] = {"plan_row": r.number, **d["row"]}
        if d["error"]:
            failed += 1
            print(f"kinfit: row {r.number} ({r.name}): {d['error']}", file=sys.stderr)
            continue
        if d["flag"]:
            flagged += 1
            print(f"kinfit: row {r.number} ({r.name}): {d['flag']}", file=sys.stderr)
        write_bytes(out / plot_name(r, args.plot_format), d["plot"])
    _write_rows(out / "summary.csv", [d["row"] for d in done], write_csv)
    write_json([d["record"] for d in done], out / "summary.json",
               command={"argv": ["batch"] + sys.argv[2:], "sheet": str(args.sheet)})
    fitted = len(plan) - failed
    print(f"{fitted} of {len(plan)} rows fitted: {fitted - flagged} ok, {flagged} flagged, "
          f"{failed} failed; results in {out}/ (summary.csv, summary.json, one plot per row)")
    from .cli import worst_exit

    return worst_exit([d["exit"] for d in done])


def _run_dask(plan: list[PlanRow], args: Any, progress: Any) -> list[dict]:
    from .cli import FitFailure
    from .cluster import ClusterError, connect

    try:
        client = connect(args.scheduler, args.connect_timeout)
    except ClusterError as e:
        raise FitFailure(str(e)) from None
    try:
        futures = client.map(fit_plan_row, plan, plot_format=args.plot_format, pure=False)
        done = []
        for fut in futures:          # in the order of the sheet
            done.append(fut.result())
            progress.update(1)
        return done
    finally:
        client.close()


def _write_rows(path: Path, rows: list[dict], write_csv: Callable) -> None:
    """The batch summary's columns with the plan row in front."""
    from .outputs import atomic_write
    from .report import CSV_COLUMNS

    with atomic_write(path, "w", newline="", encoding="utf-8") as f:
        writer = csv.DictWriter(f, fieldnames=["plan_row"] + list(CSV_COLUMNS),
                                extrasaction="ignore")
        writer.writeheader()
        for row in rows:
            writer.writerow(row)
