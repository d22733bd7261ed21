#!/usr/bin/python3
"""Coverage of the 95 % intervals: N synthetic 1:1 series simulated from
the rate equations (five concentrations, each curve flat by the end of the
injection, white noise), each fitted and profiled; the share of profile and
linearised intervals that hold the true Ka, Kd and KD, with the binomial
range a calibrated interval gives. Draws the Kd intervals of every data
set (docs/coverage.png).

    bench/coverage.py [--model standard] [--series flat|rising] [--sets 200]
                      [--plot docs/coverage.png]

Run with Debian's /usr/bin/python3 from a built checkout.
"""
import argparse
import math
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
os.environ.setdefault("KINFIT_LIBRARY", os.path.join(ROOT, "build", "src"))

from kinfit import profiles, refit, simulate  # noqa: E402

TA, TD = 20.0, 220.0
TIME = np.arange(0.0, 400.0, 1.0)
# Two series: every curve flat by the end of the injection, where the
# seed's standard model and the rate equations agree; and one whose low
# concentrations still rise there, which only a model that follows the
# rate equations into the dissociation describes.
SERIES = {
    "flat": (dict(Ka=1e6, Kd=2e-2, Rmax=50.0), (20e-9, 40e-9, 80e-9, 160e-9, 320e-9)),
    "rising": (dict(Ka=2e5, Kd=5e-3, Rmax=50.0), (12.5e-9, 25e-9, 50e-9, 100e-9, 200e-9)),
}
NOISE = 0.5


def one(task):
    model, series, seed = task
    truth, concentrations = SERIES[series]
    curves = simulate.series("one-to-one", truth, concentrations, time=TIME,
                             association_start=TA, dissociation_start=TD, noise=NOISE,
                             seed=10_000 + seed)
    result = refit.fit_function(model)(curves, association_start=TA, dissociation_start=TD,
                                       rmax="global", fix=["Shift"], ka=3e5, kd=1e-2)
    found = profiles.profiles(result, ["Ka", "Kd", "KD"])
    return {name: (p.estimate, p.lower, p.upper, p.linear) for name, p in found.items()}


def covered(interval, truth):
    lo, hi = interval
    return (lo is None or lo <= truth) and (hi is None or truth <= hi)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default="standard")
    parser.add_argument("--sets", type=int, default=200)
    parser.add_argument("--series", choices=sorted(SERIES), default="flat")
    parser.add_argument("--plot", default=os.path.join(ROOT, "docs", "coverage.png"))
    args = parser.parse_args()
    with ProcessPoolExecutor() as pool:
        rows = list(pool.map(one, [(args.model, args.series, s) for s in range(args.sets)]))
    parameters, concentrations = SERIES[args.series]
    truth = {"Ka": parameters["Ka"], "Kd": parameters["Kd"],
             "KD": parameters["Kd"] / parameters["Ka"]}
    n = len(rows)
    # The range of covered shares that 95 % of calibrated studies of n sets give.
    spread = 1.96 * math.sqrt(0.95 * 0.05 / n)
    print(f"{args.model} model, {args.series} series, {n} data sets, {len(concentrations)} "
          f"curves × {TIME.size} points, noise SD {NOISE}")
    print(f"{'parameter':<10} {'profile':>8} {'linearised':>11}   "
          f"(calibrated: {0.95 - spread:.3f}–{0.95 + spread:.3f})")
    for name in ("Ka", "Kd", "KD"):
        prof = sum(covered((r[name][1], r[name][2]), truth[name]) for r in rows) / n
        lin = sum(covered(r[name][3], truth[name]) for r in rows) / n
        print(f"{name:<10} {prof:>8.3f} {lin:>11.3f}")
    if args.plot:
        plot(rows, args.plot, truth["Kd"], f"{args.model} model, {args.series} series")
        print(f"figure: {os.path.relpath(args.plot, ROOT)}")
    return 0


def plot(rows, path, true_kd, title):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    order = sorted(range(len(rows)), key=lambda i: rows[i]["Kd"][0])
    fig = Figure(figsize=(9, 4.2), layout="constrained")
    FigureCanvasAgg(fig)
    axis = fig.add_subplot()
    misses = 0
    for x, i in enumerate(order):
        estimate, lo, hi, _ = rows[i]["Kd"]
        hit = covered((lo, hi), true_kd)
        misses += not hit
        axis.plot([x, x], [lo, hi], color="tab:blue" if hit else "tab:red", lw=1.2)
        axis.plot([x], [estimate], ".", color="0.2", ms=2)
    axis.axhline(true_kd, color="0.3", lw=0.8, ls="--")
    axis.set_xlabel("data set (sorted by the estimate)")
    axis.set_ylabel("Kd (1/s)")
    axis.set_title(f"{title}: 95 % profile intervals of Kd over {len(rows)} data sets: "
                   f"{len(rows) - misses} hold the true value (dashed), {misses} miss (red)",
                   fontsize=9)
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    sys.exit(main())
