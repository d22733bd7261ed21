"""The `kinfit` command: fit exported sensorgrams from the shell.

    kinfit fit FILE... --model standard --report fit.json --plot fit.png
    kinfit demo [--output DIR]
    kinfit batch DIR --model standard [--scheduler ADDRESS]

Bad input (a file that does not parse, an unknown unit, a missing
concentration, a curve too short to fit) gives one line naming file, line
and column, and exit status 2; `batch` reports such a file and goes on with
the others. A fit that ran but did not converge or is not usable is printed
and written with its status, and the command exits with 3. Internal errors
exit with 1. `batch` exits with the worst status of its files.
"""

from __future__ import annotations

import argparse
import io
import math
import os
import sys
import traceback
from dataclasses import dataclass, field, replace
from pathlib import Path
from typing import Any, Optional, Sequence

from ._library import LibraryNotFound, ModelNotAvailable
from .outputs import OutputError, check_outputs, write_bytes
from .prepare import Prepared, prepare
from .readers import FORMATS, InputError, read_file
from .readers.units import check_unit, to_molar
from .types import Curve, FitResult, changed

# The package's default kinetic model (the 1:1 model by its rate equations).
DEFAULT_MODEL = "one-to-one"
DATA_SUFFIXES = {".txt", ".tsv", ".csv", ".dat", ".xy", ".frd", ".blr", ".xlsx", ".zip"}
DEMO_FILE = Path(__file__).resolve().parent / "data" / "demo_sensorgrams.txt"
# The demo's method: injection at 60 s, end of injection at 240 s.
DEMO_PHASES = (60.0, 240.0)
DEMO_MODEL = "standard"

EXIT_INPUT = 2
EXIT_FAILURE = 1
# A fit ran, but did not converge or its values mean nothing.
EXIT_UNUSABLE = 3
# From the best exit status to the worst: a batch exits with its worst.
_EXIT_SEVERITY = (0, EXIT_UNUSABLE, EXIT_INPUT, EXIT_FAILURE)


def worst_exit(statuses: Sequence[int]) -> int:
    return max(statuses, key=_EXIT_SEVERITY.index, default=0)


def fit_exit(result: FitResult, where: str) -> int:
    """0 for a usable fit; else 3, with the reason on stderr in one line."""
    if result.ok:
        return 0
    print(f"kinfit: {where}: {result.status}: {result.message}", file=sys.stderr)
    return EXIT_UNUSABLE


class FitFailure(Exception):
    """The fit could not run (the fitting functions or the library are not
    available); not the user's input."""


@dataclass
class Options:
    """Everything a fit of one file (or one set of files) needs; picklable,
    so batch workers get the same settings."""

    model: str = DEFAULT_MODEL
    rmax: str = "global"
    format: str = "auto"
    conc: Optional[list[float]] = None
    unit: Optional[str] = None
    mw: Optional[float] = None
    association_start: Optional[float] = None
    dissociation_start: Optional[float] = None
    fix: list[str] = field(default_factory=list)
    start: dict[str, float] = field(default_factory=dict)
    baseline: bool = True
    baseline_window: Optional[float] = None
    blank: Any = "auto"
    drop: list[str] = field(default_factory=list)
    crop_start: Optional[float] = None
    crop_end: Optional[float] = None
    tolerance: float = 1e-6
    max_iterations: int = 200
    fraction: Optional[float] = None
    plateau_window: Optional[float] = None
    time_unit: Optional[str] = None
    curves: list[str] = field(default_factory=list)
    reference: Optional[str] = None
    double_reference: Optional[str] = None
    every: int = 1
    injections: Optional[str] = None
    schedule: Optional[str] = None
    bulk: str = "per-injection"


# --------------------------------------------------------------------------
# reading, preparing and fitting


@dataclass
class Read:
    """The curves of all files, the readers' warnings and the time unit of
    each file."""

    curves: list[Curve]
    notes: list[str]
    time_units: list[str]


def read_files(paths: Sequence[str], opts: Options) -> list[Curve]:
    """The curves of all files in order (see `read_inputs`)."""
    return read_inputs(paths, opts).curves


def read_inputs(paths: Sequence[str], opts: Options, *, text_files: bool = False) -> Read:
    """The curves of all files in order. `--conc` covers the curves of all
    files together, in file order, and then the files' own concentrations
    (and their units) are not looked at. `text_files`: the files are known
    to be no instrument files (see readers.read_file)."""
    if opts.unit is not None:
        check_unit(opts.unit)
    if opts.conc is not None and opts.unit is None:
        raise InputError("--conc needs --unit (nM, uM, ug/mL, ...)")
    given = opts.conc is not None
    curves: list[Curve] = []
    notes: list[str] = []
    units: list[str] = []
    for p in paths:
        found = read_file(p, format=opts.format, unit=opts.unit, mw=opts.mw,
                          require_concentration=not given, file_concentrations=not given,
                          time_unit=opts.time_unit, text_file=text_files)
        # Each curve knows its file, so that marks detected over several
        # files can be checked against each file's own.
        curves += [c if "file" in c.info else changed(c, info=dict(c.info, file=str(p)))
                   for c in found.curves]
        prefix = f"{p}: " if len(paths) > 1 else ""
        notes += [prefix + w for w in found.warnings]
        units.append(f"{prefix}times in {found.time.unit} ({found.time.source})"
                     + ("" if found.time.unit == "s" else ", converted to s"))
    if given:
        if len(opts.conc) != len(curves):
            where = paths[0] if len(paths) == 1 else ", ".join(paths)
            raise InputError(f"--conc gives {len(opts.conc)} concentrations but there are "
                             f"{len(curves)} curves", file=where)
        curves = [changed(c, concentration=to_molar(v, opts.unit, opts.mw))
                  for c, v in zip(curves, opts.conc)]
    return Read(curves, notes, units)


def _model_facts(model: str):
    from . import _registry

    try:
        return _registry.model(model)
    except ValueError as e:
        raise InputError(str(e)) from None
    except (OSError, ModelNotAvailable) as e:  # the libraries cannot be loaded or are stale
        raise FitFailure(str(e)) from None


def model_choices() -> Optional[tuple[str, ...]]:
    """The models of the registry, or None (no check here) when the
    libraries cannot be loaded or publish no registry: the fit reports that
    itself, and --help still works."""
    from . import _registry

    try:
        return _registry.names()
    except (OSError, ModelNotAvailable):
        return None


def prepare_for(model: str, curves: list[Curve], opts: Options) -> Prepared:
    facts = _model_facts(model)
    return prepare(
        curves, association_start=opts.association_start,
        dissociation_start=opts.dissociation_start, baseline=opts.baseline,
        baseline_window=opts.baseline_window, blank=opts.blank, drop=opts.drop,
        crop_start=opts.crop_start, crop_end=opts.crop_end,
        need_association=facts.needs_association,
        need_dissociation=facts.needs_dissociation)


def _fit_function(model: str):
    try:
        import kinfit
    except ImportError as e:  # pragma: no cover - the package itself is broken
        raise FitFailure(f"the kinfit package cannot be imported: {e}") from None
    name = "fit_" + model.replace("-", "_")
    fn = getattr(kinfit, name, None)
    if fn is None:
        raise FitFailure(f"kinfit.{name} is not available in this version of the "
                         "package: the fitting functions are missing")
    return fn


def fit_prepared(model: str, prep: Prepared, opts: Options, files: Sequence[str]) -> FitResult:
    fn = _fit_function(model)
    where = ", ".join(str(f) for f in files)
    kwargs: dict[str, Any] = dict(association_start=prep.association_start,
                                  dissociation_start=prep.dissociation_start,
                                  tolerance=opts.tolerance,
                                  max_iterations=opts.max_iterations)
    from . import guess

    facts = _model_facts(model)
    rates = guess.rate_names(model)
    if rates and set(rates) <= {name.lower() for name in opts.start}:
        # Every rate's start is given: the estimate would only be replaced
        # (the keywords keep its order).
        kwargs.update(dict.fromkeys(rates))
    else:
        kwargs.update(guess.rate_starts(model, prep.curves, prep.association_start,
                                        prep.dissociation_start))
    if any(p.capacity for p in facts.parameters):
        kwargs["rmax"] = opts.rmax
    allowed = guess.start_names(model)
    for name, value in opts.start.items():
        key = name.lower()
        if key not in allowed:
            raise InputError(f"--start {name}: the {model} model takes start values for "
                             f"{', '.join(allowed)}")
        if key == "rmax":
            value = value if opts.rmax == "global" else [value] * len(prep.curves)
        kwargs[key] = value
    if any(p.name == "Fraction" for p in facts.inputs):
        if opts.fraction is None:
            raise InputError(f"the {model} model needs --fraction: the share of the "
                             "first component (0 to 1), which is not fitted")
        kwargs["fraction"] = opts.fraction
    if facts.plateaus and opts.plateau_window is not None:
        kwargs["plateau_window"] = opts.plateau_window
    if opts.fix:
        kwargs["fix"] = list(opts.fix)
    import kinfit

    unavailable = tuple(e for e in (getattr(kinfit, "LibraryNotFound", None),
                                    getattr(kinfit, "ModelNotAvailable", None)) if e)
    try:
        result = fn(prep.curves, **kwargs)
    except unavailable as e:
        raise FitFailure(str(e)) from None
    except (ValueError, TypeError) as e:
        raise InputError(str(e), file=where) from None
    result.settings.update({
        "file": where, "files": [str(f) for f in files], "model": model,
        "preparation": prep.settings,
    })
    for note in prep.notes:
        if note not in result.warnings:
            result.warnings.append(note)
    result.warnings += _held_at_chosen_starts(result, opts)
    from . import assessment

    if result.verdict() is not None:
        assessment.add_findings(result.verdict(), assessment.mark_findings(result))
    return result


def _held_at_chosen_starts(result: FitResult, opts: Options) -> list[str]:
    """A line for each global parameter held by --fix at a start value the
    command chose (an estimate from the data or a default) rather than one
    given with --start: its value is then no measurement of anyone's. The
    steady-state Offset is held at 0, its natural value."""
    from ._registry import argument_name

    held = {name.lower() for name in opts.fix}
    given = {name.lower() for name in opts.start}
    return [f"{p.name} held at {p.value:.6g}, a start value kinfit chose from the data or its "
            f"defaults: give --start {argument_name(p.name)}=VALUE to hold it at a value "
            "of yours" for p in result.parameters
            if p.curve is None and not p.free and p.name.lower() in held
            and argument_name(p.name) not in given and p.name != "Offset"]


def _processed(files: list[str], opts: Options) -> Prepared:
    """Instrument files, reference subtraction, double referencing and
    thinning (see kinfit.processing), then the usual preparation."""
    from .processing import load

    marks_given = opts.association_start is not None or opts.dissociation_start is not None
    done = load(files, format=opts.format, conc=opts.conc, unit=opts.unit, mw=opts.mw,
                selection=opts.curves, reference=opts.reference, double=opts.double_reference,
                every=opts.every, marks_given=marks_given, time_unit=opts.time_unit)
    run = opts
    if done.association_start is not None:
        run = replace(run, association_start=done.association_start,
                      dissociation_start=done.dissociation_start)
    if done.blanks_subtracted:
        run = replace(run, blank=None)
    prep = prepare_for(opts.model, done.curves, run)
    prep.notes[:0] = done.notes
    prep.settings["processing"] = done.settings
    units = {c.unit for c in done.curves}
    if len(units) == 1 and "" not in units:
        prep.settings["response_unit"] = units.pop()
    return prep


def read_and_prepare(files: list[str], opts: Options) -> tuple[Prepared, list[str]]:
    """The curves of the files prepared for opts.model, through the
    instrument-file steps where they apply; and the time units read."""
    from .processing import needs_processing

    if needs_processing(files, selection=opts.curves, reference=opts.reference,
                        double=opts.double_reference, every=opts.every, format=opts.format):
        return _processed(files, opts), []
    # needs_processing has looked at each file: none is an instrument file.
    got = read_inputs(files, opts, text_files=True)
    prep = prepare_for(opts.model, got.curves, opts)
    prep.notes[:0] = got.notes
    return prep, got.time_units


def analyse(paths: Sequence[str], opts: Options) -> tuple[FitResult, Prepared]:
    """Reads, prepares and fits; InputError names the first file when the
    error does not know its file."""
    files = [str(p) for p in paths]
    if _model_facts(opts.model).scheduled:
        from .single_cycle_input import analyse as analyse_single_cycle

        try:
            return analyse_single_cycle(files, opts), None
        except InputError as e:
            raise e.located(", ".join(files)) from None
    try:
        prep, time_units = read_and_prepare(files, opts)
        result = fit_prepared(opts.model, prep, opts, files)
        result.settings["time_units"] = time_units
        return result, prep
    except InputError as e:
        raise e.located(files[0] if len(files) == 1 else ", ".join(files)) from None


def response_unit(result: FitResult) -> str:
    return result.settings.get("preparation", {}).get("response_unit", "RU")


def write_plot(result: FitResult, path: str | Path) -> None:
    from .plotting import plot_result

    buf = io.BytesIO()
    plot_result(result, buf, format=Path(path).suffix.lower().lstrip("."),
                response_unit=response_unit(result))
    write_bytes(path, buf.getvalue())


# --------------------------------------------------------------------------
# argument parsing


def _numbers(text: str) -> list[float]:
    parts = [p for p in text.replace(";", ",").replace(" ", ",").split(",") if p.strip()]
    try:
        return [float(p) for p in parts]
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not a list of numbers "
                                         "(e.g. 0,3.125,6.25)") from None


def _start_value(text: str) -> tuple[str, float]:
    name, sep, value = text.partition("=")
    try:
        if not sep:
            raise ValueError
        return name.strip(), float(value)
    except ValueError:
        raise argparse.ArgumentTypeError(f"'{text}' is not NAME=VALUE (e.g. ka=1e5)") from None


class _Parser(argparse.ArgumentParser):
    def error(self, message: str):  # usage errors: one line, exit status 2
        self.print_usage(sys.stderr)
        self.exit(EXIT_INPUT, f"kinfit: {message}\n")


def _add_fit_options(p: argparse.ArgumentParser, model_required: bool = False,
                     with_model: bool = True) -> None:
    g = p.add_argument_group("model")
    if with_model:
        g.add_argument("--model", choices=model_choices(), default=DEFAULT_MODEL,
                       help=f"model to fit (default: {DEFAULT_MODEL})")
    g.add_argument("--rmax", choices=("local", "global"), default="global",
                   help="one capacity for all curves (global, default) or one per curve")
    g.add_argument("--fix", nargs="+", default=[], metavar="PARAM",
                   help="parameters held at their start values, e.g. Shift Bulk "
                        "(after the files, or end the list with --)")
    g.add_argument("--start", nargs="+", type=_start_value, default=[], metavar="NAME=VALUE",
                   help="start values, e.g. ka=1e5 kd=1e-3 rmax=100 (default: from the data)")
    g.add_argument("--plateau-window", type=float, metavar="S",
                   help="steady-state affinity: average the last S seconds of each "
                        "association (default: its last 5 %%); also for the steady-state KD "
                        "shown beside a kinetic fit")
    g.add_argument("--fraction", type=float, metavar="F",
                   help="heterogeneous model: share of the first component, 0 to 1 (not fitted)")
    g.add_argument("--injections", metavar="LIST",
                   help="single-cycle: the injections of every curve, start:end:concentration "
                        "in the file's time base, e.g. 60:180:1.23nM,240:360:3.7nM (or "
                        "start:end with --conc)")
    g.add_argument("--schedule", metavar="CSV",
                   help="single-cycle: injections per curve from a CSV file with the columns "
                        "curve, start, end, concentration, unit")
    g.add_argument("--bulk", choices=("per-injection", "shared"), default="per-injection",
                   help="single-cycle: a bulk step per injection (default) or one per curve")
    g.add_argument("--tolerance", type=float, default=1e-6)
    g.add_argument("--max-iterations", type=int, default=200)
    g = p.add_argument_group("input")
    g.add_argument("--format", choices=FORMATS, default="auto",
                   help="file format (default: recognised from the file)")
    g.add_argument("--conc", type=_numbers, metavar="LIST",
                   help="concentrations of the curves in file order, e.g. 0,3.125,6.25 "
                        "(default: from the file)")
    g.add_argument("--unit", help="unit of --conc and of unit-less concentration columns: "
                                  "nM, uM, pM, M, ug/mL, ng/mL, mg/mL, ...")
    g.add_argument("--mw", type=float, metavar="DALTON",
                   help="molecular weight of the analyte, for mass concentrations")
    g.add_argument("--time-unit", choices=("s", "min", "ms", "h"),
                   help="unit of the file's times (default: from the time column's header, "
                        "else s); times are converted to s for the fit")
    g.add_argument("--curves", nargs="+", default=[], metavar="CURVE",
                   help="curves to fit by number (1-based, over every curve of the input), "
                        "name, sensor or flow cell (default: the file's own selection, e.g. "
                        "the reference-subtracted sample curves)")
    g.add_argument("--reference", metavar="CURVE|SENSOR|CHANNEL",
                   help="subtract this reference point by point: one curve for all, or the "
                        "curve of this sensor, flow cell or channel in each curve's cycle")
    g.add_argument("--double-reference", nargs="?", const="auto", metavar="BLANK",
                   help="subtract a blank (concentration 0) from each sample after the "
                        "reference: the nearest blank measured before it, or BLANK")
    g.add_argument("--every", type=int, default=1, metavar="N",
                   help="fit every N-th point only (fast instruments)")
    g = p.add_argument_group("preparation")
    g.add_argument("--association-start", type=float, metavar="T",
                   help="time of the injection in the file's time base (default: detected)")
    g.add_argument("--dissociation-start", type=float, metavar="T",
                   help="time of the end of the injection (default: detected)")
    g.add_argument("--no-baseline", action="store_true",
                   help="do not subtract the mean response before the injection")
    g.add_argument("--baseline-window", type=float, metavar="S",
                   help="use only the last S seconds before the injection as baseline")
    g.add_argument("--blank", nargs="+", metavar="CURVE",
                   help="blank curves by number (1-based) or name "
                        "(default: the curves of concentration 0)")
    g.add_argument("--no-blank", action="store_true", help="subtract no blank")
    g.add_argument("--drop", nargs="+", default=[], metavar="CURVE",
                   help="leave out curves by number (1-based) or name")
    g.add_argument("--crop-start", type=float, metavar="T",
                   help="first time fitted, relative to the injection (default: 0)")
    g.add_argument("--crop-end", type=float, metavar="T",
                   help="last time fitted, relative to the injection (default: the end)")


def options_from(args: argparse.Namespace) -> Options:
    window = getattr(args, "plateau_window", None)
    if window is not None and not (math.isfinite(window) and window > 0):
        raise InputError(f"--plateau-window must be a positive number of seconds, not {window:g}")
    blank: Any = "auto"
    if args.no_blank:
        blank = None
    elif args.blank:
        blank = list(args.blank)
    if args.unit is not None:
        check_unit(args.unit)
    return Options(model=getattr(args, "model", "standard"), rmax=args.rmax, format=args.format, conc=args.conc,
                   unit=args.unit, mw=args.mw, association_start=args.association_start,
                   dissociation_start=args.dissociation_start, fix=list(args.fix),
                   start=dict(args.start), baseline=not args.no_baseline,
                   baseline_window=args.baseline_window, blank=blank, drop=list(args.drop),
                   crop_start=args.crop_start, crop_end=args.crop_end,
                   tolerance=args.tolerance, max_iterations=args.max_iterations,
                   fraction=args.fraction, plateau_window=getattr(args, "plateau_window", None),
                   curves=list(args.curves), reference=args.reference,
                   double_reference=args.double_reference, every=args.every,
                   injections=args.injections, schedule=args.schedule, bulk=args.bulk,
                   time_unit=args.time_unit)


def build_parser(command: Optional[str] = None) -> argparse.ArgumentParser:
    """The parser of the command line. Given the command that is run, only
    that command's options are declared: the other commands keep their
    names and help for the usage and the errors, and that command's line
    parses as with the whole parser."""
    from . import cli_compare

    parser = _Parser(prog="kinfit", description="Fit kinetic binding models to sensorgrams.")
    parser.add_argument("--debug", action="store_true", help="show tracebacks of failures")
    sub = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)
    commands = (("fit", "fit the curves of one or more files together", _fit_arguments),
                ("demo", "fit the bundled demo data and write demo.png", _demo_arguments),
                ("batch", "fit every file of a folder on its own, in parallel", _batch_arguments),
                ("compare", cli_compare.HELP, cli_compare.add_arguments))
    every = command not in {name for name, _, _ in commands}
    for name, text, add_arguments in commands:
        p = sub.add_parser(name, help=text)
        if every or name == command:
            add_arguments(p)
    return parser


def _command_of(argv: Sequence[str]) -> Optional[str]:
    """The command of a command line: its first word that is not an option
    (the only options before the command take no value)."""
    return next((a for a in argv if not a.startswith("-")), None)


def _fit_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("files", nargs="+", metavar="FILE")
    _add_fit_options(p)
    p.add_argument("--report", metavar="OUT", help="write a report: OUT.json or OUT.csv")
    p.add_argument("--plot", metavar="OUT", help="write the figure: OUT.png, OUT.svg or OUT.pdf")
    p.add_argument("--html", metavar="OUT", help="write a self-contained HTML report: OUT.html")


def _demo_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("--output", default=".", metavar="DIR",
                   help="folder for demo.png (default: the current folder)")
    p.add_argument("--report", metavar="OUT", help="also write a report: OUT.json or OUT.csv")
    p.add_argument("--html", metavar="OUT", help="also write an HTML report: OUT.html")


def _batch_arguments(p: argparse.ArgumentParser) -> None:
    p.add_argument("folder", metavar="DIR", nargs="?",
                   help="folder of data files, each fitted on its own")
    p.add_argument("--sheet", metavar="PLAN",
                   help="run sheet (.csv or .xlsx), one fit per row, instead of DIR; "
                        "see examples/run-sheet.csv")
    _add_fit_options(p)
    p.add_argument("--output", default="kinfit-batch", metavar="DIR",
                   help="folder for summary.csv, summary.json and the figures of --plots "
                        "(default: ./kinfit-batch)")
    p.add_argument("--plots", action="store_true",
                   help="also write one figure per file (default: the summaries only)")
    p.add_argument("--plot-format", choices=("png", "svg", "pdf"), default=None,
                   help="format of the figures of --plots (default: png)")
    p.add_argument("--html", metavar="DIR",
                   help="also write HTML reports into DIR: index.html and one page per file")
    p.add_argument("--jobs", type=int, default=None,
                   help="worker processes (default: one per processor this process may use)")
    p.add_argument("--scheduler", metavar="ADDRESS",
                   help="run on the Dask cluster at ADDRESS (e.g. tcp://127.0.0.1:8786) "
                        "instead of local processes")
    p.add_argument("--connect-timeout", type=float, default=20.0, metavar="S",
                   help="seconds to wait for the Dask scheduler (default: 20)")
    p.add_argument("--no-progress", action="store_true", help="no progress bar")
    p.add_argument("--iso-plot", metavar="OUT",
                   help="iso-affinity plot of all fits (log Ka against log Kd): PNG, SVG or PDF")


# --------------------------------------------------------------------------
# commands


def _check_output_suffix(path: Optional[str], allowed: Sequence[str], what: str) -> None:
    if path is not None and Path(path).suffix.lower() not in allowed:
        raise InputError(f"{what} file must end in {' or '.join(allowed)}: {path}")


def _check_html(path: Optional[str]) -> None:
    """Refuses an HTML report before any fit runs: a wrong suffix is the
    user's input (exit 2), a missing plotting library is not (exit 1)."""
    if path is None:
        return
    _check_output_suffix(path, (".html", ".htm"), "the HTML report")
    _check_html_library()


def _check_html_library() -> None:
    from .html_report import ReportAssetMissing, library_path

    try:
        library_path()
    except ReportAssetMissing as e:
        raise FitFailure(str(e)) from None


def _write_html(result: FitResult, path: str, argv: Sequence[str]) -> None:
    from .html_report import write_fit_page

    write_fit_page(result, path, command=["kinfit", *argv])
    print(f"html: {path}")


def _check_options(args: argparse.Namespace, files: Sequence[str]) -> None:
    """The options, once, before any work (see kinfit.option_checks)."""
    from . import guess
    from .option_checks import check_options

    def model_inputs(model: str) -> set[str]:
        try:
            return {p.name for p in _model_facts(model).inputs}
        except FitFailure:      # no library: the fit says so itself
            return set()

    def start_names(model: str) -> Sequence[str]:
        try:
            return guess.start_names(model)
        except (OSError, ValueError):
            return ()

    check_options(args, model_inputs=model_inputs, start_names=start_names, files=files)
    _check_rmax_choice(args)
    _check_fix_names(args)


def _check_fix_names(args: argparse.Namespace) -> None:
    """`--fix` names the model's own parameters: checked once, before any
    file is read, instead of once per file."""
    model, fix = getattr(args, "model", None), getattr(args, "fix", None)
    if not model or not fix:
        return
    try:
        facts = _model_facts(model)
    except FitFailure:          # no library: the fit says so itself
        return
    from . import _checks

    try:
        _checks.fixed_names(fix, facts.fixable_names(), facts.title)
    except ValueError as e:
        raise InputError(f"--fix: {e}") from None


def _check_rmax_choice(args: argparse.Namespace) -> None:
    """`--rmax local` asks for a capacity per curve: a model without one
    would ignore it silently."""
    model = getattr(args, "model", None)
    if getattr(args, "rmax", None) != "local" or not model:
        return
    try:
        facts = _model_facts(model)
    except FitFailure:          # no library: the fit says so itself
        return
    if not any(p.capacity for p in facts.parameters):
        raise InputError(f"--rmax local: the {model} model has no capacity (Rmax) that "
                         "can be fitted per curve")


def print_affinity_beside(result: FitResult, opts: Options) -> None:
    """The kinetic KD and the steady-state KD of the same curves side by
    side, for a kinetic fit of a concentration series (kept in the result's
    settings for the reports)."""
    import kinfit
    from .units_display import molar

    beside = kinfit.steady_state_beside(result, opts.plateau_window)
    if beside is None:
        return
    (kinetic, kinetic_se), (steady, steady_se) = beside["kinetic"], beside["steady_state"]
    result.settings["affinity"] = {"kinetic_KD": kinetic, "kinetic_KD_se": kinetic_se,
                                   "steady_state_KD": steady, "steady_state_KD_se": steady_se}
    steady_fit = beside["steady_state_fit"]
    caveat = "" if steady_fit.ok else f" ({steady_fit.status}: {steady_fit.message})"
    print(f"\nKD kinetic ({result.model}) {molar(kinetic)} ± {molar(kinetic_se)}; "
          f"steady state {molar(steady)} ± {molar(steady_se)}{caveat}")


def cmd_fit(args: argparse.Namespace) -> int:
    from .report import format_table, write_report

    _check_options(args, args.files)

    _check_output_suffix(args.report, (".json", ".csv"), "the report")
    _check_output_suffix(args.plot, (".png", ".svg", ".pdf"), "the plot")
    _check_html(args.html)
    check_outputs([(args.report, "report"), (args.plot, "plot"), (args.html, "HTML report")],
                  inputs=args.files)
    opts = options_from(args)
    result, _ = analyse(args.files, opts)
    print(format_table(result))
    print_affinity_beside(result, opts)
    if _model_facts(result.model).scheduled:
        from .single_cycle_input import schedule_lines

        print("\n".join(schedule_lines(result)))
    if result.settings.get("time_units"):
        print("; ".join(result.settings["time_units"]))
    if args.report:
        write_report([(result, result.settings["file"])], args.report,
                     command={"argv": ["fit"] + sys.argv[2:]})
        print(f"\nreport: {args.report}")
    if args.plot:
        write_plot(result, args.plot)
        print(f"plot: {args.plot}")
    if args.html:
        _write_html(result, args.html, ["fit"] + sys.argv[2:])
    return fit_exit(result, result.settings["file"])


def cmd_demo(args: argparse.Namespace) -> int:
    from .report import format_table, write_report

    _check_output_suffix(args.report, (".json", ".csv"), "the report")
    _check_html(args.html)
    out = Path(args.output)
    _make_folder(out)
    check_outputs([(out / "demo.png", "plot"), (args.report, "report"),
                   (args.html, "HTML report")], inputs=[DEMO_FILE])
    # The data set's injection times are exact, so the per-curve shifts of
    # the association start are held at 0.
    opts = Options(model=DEMO_MODEL, rmax="global", association_start=DEMO_PHASES[0],
                   dissociation_start=DEMO_PHASES[1], fix=["Shift"])
    result, _ = analyse([str(DEMO_FILE)], opts)
    result.settings["file"] = DEMO_FILE.name
    print("kinfit demo: a one-site concentration series, 6 concentrations and a blank,")
    print("injection at 60 s, end of injection at 240 s (exact, so Shift is fixed at 0)")
    print(f"data: {DEMO_FILE}\n")
    print(format_table(result))
    plot = out / "demo.png"
    write_plot(result, plot)
    print(f"\nplot: {plot}")
    if args.report:
        write_report([(result, DEMO_FILE.name)], args.report)
        print(f"report: {args.report}")
    if args.html:
        _write_html(result, args.html, ["demo"] + sys.argv[2:])
    return fit_exit(result, DEMO_FILE.name)


def batch_one(path: str, opts: Options, plot_format: Optional[str] = "png",
              html_command: Optional[Sequence[str]] = None) -> dict:
    """Fits one file of a batch. Returns a dict with the CSV row, the JSON
    record (encoded here, report.EncodedRecord) and the plot's bytes (None without `plot_format`; and with
    `html_command` the HTML page and index row), or with the error; never
    raises for bad input, so one file cannot stop the batch."""
    from .report import EncodedRecord, EncodedRow, error_row, fit_record, fit_row

    name = Path(path).name
    try:
        result, _ = analyse([path], opts)
        result.settings["file"] = name
        plot = None
        if plot_format is not None:
            from .plotting import render

            plot = render(result, plot_format, response_unit=response_unit(result))
        done = {"file": name, "row": EncodedRow.of(fit_row(result, name)),
                "record": EncodedRecord.of(fit_record(result, name)),
                "plot": plot, "error": None, "status": result.status,
                "message": result.message, "exit": 0 if result.ok else EXIT_UNUSABLE}
        if html_command is not None:
            from . import html_report

            done["html"] = html_report.batch_page(result, name, html_command)
        return done
    except InputError as e:
        message, code = str(e.located(name)), EXIT_INPUT
    except FitFailure as e:
        message, code = str(e), EXIT_FAILURE
    except Exception as e:  # a fault of one file's fit must not end the batch
        message, code = f"{type(e).__name__}: {e}", EXIT_FAILURE
    return {"file": name, "row": error_row(name, message, opts.model),
            "record": {"file": name, "error": message}, "plot": None, "error": message,
            "status": "error", "message": message, "exit": code, "html": None}


def _is_batch_summary(path: Path, head: Optional[str] = None) -> bool:
    """A summary.csv a batch wrote (into this folder, or copied here): never
    data, whatever its name. `head` is the start of its header line (worked
    out here when not given)."""
    if head is None:
        from .report import CSV_COLUMNS

        head = ",".join(CSV_COLUMNS[:4])
    want = head.encode("utf-8")
    try:
        # Only the first bytes are wanted, of every file listed.
        fd = os.open(path, os.O_RDONLY)
        try:
            first = os.read(fd, len(want))
        finally:
            os.close(fd)
    except OSError:
        return False
    return first == want


def _is_file(entry: os.DirEntry) -> bool:
    """Path.is_file for a listed entry: a regular file or a link to one."""
    try:
        return entry.is_file()
    except OSError:
        return False


def batch_files(folder: Path) -> list[Path]:
    try:
        if not folder.is_dir():
            raise InputError("not a folder", file=str(folder))
        # The entries' kinds come with the listing (no stat per file).
        with os.scandir(folder) as listing:
            names = [e.name for e in listing if not e.name.startswith(".") and _is_file(e)]
    except OSError as e:
        raise InputError(f"cannot read the folder: {e.strerror}", file=str(folder)) from None
    from .report import CSV_COLUMNS

    head = ",".join(CSV_COLUMNS[:4])
    # Sorted by name: the order of the paths, all in one folder.
    paths = (folder / name for name in sorted(names)
             if os.path.splitext(name)[1].lower() in DATA_SUFFIXES)
    files = [p for p in paths if not _is_batch_summary(p, head)]
    if not files:
        raise InputError(f"no data files ({', '.join(sorted(DATA_SUFFIXES))}) in the folder",
                         file=str(folder))
    return files


def _run_local(files, opts, plot_format, jobs, progress, html_command=None, ready=None):
    from .batch_run import run_local

    return run_local(files, opts, plot_format, jobs, progress, html_command, ready)


def _run_dask(files, opts, plot_format, address, progress, connect_timeout,
              html_command=None, ready=None):
    from .cluster import ClusterError, connect

    try:
        client = connect(address, connect_timeout)
    except ClusterError as e:
        raise FitFailure(str(e)) from None
    try:
        from .batch_run import run_dask

        return run_dask(client, files, opts, plot_format, progress, html_command, ready)
    finally:
        client.close()


def _make_folder(folder: Path) -> None:
    try:
        folder.mkdir(parents=True, exist_ok=True)
    except FileExistsError:
        raise InputError("the output folder is a file", file=str(folder)) from None
    except OSError as e:
        raise InputError(f"cannot make the output folder: {e.strerror or e}",
                         file=str(folder)) from None


def batch_plot_name(file: str | Path, plot_format: str) -> str:
    """The plot of one batch file: its whole name and the format, so that
    run1.txt and run1.csv keep a plot each."""
    return f"{Path(file).name}.{plot_format}"


def _html_outputs(folder: Path, files: Sequence[Path]) -> list[tuple[Path, str]]:
    from .html_report import batch_outputs

    return [(folder / name, "HTML report") for name in batch_outputs(files)]


def cmd_batch(args: argparse.Namespace) -> int:
    _check_options(args, ())
    opts = options_from(args)
    if (args.sheet is None) == (args.folder is None):
        raise InputError("batch takes a folder or --sheet PLAN, one of them")
    if args.sheet is not None:
        from .runsheet import run_sheet

        # A run sheet plots every row, in PNG unless --plot-format says.
        args.plot_format = args.plot_format or "png"
        return run_sheet(args, opts, model_choices(), FORMATS)
    if args.plot_format is not None and not args.plots:
        raise InputError("--plot-format sets the format of the figures of --plots; "
                         "add --plots to write them")
    files = batch_files(Path(args.folder))
    html_command, html_outputs = None, []
    if args.html:
        _check_html_library()
        _make_folder(Path(args.html))
        html_command = ["kinfit", "batch"] + sys.argv[2:]
        html_outputs = _html_outputs(Path(args.html), files)
    out = Path(args.output)
    _make_folder(out)
    plot_format = (args.plot_format or "png") if args.plots else None
    check_outputs([(out / "summary.csv", "summary"), (out / "summary.json", "summary")]
                  + [(out / batch_plot_name(f, plot_format), "plot") for f in files
                     if plot_format]
                  + html_outputs + [(args.iso_plot, "iso-affinity plot")], inputs=files,
                  listed=True)
    _check_output_suffix(args.iso_plot, (".png", ".svg", ".pdf"), "the iso-affinity plot")
    from .batch_run import finish

    try:
        return _batch_out(args, opts, files, out, plot_format, html_command)
    finally:
        finish()


def _batch_out(args: argparse.Namespace, opts: Options, files: list[Path], out: Path,
               plot_format: Optional[str], html_command: Optional[list[str]]) -> int:
    from tqdm import tqdm

    from .report import BatchSummaries

    # The summaries are written as the results come in, and replace any
    # earlier ones when the batch is through.
    with BatchSummaries(out, {"argv": ["batch"] + sys.argv[2:]}) as summaries:
        with tqdm(total=len(files), desc="fitting", unit="file", disable=args.no_progress,
                  file=sys.stderr) as progress:
            if args.scheduler:
                done = _run_dask(files, opts, plot_format, args.scheduler, progress,
                                 args.connect_timeout, html_command, summaries.add)
            else:
                done = _run_local(files, opts, plot_format, args.jobs, progress, html_command,
                                  summaries.add)
        failed = flagged = 0
        for d in done:
            if d["error"]:
                failed += 1
                print(f"kinfit: {d['error']} (skipped)", file=sys.stderr)
            else:
                if d["plot"] is not None:
                    write_bytes(out / batch_plot_name(d["file"], plot_format), d["plot"])
                if d["exit"]:
                    flagged += 1
                    print(f"kinfit: {d['file']}: {d['status']}: {d['message']}",
                          file=sys.stderr)
    print(f"{len(done) - failed} of {len(done)} files fitted: {len(done) - failed - flagged} ok, "
          f"{flagged} flagged, {failed} failed; results in {out}/ "
          f"(summary.csv, summary.json{', one plot per file' if plot_format else ''})")
    if args.iso_plot:
        from .cli_compare import write_iso_plot

        from .report import as_record

        write_iso_plot([as_record(d["record"]) for d in done if not d["error"]], args.iso_plot)
        print(f"iso-affinity plot: {args.iso_plot}")
    if args.html:
        from .html_report import write_batch

        index = write_batch(args.html, done, model=opts.model, command=html_command)
        print(f"html: {index}")
    return worst_exit([d["exit"] for d in done])


class _ReaderGone(io.TextIOBase):
    """Standard output that goes quiet once its reader has gone
    (`kinfit fit run.txt --report r.json | head -3`), so that the command
    still writes its files and ends with its own status."""

    def __init__(self, stream: Any) -> None:
        self._stream = stream
        self.gone = False

    def writable(self) -> bool:
        return True

    def isatty(self) -> bool:
        return not self.gone and self._stream.isatty()

    def fileno(self) -> int:
        return self._stream.fileno()

    def write(self, text: str) -> int:
        self._guard(lambda: self._stream.write(text))
        return len(text)

    def flush(self) -> None:
        self._guard(self._stream.flush)

    def _guard(self, action: Any) -> None:
        if self.gone:
            return
        try:
            action()
        except BrokenPipeError:
            self.gone = True
            # What is still buffered goes nowhere, also at the interpreter's exit.
            try:
                devnull = os.open(os.devnull, os.O_WRONLY)
                os.dup2(devnull, self._stream.fileno())
                os.close(devnull)
            except (OSError, ValueError, io.UnsupportedOperation):
                pass


def main(argv: Optional[Sequence[str]] = None) -> int:
    argv = sys.argv[1:] if argv is None else list(argv)
    parser = build_parser(_command_of(argv))
    args = parser.parse_args(argv)
    from . import cli_compare

    commands = {"fit": cmd_fit, "demo": cmd_demo, "batch": cmd_batch,
                "compare": cli_compare.run}
    stdout = sys.stdout
    sys.stdout = _ReaderGone(stdout)
    try:
        return commands[args.command](args)
    except InputError as e:
        print(f"kinfit: {e}", file=sys.stderr)
        return EXIT_INPUT
    except (FitFailure, OutputError, LibraryNotFound, ModelNotAvailable) as e:
        print(f"kinfit: {e}", file=sys.stderr)
        return EXIT_FAILURE
    except KeyboardInterrupt:
        return 130
    except Exception as e:
        if args.debug:
            traceback.print_exc()
        else:
            print(f"kinfit: unexpected failure: {type(e).__name__}: {e} "
                  "(run with --debug for details)", file=sys.stderr)
        return EXIT_FAILURE
    finally:
        sys.stdout.flush()
        sys.stdout = stdout


if __name__ == "__main__":  # pragma: no cover
    sys.exit(main())
