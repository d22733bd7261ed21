#!/usr/bin/python3
"""Speed of the intervals: a single fit, 20-point profiles of Ka and Kd,
the profile of KD, and 200 residual-bootstrap refits, on a series of
6 curves × 1,200 points; fits per second of each beside the single fit's.

    bench/compare_speed.py [--model standard] [--replicates 200] [--quick]

Run with Debian's /usr/bin/python3 from a built checkout (the libraries
of build/src, or KINFIT_LIBRARY). --quick runs one short pass (CI).
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
os.environ.setdefault("KINFIT_LIBRARY", os.path.join(ROOT, "build", "src"))

import kinfit  # noqa: E402
from kinfit import profiles, refit, simulate  # noqa: E402

TA, TD = 60.0, 360.0
PARAMETERS = dict(Ka=1e6, Kd=2e-2, Rmax=80.0)


def series(points: int = 1200, curves: int = 6):
    t = np.linspace(0.0, 660.0, points)
    concentrations = [10e-9 * 2 ** i for i in range(curves)]
    return simulate.series("one-to-one", PARAMETERS, concentrations, time=t,
                           association_start=TA, dissociation_start=TD, noise=0.3, seed=7)


def fit(model, data):
    options = dict(association_start=TA, dissociation_start=TD, rmax="global", fix=["Shift"])
    return refit.fit_function(model)(data, **options, **({"ka": 5e5, "kd": 1e-2}))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default="standard")
    parser.add_argument("--replicates", type=int, default=200)
    parser.add_argument("--points", type=int, default=20)
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    replicates = 8 if args.quick else args.replicates
    data = series()
    result = fit(args.model, data)
    profiles.threshold(1.0, 10, 2)  # SciPy's import outside the timings
    again = refit.from_result(result)
    times = []
    for _ in range(3 if args.quick else 20):
        started = time.perf_counter()
        again.run()
        times.append(time.perf_counter() - started)
    single = statistics.median(times)
    rows = [("single refit (median)", 1, single)]
    for name in ("Ka", "Kd", "KD"):
        started = time.perf_counter()
        p = profiles.profile(result, name, points=args.points)
        rows.append((f"profile of {name}, {args.points} points", p.fits,
                     time.perf_counter() - started))
    for workers in (1, None):
        b = kinfit.bootstrap_intervals(result, replicates, seed=1, workers=workers)
        rows.append((f"bootstrap {replicates}, {b.where}", replicates, b.seconds))
    print(f"{args.model} model, {len(data)} curves × {len(data[0])} points, "
          f"{os.cpu_count()} cores")
    print(f"{'job':<44} {'fits':>5} {'seconds':>8} {'fits/s':>8} {'vs single':>9}")
    for label, fits, seconds in rows:
        rate = fits / seconds
        print(f"{label:<44} {fits:>5} {seconds:>8.3f} {rate:>8.1f} {rate * single:>9.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
