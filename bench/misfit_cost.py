#!/usr/bin/python3
"""What the residual check of every fit (runs test per curve, for the
systematic-misfit warning) costs beside the fit itself, on series of
6 curves × 300, 1,200 and 6,000 points, for the standard and the one-to-one
model; prints both times and their ratio.

    bench/misfit_cost.py [--repeat 20]

Run with Debian's /usr/bin/python3 from a built checkout (the libraries
of build/src, or KINFIT_LIBRARY).
"""
import argparse
import os
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
os.environ.setdefault("KINFIT_LIBRARY", os.path.join(ROOT, "build", "src"))

from kinfit import diagnostics, refit, simulate  # noqa: E402

TA, TD = 60.0, 360.0
PARAMETERS = dict(Ka=1e6, Kd=2e-2, Rmax=80.0)


def seconds(action, repeat: int) -> float:
    """The fastest of `repeat` runs."""
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=20)
    repeat = parser.parse_args().repeat
    print(f"{'model':<11} {'points':>8} {'fit ms':>9} {'check ms':>9} {'ratio':>7}")
    for points in (300, 1200, 6000):
        t = np.linspace(0.0, 660.0, points)
        data = simulate.series("one-to-one", PARAMETERS, [10e-9 * 2 ** i for i in range(6)],
                               time=t, association_start=TA, dissociation_start=TD,
                               noise=0.3, seed=7)
        for model in ("standard", "one-to-one"):
            fit = refit.fit_function(model)
            options = dict(association_start=TA, dissociation_start=TD, rmax="global",
                           fix=["Shift"], ka=5e5, kd=1e-2)
            result = fit(data, **options)

            def check():
                diagnostics.systematic_misfit(diagnostics.curve_diagnostics(result))

            fit_time = seconds(lambda: fit(data, **options), repeat)
            check_time = seconds(check, repeat * 10)
            print(f"{model:<11} {6 * points:>8} {fit_time * 1e3:>9.2f} "
                  f"{check_time * 1e3:>9.3f} {check_time / fit_time:>7.1%}")


if __name__ == "__main__":
    main()
