"""Independent NumPy versions of the five models' curves, written from the
model equations for the tests alone (the package itself evaluates models
only through the C library). Each takes a dict of parameter values and one
curve's inputs and returns the model over the curve's times, NaN outside
the fitting window."""

import numpy as np


def standard(p, t, c, *, ta, td, level, shift, bulk, rmax):
    t0 = ta + shift
    s = p["Ka"] * c + p["Kd"]
    out = np.full(t.shape, np.nan)
    a = (t > t0) & (t <= td)
    out[a] = rmax * c * p["Ka"] / s * (1 - np.exp(-s * (t[a] - t0))) + bulk
    d = t > td
    out[d] = (level - bulk) * np.exp(-p["Kd"] * (t[d] - td))
    return out


def masstransport(p, t, c, *, ta, td, level, shift, bulk, rmax):
    t0 = ta + shift
    s = p["Ka"] * c + p["Kd"]
    out = np.full(t.shape, np.nan)
    previous = 0.0
    for i, ti in enumerate(t):
        factor = 1 + p["Ka"] * (rmax - previous) / p["Kt"]
        if ti > td:
            model = (level - bulk) * np.exp(-p["Kd"] * (ti - td) / factor)
        elif ti > t0:
            model = rmax * c * p["Ka"] / s * (1 - np.exp(-s * (ti - t0) / factor)) + bulk
        else:
            model = 0.0
        if ti > t0 or ti > td:
            out[i] = model
        previous = model
    return out


def dissociation(p, t, *, td, level, bulk):
    t32 = t.astype(np.float32).astype(np.float64)
    # From the last point not after td (the first point if none is).
    first = max(int(np.searchsorted(t32, td, side="right")) - 1, 0)
    out = np.full(t.shape, np.nan)
    out[first:] = (level - bulk) * np.exp(-p["Kd"] * (t[first:] - td))
    return out


def biexponential(p, t, *, ta, td):
    out = np.full(t.shape, np.nan)
    w = (t >= ta) & (t <= td)
    tw = t[w]
    amplitude = p["PlateauResponse"] - p["StartResponse"]
    share = p["FirstPercent"] / 100
    out[w] = p["StartResponse"] + amplitude * (share * (1 - np.exp(-p["K1"] * tw))
                                               + (1 - share) * (1 - np.exp(-p["K2"] * tw)))
    return out


def heterogeneous(p, t, c, *, ta, td, level, shift, bulk, rmax, fraction):
    t0 = ta + shift
    out = np.full(t.shape, np.nan)
    a = (t > t0) & (t <= td)
    tau = t[a] - t0
    part = 0.0
    for share, ka, kd in ((fraction, p["Ka1"], p["Kd1"]), (1 - fraction, p["Ka2"], p["Kd2"])):
        part = part + share * rmax * c * (1 - np.exp(-(ka * c + kd) * tau)) / (kd / ka + c)
    out[a] = part + bulk
    d = t > td
    sigma = t[d] - td
    out[d] = (level - bulk) * (fraction * np.exp(-p["Kd1"] * sigma)
                               + (1 - fraction) * np.exp(-p["Kd2"] * sigma))
    return out
