#!/usr/bin/python3
"""The models the second library fits, checked and timed in one run.

1. Agreement: each model's response against its rate equations integrated by
   SciPy's solve_ivp (LSODA, rtol 1e-10), over a table of parameter sets,
   association and dissociation apart; the largest relative difference.
2. Recovery: synthetic noisy series (4 concentrations, noise 0.3 RU) fitted
   from starting values away from the truth; each parameter's error in
   standard errors.
3. Speed on 6 curves × 1,200 points (association 0–300 s, dissociation to
   900 s, noise 0.3 RU, Shift held, shared Rmax, per-curve Bulk free): the
   library's fit (KinfitEvalFit, through ctypes) beside the standard model's
   export on the same points, and beside SciPy's least_squares (trf) on the
   same model, data and start values, with an analytic Jacobian for the
   one-to-one and heterogeneous-ligand models and 2-point differences for the
   two-state model and the bivalent-analyte model (whose response SciPy
   integrates with solve_ivp's RK45, the same Dormand–Prince pair, at the
   library's tolerances). ns per point-iteration = time / (points × iterations);
   SciPy's iterations are its Jacobian evaluations. Best of --runs.

    PYTHONPATH=python bench/new_models.py [--runs N]

Needs the libraries built in build/src (scripts/test.sh builds them).
"""
import argparse
import ctypes
import math
import os
import sys
import time

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))
os.environ.setdefault("KINFIT_LIBRARY", os.path.join(ROOT, "build", "src"))

import kinfit  # noqa: E402
from kinfit import _library, fitting, rate_models  # noqa: E402
from kinfit._models import OneSite  # noqa: E402
from scipy.optimize import least_squares  # noqa: E402
from test_rate_models import AGREEMENT, RECOVERY, solved  # noqa: E402

TA, TD, TEND = 0.0, 300.0, 900.0
CONCENTRATIONS = (1.5625e-9, 3.125e-9, 6.25e-9, 12.5e-9, 25e-9, 50e-9)
TRUTH = {
    "one-to-one": {"Ka": 2e5, "Kd": 2e-3, "Rmax": 80.0},
    "two-state": {"Ka1": 2e5, "Kd1": 1e-2, "Ka2": 5e-3, "Kd2": 1e-3, "Rmax": 90.0},
    "heterogeneous-ligand": {"Ka1": 2e5, "Kd1": 1e-3, "Ka2": 2e4, "Kd2": 2e-2, "Rmax1": 50.0,
                             "Rmax2": 40.0},
    "bivalent-analyte": {"Ka1": 1e5, "Kd1": 1e-2, "Ka2": 2e-4, "Kd2": 5e-3, "Rmax": 100.0},
}
# Starting values a factor of about 2 from the truth.
STARTS = {
    "one-to-one": {"Ka": 1e5, "Kd": 4e-3},
    "two-state": {"Ka1": 1e5, "Kd1": 5e-3, "Ka2": 2.5e-3, "Kd2": 2e-3},
    "heterogeneous-ligand": {"Ka1": 1e5, "Kd1": 2e-3, "Ka2": 1e4, "Kd2": 1e-2},
    "bivalent-analyte": {"Ka1": 5e4, "Kd1": 2e-2, "Ka2": 1e-4, "Kd2": 1e-2},
}


# ---------------------------------------------------------------- agreement

def agreement_table():
    from kinfit import Curve
    rows = []
    t = np.arange(-10.0, 800.0, 2.0).astype(np.float32).astype(np.float64)
    for model, p in AGREEMENT:
        curves = [Curve(t, np.zeros_like(t), c) for c in (6.25e-9, 25e-9, 100e-9)]
        got = rate_models.model_curves(model, curves, association_start=TA,
                                       dissociation_start=TD, parameters=p,
                                       per_curve={"Shift": [0.0, -2.0, -5.0],
                                                  "Bulk": [0.0, 1.5, -0.7]})
        worst = {"association": 0.0, "dissociation": 0.0}
        for c, response, shift, bulk in zip((6.25e-9, 25e-9, 100e-9), got, (0.0, -2.0, -5.0),
                                            (0.0, 1.5, -0.7)):
            expected = solved(model, p, t, c, t0=shift, bulk=bulk)
            for phase, mask in (("association", t <= TD), ("dissociation", t > TD)):
                ok = mask & ~np.isnan(expected)
                rel = np.abs(response[ok] - expected[ok]) / np.maximum(np.abs(expected[ok]), 1e-3)
                worst[phase] = max(worst[phase], float(rel.max()))
        rows.append((model, ", ".join(f"{k} {v:g}" for k, v in p.items()),
                     worst["association"], worst["dissociation"]))
    return rows


# ----------------------------------------------------------------- recovery

def series(model, p, concentrations, t, noise, seed):
    rng = np.random.default_rng(seed)
    return [kinfit.Curve(t, np.nan_to_num(solved(model, p, t, c))
                         + rng.normal(0.0, noise, t.size), c) for c in concentrations]


def recovery_table():
    rows = []
    t = np.arange(-20.0, 800.0, 2.0)
    for model, p, starts in RECOVERY:
        curves = series(model, p, (3.125e-9, 12.5e-9, 50e-9, 200e-9), t, 0.3, 3)
        r = kinfit.fit_model(curves, model, association_start=TA, dissociation_start=TD,
                             rmax="global", fix=["Shift"], max_iterations=500, **starts)
        for name, true in p.items():
            e = r.parameter(name)
            rows.append((model, name, true, e.value, e.standard_error,
                         abs(e.value - true) / e.standard_error))
    curves = series("one-to-one", {"Ka": 2e5, "Kd": 2e-2, "Rmax": 80.0},
                    (3e-9, 10e-9, 30e-9, 100e-9, 300e-9), t, 0.3, 5)
    r = kinfit.fit_steady_state(curves, association_start=TA, dissociation_start=TD,
                                plateau_window=30.0)
    for name, true in (("KD", 1e-7), ("Rmax", 80.0), ("Offset", 0.0)):
        e = r.parameter(name)
        rows.append(("steady-state", name, true, e.value, e.standard_error,
                     abs(e.value - true) / e.standard_error))
    return rows


# -------------------------------------------------------------------- speed

def speed_series(model):
    t = np.linspace(0.0, TEND, 1200)
    return series(model, TRUTH[model], CONCENTRATIONS, t, 0.3, 11)


def time_once(build):
    """The time of one fit built afresh by `build()` -> run; (seconds,
    iterations)."""
    run = build()
    start = time.perf_counter()
    iterations = run()
    return time.perf_counter() - start, iterations


def kinfit_vector(model, curves):
    libraries = _library.load()

    def build():
        m, inputs, *_ = rate_models.vector_problem(
            model, curves, association_start=TA, dissociation_start=TD,
            starts=STARTS[model], rmax="global", fix=["Shift"], max_iterations=500)
        fit = libraries.fit(m.facts.id, m.facts.title)

        def run():
            m.run(fit, inputs.tolerance, inputs.max_iterations)
            return fit.outcome.iterations
        return run
    return build


def kinfit_standard(curves):
    libraries = _library.load()
    function = libraries.fit(0, "standard")

    def build():
        inputs = fitting._Inputs(curves, TA, TD, 1e-6, 500, None, uses_concentration=True)
        rmax = inputs.largest_response()
        n = len(curves)
        m = OneSite("standard", inputs.curves, inputs.points, association_start=TA,
                    dissociation_start=TD, ka=1e5, kd=4e-3, kt=1e8, rmax_global=True,
                    rmax_record=rmax, curve_rmax=[rmax] * n, fixed=set(), kd_min=1e-7,
                    kt_min=1e7, kt_max=1e13, shifts=[0.0] * n, bulks=[0.0] * n,
                    fix_shift=[True] * n, fix_bulk=[False] * n, snapshots=100)

        def run():
            m.run(function, 1e-6, 500)
            return function.outcome.iterations
        return run
    return build


# SciPy: the same models in NumPy, parameters (rates…, capacities…, bulks…).

def _site(t, C, ka, kd, R):
    s = ka * C + kd
    req = ka * C * R / s
    E = np.exp(-s * np.clip(t, 0.0, TD))
    rd = req * (1.0 - math.exp(-s * TD))
    D = np.exp(-kd * np.clip(t - TD, 0.0, None))
    value = np.where(t <= TD, req * (1.0 - E), rd * D)
    # derivatives with respect to ka, kd, R
    reqka, reqkd, reqR = R * C * kd / s**2, -ka * C * R / s**2, ka * C / s
    ET = math.exp(-s * TD)
    tau = np.clip(t, 0.0, TD)
    dka = np.where(t <= TD, reqka * (1 - E) + req * C * tau * E,
                   (reqka * (1 - ET) + req * C * TD * ET) * D)
    dkd = np.where(t <= TD, reqkd * (1 - E) + req * tau * E,
                   (reqkd * (1 - ET) + req * TD * ET) * D - (t - TD) * rd * D)
    dR = np.where(t <= TD, reqR * (1 - E), reqR * (1 - ET) * D)
    return value, dka, dkd, dR


def two_state_response(t, C, ka1, kd1, ka2, kd2, R):
    def phase(k1):
        m11, m12, m21, m22 = -(k1 + kd1), kd1, ka2, -(ka2 + kd2)
        m = 0.5 * (m11 + m22)
        q = math.sqrt((0.5 * (m11 - m22)) ** 2 + m12 * m21)
        return (m11, m12, m21, m22), m, q

    def propagate(m, q, tau):
        e1, e2 = np.exp((m + q) * tau), np.exp((m - q) * tau)
        beta = (e1 - e2) / (2 * q)
        return 0.5 * (e1 + e2) - m * beta, beta

    k1 = ka1 * C
    (m11, m12, m21, m22), m, q = phase(k1)
    u = k1 * R
    det = m11 * m22 - m12 * m21
    xe = (-u * m22 / det, u * m21 / det)
    tau = np.clip(t, 0.0, TD)
    a, b = propagate(m, q, tau)
    assoc = xe[0] * (1 - a) + b * u
    aT, bT = propagate(m, q, np.array(TD))
    xT = (xe[0] * (1 - aT) + bT * u, xe[1] * (1 - aT))
    (n11, n12, _, _), md, qd = phase(0.0)
    ad, bd = propagate(md, qd, np.clip(t - TD, 0.0, None))
    diss = ad * xT[0] + bd * (n11 * xT[0] + n12 * xT[1])
    return np.where(t <= TD, assoc, diss)


def bivalent_response(t, C, ka1, kd1, ka2, kd2, R):
    """AL + AL2 by SciPy's RK45 (the same Dormand–Prince pair) at the
    tolerances of the library's integrator."""
    from scipy.integrate import solve_ivp

    def rates(concentration):
        def f(_, x):
            free = R - x[0] - 2.0 * x[1]
            second = ka2 * x[0] * free
            return [2.0 * ka1 * concentration * free - kd1 * x[0] - second + 2.0 * kd2 * x[1],
                    second - 2.0 * kd2 * x[1]]
        return f

    kw = dict(method="RK45", rtol=1e-9, atol=1e-9 * abs(R))
    out = np.zeros_like(t)
    inj, after = (t > 0) & (t <= TD), t > TD
    a = solve_ivp(rates(C), (0.0, TD), [0.0, 0.0], t_eval=np.append(t[inj], TD), **kw)
    if not a.success:
        # A trial step far out (a negative rate): non-finite residuals,
        # which least_squares answers with a shorter step.
        return np.full_like(t, np.nan)
    out[inj] = a.y[:, :-1].sum(axis=0)
    if np.any(after):
        d = solve_ivp(rates(0.0), (TD, float(t[after][-1])), a.y[:, -1], t_eval=t[after], **kw)
        if not d.success:
            return np.full_like(t, np.nan)
        out[after] = d.y.sum(axis=0)
    return out


class Peer:
    """least_squares over rates, capacities and one bulk per curve."""

    def __init__(self, model, curves):
        self.model = model
        self.t = [c.time for c in curves]
        self.y = [c.response for c in curves]
        self.C = [c.concentration for c in curves]
        rates = list(STARTS[model].values())
        capacity = max(float(np.max(c.response)) for c in curves)
        caps = [capacity] if model != "heterogeneous-ligand" else [capacity / 2] * 2
        self.x0 = np.array(rates + caps + [0.0] * len(curves))
        self.g = len(rates) + len(caps)

    def residuals(self, x):
        out = []
        for i, (t, y, C) in enumerate(zip(self.t, self.y, self.C)):
            bulk = x[self.g + i] * ((t > 0) & (t <= TD))
            out.append(y - np.where(t > 0, self.response(x, t, C) + bulk, 0.0))
        return np.concatenate(out)

    def response(self, x, t, C):
        if self.model == "one-to-one":
            return _site(t, C, x[0], x[1], x[2])[0]
        if self.model == "two-state":
            return two_state_response(t, C, *x[:5])
        if self.model == "bivalent-analyte":
            return bivalent_response(t, C, *x[:5])
        return _site(t, C, x[0], x[1], x[4])[0] + _site(t, C, x[2], x[3], x[5])[0]

    def jacobian(self, x):
        blocks = []
        n = len(x)
        for i, (t, C) in enumerate(zip(self.t, self.C)):
            J = np.zeros((t.size, n))
            inside = (t > 0).astype(float)
            if self.model == "one-to-one":
                _, dka, dkd, dR = _site(t, C, x[0], x[1], x[2])
                J[:, 0], J[:, 1], J[:, 2] = dka, dkd, dR
            else:
                _, a1, d1, r1 = _site(t, C, x[0], x[1], x[4])
                _, a2, d2, r2 = _site(t, C, x[2], x[3], x[5])
                J[:, 0], J[:, 1], J[:, 2], J[:, 3], J[:, 4], J[:, 5] = a1, d1, a2, d2, r1, r2
            J[:, :self.g] *= inside[:, None]
            J[:, self.g + i] = ((t > 0) & (t <= TD))
            blocks.append(-J)
        return np.vstack(blocks)

    def fit(self):
        numeric = self.model in ("two-state", "bivalent-analyte")
        jac = "2-point" if numeric else self.jacobian
        # Differences of an integrated model need a step well above its
        # integration error.
        step = {"diff_step": 1e-6} if self.model == "bivalent-analyte" else {}
        return least_squares(self.residuals, self.x0, jac=jac, method="trf", x_scale="jac",
                             xtol=1e-10, ftol=1e-10, gtol=1e-10, max_nfev=2000, **step)


def speed_table():
    """The three fits of each model taken in turn, run after run, so that
    the load of the machine falls on all of them alike; best of the runs."""
    rows = []
    points = len(CONCENTRATIONS) * 1200
    for model in TRUTH:
        curves = speed_series(model)
        own_build, std_build = kinfit_vector(model, curves), kinfit_standard(curves)
        peer = Peer(model, curves)
        best = {"own": (math.inf, 0), "std": (math.inf, 0), "peer": (math.inf, 0)}
        for r in range(RUNS):
            for key, build in (("own", own_build), ("std", std_build)):
                seconds, iterations = time_once(build)
                if seconds < best[key][0]:
                    best[key] = (seconds, iterations)
            # SciPy takes far longer; a third of the runs give its best (a
            # tenth for the integrated model, whose fit takes seconds).
            if r % (10 if model == "bivalent-analyte" else 3) == 0:
                start = time.perf_counter()
                result = peer.fit()
                seconds = time.perf_counter() - start
                if seconds < best["peer"][0]:
                    best["peer"] = (seconds, result.njev or result.nfev)
        per = lambda s, k: s / (points * max(k, 1)) * 1e9  # noqa: E731
        (own, oi), (std, si), (sp, pi) = best["own"], best["std"], best["peer"]
        rows.append((model, own * 1e3, oi, per(own, oi), std * 1e3, si, per(std, si),
                     sp * 1e3, pi, per(sp, pi)))
    return rows


def main():
    global RUNS
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=30)
    RUNS = parser.parse_args().runs

    print("Agreement with solve_ivp (rtol 1e-10), largest relative difference")
    print(f"{'model':22} {'association':>12} {'dissociation':>13}  parameters")
    for model, params, a, d in agreement_table():
        print(f"{model:22} {a:12.2e} {d:13.2e}  {params}")

    print("\nRecovery from noisy data (noise 0.3 RU)")
    print(f"{'model':22} {'parameter':9} {'true':>10} {'fitted':>12} {'std error':>10} "
          f"{'|Δ|/SE':>7}")
    for model, name, true, value, se, z in recovery_table():
        print(f"{model:22} {name:9} {true:10.4g} {value:12.6g} {se:10.3g} {z:7.2f}")

    print(f"\nSpeed, 6 curves × 1,200 points, best of {RUNS}")
    print(f"{'model':22} {'kinfit ms':>9} {'it':>4} {'ns/pt-it':>8} | {'standard ms':>11} "
          f"{'it':>4} {'ns/pt-it':>8} | {'SciPy ms':>9} {'it':>4} {'ns/pt-it':>8} | "
          f"{'vs std':>6} {'SciPy/kinfit':>12}")
    for (model, own, oi, on, std, si, sn, peer, pi, pn) in speed_table():
        print(f"{model:22} {own:9.2f} {oi:4d} {on:8.2f} | {std:11.2f} {si:4d} {sn:8.2f} | "
              f"{peer:9.1f} {pi:4d} {pn:8.1f} | {on / sn:6.2f} {peer / own:12.1f}")


if __name__ == "__main__":
    main()
