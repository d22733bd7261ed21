#!/usr/bin/env python3
"""Reading speed and memory of kinfit's text readers beside np.loadtxt.

    bench/read_bench.py [--points 100000] [--curves 8] [--big-mb 200] [--repeat 3]

1. An instrument text export of CURVES cycles of POINTS points each (a
   time and a response column per cycle) is read by `kinfit.readers.read`
   and by `np.loadtxt` in this process: the best time of REPEAT runs and
   the peak of traced memory (tracemalloc, which numpy reports its arrays
   to) of each, and their ratios. The same for the series as a long table
   (a curve-name column, decimal commas).
2. An export of about BIG_MB megabytes whose cycles have different lengths
   (the shorter ones padded with empty cells, as instruments write them) is
   read in a fresh interpreter: the peak resident memory above the
   interpreter with numpy and kinfit imported, against the file's size.

Ratios are printed, nothing is asserted: speed is measured here, never in a
timed test.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

from kinfit.readers import read  # noqa: E402


def write_export(path: Path, curves: int, points: int, ragged: bool = False) -> None:
    """Cycles of a one-site series with noise, 10 points per second; with
    `ragged` each cycle is 5 % shorter than the one before, padded with
    empty cells."""
    rng = np.random.default_rng(1)
    header = []
    for k in range(curves):
        label = f"Cycle: {k + 1}  Analyte-A  {25 * 2 ** k:g} nM"
        header += [f"{label}_X", f"{label}_Y"]
    lengths = [int(points * (0.95 ** k if ragged else 1)) for k in range(curves)]
    with open(path, "w", newline="") as out:
        out.write("\t".join(header) + "\r\n")
        step = 50_000
        for start in range(0, points, step):
            stop = min(points, start + step)
            t = np.arange(start, stop) * 0.1
            cols = []
            for k in range(curves):
                y = 30 * (1 - np.exp(-0.01 * t)) + rng.normal(0, 0.3, t.size)
                tt = np.char.mod("%.1f", t)
                yy = np.char.mod("%.5f", y)
                short = np.arange(start, stop) >= lengths[k]
                tt[short] = ""
                yy[short] = ""
                cols += [tt, yy]
            rows = ["\t".join(r) for r in zip(*cols)]
            out.write("\r\n".join(rows) + "\r\n")


def write_long(path: Path, curves: int, points: int) -> None:
    """The same series as a long table: curve name, time, response,
    concentration, one row per point, semicolons and decimal commas."""
    rng = np.random.default_rng(2)
    with open(path, "w", newline="") as out:
        out.write("curve;time;response;concentration (nM)\n")
        for k in range(curves):
            t = np.arange(points) * 0.1
            y = 30 * (1 - np.exp(-0.01 * t)) + rng.normal(0, 0.3, t.size)
            rows = [f"cycle {k + 1};{a:.1f};{b:.5f};{25 * 2 ** k}".replace(".", ",")
                    for a, b in zip(t, y)]
            out.write("\n".join(rows) + "\n")


def print_ratios(title: str, ours: tuple[float, int], peer: tuple[float, int]) -> None:
    print(title)
    print(f"{'':12} {'seconds':>9} {'peak MB':>9}")
    print(f"{'kinfit read':12} {ours[0]:9.3f} {ours[1] / 1e6:9.1f}")
    print(f"{'np.loadtxt':12} {peer[0]:9.3f} {peer[1] / 1e6:9.1f}")
    print(f"{'ratio':12} {ours[0] / peer[0]:9.2f} {ours[1] / peer[1]:9.2f}")


def measure(fn, repeat: int) -> tuple[float, int]:
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t0)
    tracemalloc.start()
    fn()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return best, peak


def _loadtxt_comma(path: Path) -> np.ndarray:
    text = path.read_text().replace(",", ".")
    return np.loadtxt(text.splitlines(), delimiter=";", skiprows=1, usecols=(1, 2, 3))


def big_file_peak(path: Path) -> dict:
    """Peak resident memory of reading `path` in a fresh interpreter."""
    code = f"""
import json, resource, sys
sys.path.insert(0, {str(ROOT / "python")!r})
import numpy
from kinfit.readers import read
def rss_now():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
base = rss_now()
import time
t0 = time.perf_counter()
curves = read({str(path)!r})
elapsed = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({{"base": base, "peak": peak, "seconds": elapsed, "curves": len(curves),
                   "points": sum(len(c) for c in curves)}}))
"""
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if done.returncode:
        return {"error": done.stderr.strip().splitlines()[-1] if done.stderr else "failed"}
    return json.loads(done.stdout)


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--points", type=int, default=100_000)
    p.add_argument("--curves", type=int, default=8)
    p.add_argument("--big-mb", type=float, default=200.0, help="0 to skip")
    p.add_argument("--repeat", type=int, default=3)
    args = p.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "export.txt"
        write_export(path, args.curves, args.points)
        size = path.stat().st_size
        ours = measure(lambda: read(path), args.repeat)
        peer = measure(lambda: np.loadtxt(path, delimiter="\t", skiprows=1), args.repeat)
        print_ratios(f"{args.curves} curves x {args.points} points, instrument export, "
                     f"{size / 1e6:.1f} MB", ours, peer)
        long = Path(tmp) / "long.csv"
        write_long(long, args.curves, args.points)
        ours = measure(lambda: read(long), args.repeat)
        peer = measure(lambda: _loadtxt_comma(long), args.repeat)
        print_ratios(f"\nthe same as a long table with decimal commas, "
                     f"{long.stat().st_size / 1e6:.1f} MB (np.loadtxt: the numeric columns of "
                     "the text with its commas made points)", ours, peer)
        if args.big_mb > 0:
            big = Path(tmp) / "big.txt"
            # about 7.4 bytes per cell (the padding included), 16 cells per row
            rows = int(args.big_mb * 1e6 / (16 * 7.4))
            write_export(big, 8, rows, ragged=True)
            size = big.stat().st_size
            r = big_file_peak(big)
            print(f"\nexport of {size / 1e6:.0f} MB, cycles padded with empty cells:")
            if "error" in r:
                print(f"  failed: {r['error']}")
            else:
                extra = r["peak"] - r["base"]
                print(f"  {r['curves']} curves, {r['points']} points in {r['seconds']:.1f} s")
                print(f"  peak {r['peak'] / 1e6:.0f} MB, {extra / 1e6:.0f} MB above the "
                      f"interpreter ({r['base'] / 1e6:.0f} MB): {extra / size:.2f}x the file")


if __name__ == "__main__":
    main()
