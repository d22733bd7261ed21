"""Synthetic concentration series from the rate equations, for studies of
the statistics (coverage, model choice) and for examples. Written from the
equations with NumPy alone, independently of the library's model code.

Each phase of a model whose equations are linear at constant
concentration (one-to-one, two-state, heterogeneous ligand) is solved
exactly: dx/dt = A·x + b gives x(t) = x∞ + V·e^(Λt)·V⁻¹·(x(0) − x∞) with
x∞ = −A⁻¹b. The dissociation phase starts from the state at the end of the
injection. Mass transport (dR/dt = ka·Cs·(Rmax − R) − kd·R with the
surface concentration Cs in quasi-steady state,
Cs = (kt·C + kd·R)/(kt + ka·(Rmax − R))) is integrated numerically.

Noise is Gaussian with SD `noise` (response units), drawn from NumPy's
generator with the given seed: white, or with `correlation` φ between
neighbouring points as instruments' filtered signals have (an AR(1) process
eᵢ = φ·eᵢ₋₁ + √(1 − φ²)·σ·zᵢ, whose SD stays σ).
"""

from __future__ import annotations

from typing import Mapping, Optional, Sequence

import numpy as np

from .types import Curve

MODELS = ("one-to-one", "two-state", "heterogeneous-ligand", "masstransport")


def _linear_system(model: str, p: Mapping[str, float], c: float):
    """(A, b, weights): dx/dt = A·x + b, response = weights·x."""
    if model == "one-to-one":
        ka, kd, rmax = p["Ka"], p["Kd"], p["Rmax"]
        return np.array([[-ka * c - kd]]), np.array([ka * c * rmax]), np.array([1.0])
    if model == "two-state":
        ka1, kd1, ka2, kd2, rmax = p["Ka1"], p["Kd1"], p["Ka2"], p["Kd2"], p["Rmax"]
        a = np.array([[-ka1 * c - kd1 - ka2, -ka1 * c + kd2], [ka2, -kd2]])
        return a, np.array([ka1 * c * rmax, 0.0]), np.array([1.0, 1.0])
    if model == "heterogeneous-ligand":
        a = np.diag([-p["Ka1"] * c - p["Kd1"], -p["Ka2"] * c - p["Kd2"]])
        b = np.array([p["Ka1"] * c * p["Rmax1"], p["Ka2"] * c * p["Rmax2"]])
        return a, b, np.array([1.0, 1.0])
    raise ValueError(f"no linear system for the {model} model")


def _evolve(a: np.ndarray, b: np.ndarray, x0: np.ndarray, tau: np.ndarray) -> np.ndarray:
    """x(τ) for each τ (rows), exactly."""
    eigenvalues, vectors = np.linalg.eig(a)
    steady = -np.linalg.solve(a, b) if np.any(b) else np.zeros_like(x0)
    coefficients = np.linalg.solve(vectors, x0 - steady)
    states = (np.exp(np.outer(tau, eigenvalues)) * coefficients) @ vectors.T
    return np.real(states) + steady


def _linear_curve(model, p, c, t, ta, td):
    response = np.zeros_like(t)
    a, b, weights = _linear_system(model, p, c)
    injected = (t > ta) & (t <= td)
    zero = np.zeros(b.shape)
    response[injected] = _evolve(a, b, zero, t[injected] - ta) @ weights
    end = _evolve(a, b, zero, np.array([td - ta]))[0]
    a0, b0, _ = _linear_system(model, p, 0.0)
    after = t > td
    response[after] = _evolve(a0, b0 * 0.0, end, t[after] - td) @ weights
    return response


def _masstransport_curve(p, c, t, ta, td):
    from scipy.integrate import solve_ivp

    ka, kd, kt, rmax = p["Ka"], p["Kd"], p["Kt"], p["Rmax"]

    def rate(concentration):
        def f(_, r):
            free = rmax - r[0]
            surface = (kt * concentration + kd * r[0]) / (kt + ka * free)
            return [ka * surface * free - kd * r[0]]
        return f

    response = np.zeros_like(t)
    injected = (t > ta) & (t <= td)
    times = np.unique(np.append(t[injected], td))
    first = solve_ivp(rate(c), (ta, td), [0.0], t_eval=times, rtol=1e-10, atol=1e-12,
                      method="LSODA")
    response[injected] = first.y[0][:np.count_nonzero(injected)]
    after = t > td
    if np.any(after):
        second = solve_ivp(rate(0.0), (td, float(t[-1])), [first.y[0][-1]], t_eval=t[after],
                           rtol=1e-10, atol=1e-12, method="LSODA")
        response[after] = second.y[0]
    return response


def _noise(rng, sd: float, correlation: float, count: int) -> np.ndarray:
    z = rng.normal(0.0, sd, count)
    if correlation == 0.0:
        return z
    out = np.empty(count)
    out[0] = z[0]
    scale = np.sqrt(1.0 - correlation * correlation)
    for i in range(1, count):
        out[i] = correlation * out[i - 1] + scale * z[i]
    return out


def series(model: str, parameters: Mapping[str, float], concentrations: Sequence[float], *,
           time: np.ndarray, association_start: float, dissociation_start: float,
           noise: float = 0.0, seed: Optional[int] = None, bulk: float = 0.0,
           correlation: float = 0.0) -> list[Curve]:
    """One curve per concentration (molar) of `model` with `parameters`
    (Ka, Kd, Rmax; Ka1, Kd1, Ka2, Kd2, Rmax; Ka1, Kd1, Ka2, Kd2, Rmax1,
    Rmax2; Ka, Kd, Kt, Rmax), sampled at `time`, the injection from
    association_start to dissociation_start, plus white noise of SD `noise`
    and a bulk step of `bulk` during the injection."""
    if not -1.0 < correlation < 1.0:
        raise ValueError(f"the noise correlation must lie in (-1, 1), not {correlation}")
    if model not in MODELS:
        raise ValueError(f"cannot simulate {model!r}; the models are {', '.join(MODELS)}")
    t = np.asarray(time, dtype=float)
    rng = np.random.default_rng(seed)
    curves = []
    for c in concentrations:
        if model == "masstransport":
            y = _masstransport_curve(parameters, c, t, association_start, dissociation_start)
        else:
            y = _linear_curve(model, parameters, c, t, association_start, dissociation_start)
        y = y + bulk * ((t > association_start) & (t <= dissociation_start))
        if noise > 0:
            y = y + _noise(rng, noise, correlation, t.size)
        curves.append(Curve(time=t.copy(), response=y, concentration=float(c),
                            name=f"{c * 1e9:g} nM"))
    return curves
