#!/usr/bin/python3
"""SciPy's side of the comparison: the standard problem (see problem.h) fitted
with least_squares(method="lm"), MINPACK's Levenberg-Marquardt, with an
analytic Jacobian vectorised in NumPy.

    scipy_fit.py FILE [runs]

Prints one line of key=value pairs like kinfit_peer.
"""
import statistics
import sys
import time

import numpy as np
from scipy.optimize import least_squares

TOLERANCE = 1e-10


def read(path):
    with open(path) as f:
        words = f.read().split()
    it = iter(words)
    assert next(it) == "kinfit-standard-problem" and next(it) == "1"
    next(it)
    ta, td = float(next(it)), float(next(it))
    next(it)
    ka, kd = float(next(it)), float(next(it))
    next(it)
    count = int(next(it))
    curves = []
    for _ in range(count):
        next(it)
        c, level, rmax, shift, bulk = (float(next(it)) for _ in range(5))
        n = int(next(it))
        values = np.array([float(next(it)) for _ in range(2 * n)], dtype=np.float32)
        curves.append(dict(c=c, level=level, rmax=rmax, shift=shift, bulk=bulk,
                           t=values[0::2].astype(np.float64), y=values[1::2].astype(np.float64)))
    return ta, td, ka, kd, curves


class Model:
    """Residuals f - y over all points of all curves; parameters
    [Ka, Kd, then Shift, Bulk, Rmax of each curve]."""

    def __init__(self, ta, td, curves):
        self.ta, self.td = ta, td
        self.t = np.concatenate([c["t"] for c in curves])
        self.y = np.concatenate([c["y"] for c in curves])
        sizes = [len(c["t"]) for c in curves]
        self.index = np.repeat(np.arange(len(curves)), sizes)
        self.conc = np.array([c["c"] for c in curves])[self.index]
        self.level = np.array([c["level"] for c in curves])[self.index]
        self.n = len(curves)
        self.rows = np.arange(len(self.t))

    def split(self, p):
        local = p[2:].reshape(self.n, 3)
        return p[0], p[1], local[self.index, 0], local[self.index, 1], local[self.index, 2]

    def residuals(self, p):
        ka, kd, shift, bulk, rmax = self.split(p)
        t, C = self.t, self.conc
        t0 = self.ta + shift
        s = ka * C + kd
        association = (t > t0) & (t <= self.td)
        dissociation = (t > t0) & (t > self.td)
        f = np.zeros_like(t)
        ea = np.exp((t0 - t) * s)
        f = np.where(association, rmax * C * ka / s * (1.0 - ea) + bulk, f)
        ed = np.exp((self.td - t) * kd)
        f = np.where(dissociation, ed * (self.level - bulk), f)
        return f - self.y

    def jacobian(self, p):
        ka, kd, shift, bulk, rmax = self.split(p)
        t, C = self.t, self.conc
        t0 = self.ta + shift
        a = ka * C
        s = a + kd
        x = t0 - t
        association = (t > t0) & (t <= self.td)
        dissociation = (t > t0) & (t > self.td)
        E = np.exp(s * x)
        D = np.exp(kd * (self.td - t))
        J = np.zeros((len(t), 2 + 3 * self.n))
        zero = np.zeros_like(t)
        J[:, 0] = np.where(association, -rmax * C * (((a * x + 1.0) * E - 1.0) * kd + a * a * x * E) / (s * s), zero)
        J[:, 1] = np.where(association, -a * rmax * ((s * x - 1.0) * E + 1.0) / (s * s),
                           np.where(dissociation, (self.td - t) * (self.level - bulk) * D, zero))
        base = 2 + 3 * self.index
        J[self.rows, base] = np.where(association, -a * rmax * E, zero)
        J[self.rows, base + 1] = np.where(association, 1.0, np.where(dissociation, -D, zero))
        J[self.rows, base + 2] = np.where(association, a / s * (1.0 - E), zero)
        return J


def main():
    path = sys.argv[1]
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    ta, td, ka, kd, curves = read(path)
    model = Model(ta, td, curves)
    start = np.array([ka, kd] + [v for c in curves for v in (c["shift"], c["bulk"], c["rmax"])])
    seconds = []
    for _ in range(runs):
        begin = time.perf_counter()
        result = least_squares(model.residuals, start, jac=model.jacobian, method="lm",
                               x_scale="jac", xtol=TOLERANCE, ftol=TOLERANCE, gtol=TOLERANCE)
        seconds.append(time.perf_counter() - begin)
    r = model.residuals(result.x)
    x = ",".join(f"{v:.17g}" for v in result.x)
    print(f"solver=scipy seconds={statistics.median(seconds):.9g} iterations={result.nfev} "
          f"accepted={result.njev} sum={float(r @ r):.17g} status={result.status} x={x}")


if __name__ == "__main__":
    main()
