#!/usr/bin/python3
"""The speed a user of the Python package and the command line sees, each
figure beside a peer run in this same process and beside its target.

- fit overhead: kinfit.fit_standard on 6 curves of 1,200 points against the
  library call inside it (the fitting function, timed where the package
  calls it); overhead = total - library call.
- statistics: the same at 96 and 384 curves of 600 points, where the
  package's work after the fit (model curves, normal matrix, covariance)
  dominates its time.
- batch: `kinfit batch` over 384 files of 4 x 600 points (the instrument's
  text export), reports and summary, against a plain SciPy pipeline
  (np.loadtxt, least_squares(method="lm") with an analytic Jacobian) on the
  same files, on one process and on all cores; and the cost of one plot.
- fit command: `kinfit fit` on the demo file, wall time of the process,
  without and with a plot.
- reading: 8 curves of 100,000 points, against np.loadtxt (time and peak
  Python memory, tracemalloc).
- Dask: the batch on a local two-worker cluster against the local pool of
  two processes.

    bench/user_speed.py [--quick] [--only NAME ...] [--library DIR]

Uses the libraries of build/src (or KINFIT_LIBRARY / --library). Prints one
table; ratios are kinfit / peer for times and peer / kinfit for rates, so
that the target reads the same way in every row.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import io
import math
import multiprocessing
import os
import statistics
import subprocess
import sys
import tempfile
import time
import tracemalloc
from dataclasses import dataclass
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "python"))
sys.path.insert(0, str(ROOT / "bench" / "peers"))

# The benchmarks' series: a twofold dilution series sampled evenly over
# 1,200 s, injected at 300 s and washed out at 720 s, noise of 0.5 % of the
# capacity; the fits start a factor of 3 from the generating values.
KA, KD, RMAX = 2.0e5, 2.0e-3, 100.0
SPAN, INJECTION, WASHOUT = 1200.0, 300.0, 720.0
START = dict(ka=KA / 3, kd=KD * 3)


def usable_cores() -> int:
    """The processors this process may run on (all cores of a batch)."""
    from kinfit.batch_run import usable_cores as cores

    return cores()


def marks(points: int) -> tuple[float, float]:
    """Association and dissociation start, half a step past a sample."""
    step = SPAN / points
    return INJECTION + 0.5 * step, WASHOUT + 0.5 * step


BATCH_CURVES, BATCH_POINTS = 4, 600
ASSOCIATION, DISSOCIATION = marks(BATCH_POINTS)


def series(curves: int, points: int, seed: int = 7):
    """(concentration, time, response) per curve c: 100 nM / 2^(c mod 8), a
    capacity a little below 100 that falls with c, a bulk step during the
    injection and an association that starts a little before the mark."""
    rng = np.random.default_rng(seed)
    t = np.arange(points) * (SPAN / points)
    association, dissociation = marks(points)
    out = []
    for i in range(curves):
        c = 100e-9 / 2 ** (i % 8)
        capacity = RMAX * (1.0 - 0.02 * (i % 8))
        bulk = 0.05 * c * 1e9
        t0 = association - 0.2 - 0.05 * (i % 8)
        s = KA * c + KD
        plateau = capacity * c / (c + KD / KA)
        rise = plateau * (1 - np.exp(-s * np.clip(t - t0, 0, None)))
        top = plateau * (1 - np.exp(-s * (dissociation - t0)))
        y = np.where(t <= dissociation, rise + np.where(t > t0, bulk, 0.0),
                     top * np.exp(-KD * (t - dissociation)))
        out.append((c, t, y + rng.normal(0.0, 0.005 * RMAX, t.size)))
    return out


def write_instrument_file(path: Path, data) -> None:
    """The instrument's text export: _X/_Y column pairs, one per cycle."""
    header = []
    for k, (c, _, _) in enumerate(data):
        label = f"Cycle: {k + 1}  Analyte-A  {c * 1e9:g} nM"
        header += [f"{label}_X", f"{label}_Y"]
    columns = np.column_stack([v for _, t, y in data for v in (t, y)])
    with open(path, "w", newline="") as f:
        f.write("\t".join(header) + "\r\n")
        np.savetxt(f, columns, fmt="%.4f", delimiter="\t", newline="\r\n")


def kinfit_curves(data):
    import kinfit

    return [kinfit.Curve(time=t, response=y, concentration=c) for c, t, y in data]


# --------------------------------------------------------------------------
# the library call, timed where the package makes it


class LibraryTimer:
    """Wraps the fitting functions of the loaded libraries so that the time
    spent inside them is summed."""

    NAMES = ("FittingOfStandardModel", "KinfitEvalFit", "KinfitEvalFitArrowhead")

    def __init__(self) -> None:
        from kinfit import _library

        self.seconds = 0.0
        libraries = _library.load()
        for lib in (libraries.fitting, libraries.evaluation):
            for name in self.NAMES:
                function = getattr(lib, name, None)
                if function is not None:
                    setattr(lib, name, self._wrap(function))

    def _wrap(self, function):
        def timed(*args):
            begin = time.perf_counter()
            try:
                return function(*args)
            finally:
                self.seconds += time.perf_counter() - begin

        timed.timed = True
        return timed


_TIMER: list[LibraryTimer] = []


def library_timer() -> LibraryTimer:
    if not _TIMER:
        _TIMER.append(LibraryTimer())
    return _TIMER[0]


def fit_and_library(curves, runs: int) -> tuple[float, float]:
    """Median total seconds of fit_standard and of the library call in it."""
    import kinfit

    timer = library_timer()
    association, dissociation = marks(len(curves[0].time))
    totals, calls = [], []
    for _ in range(runs):
        timer.seconds = 0.0
        begin = time.perf_counter()
        kinfit.fit_standard(curves, association_start=association,
                            dissociation_start=dissociation, rmax="local", **START)
        totals.append(time.perf_counter() - begin)
        calls.append(timer.seconds)
    return statistics.median(totals), statistics.median(calls)


# --------------------------------------------------------------------------
# the SciPy pipeline


def scipy_fit_file(path: str) -> float:
    """np.loadtxt and least_squares(method="lm") on one instrument file: the
    standard model with per-curve Shift, Bulk and Rmax. Returns Kd."""
    from scipy.optimize import least_squares

    from scipy_fit import Model

    with open(path) as f:
        header = f.readline().rstrip("\r\n").split("\t")
    table = np.loadtxt(path, skiprows=1, delimiter="\t")
    curves = []
    for k in range(0, table.shape[1], 2):
        c = float(header[k].split()[3]) * 1e-9
        t, y = table[:, k], table[:, k + 1]
        before = t <= DISSOCIATION
        level = float(np.mean(y[before][-3:]))
        curves.append(dict(c=c, level=level, t=t, y=y))
    model = Model(ASSOCIATION, DISSOCIATION, curves)
    top = max(float(np.max(c["y"])) for c in curves)
    start = np.array([START["ka"], START["kd"]] + [v for _ in curves for v in (0.0, 0.0, top)])
    result = least_squares(model.residuals, start, jac=model.jacobian, method="lm",
                           x_scale="jac", xtol=1e-10, ftol=1e-10, gtol=1e-10)
    return float(result.x[1])


def scipy_pipeline(files: list[str], workers: int) -> float:
    begin = time.perf_counter()
    if workers == 1:
        for f in files:
            scipy_fit_file(f)
    else:
        with multiprocessing.get_context("fork").Pool(workers) as pool:
            pool.map(scipy_fit_file, files, chunksize=max(1, len(files) // (4 * workers)))
    return time.perf_counter() - begin


# --------------------------------------------------------------------------
# kinfit batch, in this process


def batch_supports(option: str) -> bool:
    from kinfit import cli

    text = cli.build_parser()._subparsers._group_actions[0].choices["batch"].format_help()
    return option in text


def kinfit_batch(folder: Path, out: Path, *extra: str) -> float:
    from kinfit import cli

    argv = ["batch", str(folder), "--output", str(out), "--no-progress", "--rmax", "local",
            "--association-start", str(ASSOCIATION), "--dissociation-start",
            str(DISSOCIATION), "--start", f"ka={START['ka']}", f"kd={START['kd']}", *extra]
    begin = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        status = cli.main(argv)
    seconds = time.perf_counter() - begin
    if status != 0:
        raise SystemExit(f"kinfit batch failed with status {status}")
    return seconds


# --------------------------------------------------------------------------
# the table


@dataclass
class Row:
    figure: str
    kinfit: str
    peer: str
    ratio: float
    target: str
    met: bool


ROWS: list[Row] = []


def add(figure, kinfit, peer, ratio, target, met) -> None:
    row = Row(figure, kinfit, peer, ratio, target, met)
    ROWS.append(row)
    print(f"  {figure}: {kinfit} | {peer} | {ratio:.3g} | {target} | "
          f"{'yes' if met else 'NO'}", flush=True)


def ms(seconds: float) -> str:
    return f"{seconds * 1e3:.3g} ms" if seconds < 10 else f"{seconds:.3g} s"


def print_table() -> None:
    head = ("figure", "kinfit", "peer", "ratio", "target", "met")
    rows = [(r.figure, r.kinfit, r.peer, f"{r.ratio:.3g}", r.target, "yes" if r.met else "NO")
            for r in ROWS]
    widths = [max(len(x[i]) for x in [head] + rows) for i in range(len(head))]
    print()
    print("| " + " | ".join(h.ljust(w) for h, w in zip(head, widths)) + " |")
    print("|" + "|".join("-" * (w + 2) for w in widths) + "|")
    for r in rows:
        print("| " + " | ".join(v.ljust(w) for v, w in zip(r, widths)) + " |")


# --------------------------------------------------------------------------
# the figures


def bench_overhead(args) -> None:
    curves = kinfit_curves(series(6, 1200))
    fit_and_library(curves, 3)
    total, library = fit_and_library(curves, 30 if not args.quick else 5)
    overhead = total - library
    add("fit_standard 6 x 1,200: Python overhead / library call", ms(overhead),
        f"library {ms(library)}", overhead / library, "<= 1", overhead <= library)


def bench_statistics(args) -> None:
    for count in (96, 384):
        if args.quick and count > 96:
            continue
        curves = kinfit_curves(series(count, 600))
        total, library = fit_and_library(curves, 1 if count > 96 else 3)
        python = total - library
        add(f"fit_standard {count} x 600: package work beside the library call", ms(python),
            f"library {ms(library)}", python / library, "<= 1", python <= library)


def bench_batch(args) -> None:
    count = 48 if args.quick else 384
    cores = usable_cores()
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch) / "files"
        folder.mkdir()
        for k in range(count):
            write_instrument_file(folder / f"run{k:03d}.txt", series(BATCH_CURVES, BATCH_POINTS, seed=k))
        files = sorted(str(p) for p in folder.iterdir())
        scipy_pipeline(files[:8], 1)
        no_plots = batch_supports("--plots")
        plot_subset = Path(scratch) / "subset"
        plot_subset.mkdir()
        for f in files[:48]:
            os.link(f, plot_subset / Path(f).name)
        for workers in (1, cores):
            peer = scipy_pipeline(files, workers)
            peer_rate = count / peer
            extra = ["--jobs", str(workers)]
            if no_plots:
                seconds = kinfit_batch(folder, Path(scratch) / f"out{workers}", *extra)
                label = "no plots"
            elif workers == cores:
                seconds = kinfit_batch(folder, Path(scratch) / f"out{workers}", *extra)
                label = "plots (no way to leave them out)"
            else:
                # every file is plotted: 48 files give the rate
                seconds = kinfit_batch(plot_subset, Path(scratch) / f"out{workers}", *extra)
                seconds *= count / 48
                label = "plots (no way to leave them out; 48 files)"
            rate = count / seconds
            add(f"batch {count} files, {workers} process{'es' if workers > 1 else ''}, "
                f"{label}: fits/s", f"{rate:.3g}/s", f"SciPy {peer_rate:.3g}/s",
                rate / peer_rate, ">= 3", rate >= 3 * peer_rate)
        # The cost of a plot: the batch with plots against the same without,
        # on one process over 48 files.
        if no_plots:
            plain = kinfit_batch(plot_subset, Path(scratch) / "p0", "--jobs", "1")
            plotted = kinfit_batch(plot_subset, Path(scratch) / "p1", "--jobs", "1", "--plots")
            per_plot = (plotted - plain) / 48
            reference = plain / 48
        else:
            from kinfit import cli

            opts = cli.Options(model="standard", rmax="local", association_start=ASSOCIATION,
                               dissociation_start=DISSOCIATION)
            result, _ = cli.analyse([files[0]], opts)
            from kinfit.plotting import plot_result

            begin = time.perf_counter()
            for _ in range(5):
                plot_result(result, io.BytesIO(), format="png")
            per_plot = (time.perf_counter() - begin) / 5
            reference = kinfit_batch(plot_subset, Path(scratch) / "p0", "--jobs", "1") / 48
        add("batch: one plot (PNG)", ms(per_plot), f"fit of a file {ms(reference)}",
            per_plot / reference, "<= 50 ms", per_plot <= 0.05)


def bench_dask(args) -> None:
    try:
        from distributed import LocalCluster
    except ImportError:
        print("  Dask: distributed is not installed; skipped")
        return
    count = 96 if args.quick else 384
    with tempfile.TemporaryDirectory() as scratch:
        folder = Path(scratch) / "files"
        folder.mkdir()
        for k in range(count):
            write_instrument_file(folder / f"run{k:03d}.txt", series(BATCH_CURVES, BATCH_POINTS, seed=k))
        warm = Path(scratch) / "warm-files"
        warm.mkdir()
        for f in sorted(folder.iterdir())[:8]:
            os.link(f, warm / f.name)
        with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster:
            kinfit_batch(warm, Path(scratch) / "warm", "--scheduler",
                         cluster.scheduler_address)
            # Alternating runs, the median of each: a shared machine's load
            # drifts within seconds.
            local, dask = [], []
            for k in range(3):
                local.append(kinfit_batch(folder, Path(scratch) / f"local{k}", "--jobs", "2"))
                dask.append(kinfit_batch(folder, Path(scratch) / f"dask{k}", "--scheduler",
                                         cluster.scheduler_address))
            local, dask = statistics.median(local), statistics.median(dask)
        add(f"batch {count} files on a two-worker Dask cluster / local pool of 2",
            ms(dask), f"local {ms(local)}", dask / local, "<= 1.2", dask <= 1.2 * local)


def bench_fit_command(args) -> None:
    demo = ROOT / "python" / "kinfit" / "data" / "demo_sensorgrams.txt"
    command = [str(ROOT / "scripts" / "kinfit"), "fit", str(demo), "--association-start",
               "60", "--dissociation-start", "240"]
    with tempfile.TemporaryDirectory() as scratch:
        def wall(extra):
            seconds = []
            for _ in range(3 if args.quick else 5):
                begin = time.perf_counter()
                subprocess.run(command + extra, check=True, stdout=subprocess.DEVNULL,
                               cwd=scratch)
                seconds.append(time.perf_counter() - begin)
            return statistics.median(seconds)

        startup = wall_python(3)
        plain = wall([])
        plotted = wall(["--plot", str(Path(scratch) / "fit.png")])
    add("kinfit fit demo file, no plot: wall", ms(plain), f"python3 -c 'import numpy' "
        f"{ms(startup)}", plain / startup, "<= 0.25 s", plain <= 0.25)
    add("kinfit fit demo file, with plot: wall", ms(plotted), f"python3 -c 'import numpy' "
        f"{ms(startup)}", plotted / startup, "<= 0.6 s", plotted <= 0.6)


def wall_python(runs: int) -> float:
    seconds = []
    for _ in range(runs):
        begin = time.perf_counter()
        subprocess.run([sys.executable, "-c", "import numpy"], check=True)
        seconds.append(time.perf_counter() - begin)
    return statistics.median(seconds)


def bench_read(args) -> None:
    from kinfit.readers import read

    points = 20_000 if args.quick else 100_000
    with tempfile.TemporaryDirectory() as scratch:
        path = Path(scratch) / "large.txt"
        write_instrument_file(path, series(8, points))

        def measure(function):
            tracemalloc.start()
            begin = time.perf_counter()
            function()
            seconds = time.perf_counter() - begin
            peak = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
            return seconds, peak

        ours, our_peak = measure(lambda: read(path))
        theirs, their_peak = measure(lambda: np.loadtxt(path, skiprows=1, delimiter="\t"))
    mib = 1024 * 1024
    add(f"read 8 x {points:,}: time", ms(ours), f"np.loadtxt {ms(theirs)}", ours / theirs,
        "<= 2", ours <= 2 * theirs)
    add(f"read 8 x {points:,}: peak memory", f"{our_peak / mib:.3g} MiB",
        f"np.loadtxt {their_peak / mib:.3g} MiB", our_peak / their_peak, "<= 2",
        our_peak <= 2 * their_peak)


FIGURES = {"overhead": bench_overhead, "statistics": bench_statistics, "batch": bench_batch,
           "fit": bench_fit_command, "read": bench_read, "dask": bench_dask}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true",
                        help="smaller problems and fewer runs (a check that it runs)")
    parser.add_argument("--only", nargs="+", choices=sorted(FIGURES), default=list(FIGURES))
    parser.add_argument("--library", help="folder of libkinfit.so (default: build/src)")
    args = parser.parse_args()
    library = args.library or os.environ.get("KINFIT_LIBRARY") or str(ROOT / "build" / "src")
    os.environ["KINFIT_LIBRARY"] = library
    os.environ.setdefault("MPLBACKEND", "Agg")
    print(f"kinfit from {ROOT / 'python'}, libraries in {library}, {usable_cores()} cores")
    for name in args.only:
        FIGURES[name](args)
    print_table()


if __name__ == "__main__":
    main()
