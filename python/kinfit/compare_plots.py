"""Figures of comparisons and intervals: the two best models over the
data with their residuals, the profiles of the parameters, and the
iso-affinity plot of many fits. Built like kinfit.plotting on the Agg
canvas without pyplot state."""

from __future__ import annotations

import io
import math
import os
from pathlib import Path
from typing import Mapping, Optional, Sequence

import numpy as np
from matplotlib import colormaps
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.ticker import MaxNLocator

from .isoaffinity import iso_affinity_data
from .types import FitResult
from .units_display import molar, unit_of

STATUS_STYLE = {"ok": ("tab:green", "o"), "at a limit": ("tab:orange", "s"),
                "broke down": ("tab:red", "X")}
OTHER_STATUS = ("tab:purple", "D")
# Beyond this many fits the points go unlabelled (they would overlap).
LABELLED_POINTS = 30


def _save(fig: Figure, path, format: Optional[str] = None) -> Figure:
    if isinstance(path, (str, os.PathLike)):
        # A file is written whole or not at all (kinfit.outputs).
        from .outputs import write_bytes

        buffer = io.BytesIO()
        fig.savefig(buffer, format=format or Path(path).suffix.lower().lstrip("."), dpi=110)
        write_bytes(path, buffer.getvalue())
    elif path is not None:
        fig.savefig(path, format=format, dpi=110)
    return fig


def plot_comparison(comparison, path: Optional[str | Path] = None, *,
                    format: Optional[str] = None) -> Figure:
    """The data of the best-ranked group with the fitted curves of its two
    best models (solid and dashed), and each model's residuals below."""
    results = comparison.best(2)
    if not results:
        raise ValueError("no model of the comparison was fitted")
    fig = Figure(figsize=(10, 8), layout="constrained")
    FigureCanvasAgg(fig)
    grid = fig.add_gridspec(1 + len(results), 1, height_ratios=[3] + [1] * len(results))
    top = fig.add_subplot(grid[0])
    colours = colormaps["viridis"](np.linspace(0.05, 0.9, max(len(results[0].curves), 1)))
    for i, curve in enumerate(results[0].curves):
        top.plot(curve.time, curve.response, ".", ms=2, color=colours[i], alpha=0.35,
                 gid=f"data:{i}")
    styles = ("-", "--")
    for k, result in enumerate(results):
        score = comparison.score(result.model)
        for i, fitted in enumerate(result.fitted):
            top.plot(result.curves[i].time, fitted, styles[k], lw=1.4, color=colours[i],
                     label=(f"{result.model} (ΔAICc {score.delta:.3g})" if i == 0 else None),
                     gid=f"fit:{result.model}:{i}")
        axis = fig.add_subplot(grid[1 + k], sharex=top)
        for i, residual in enumerate(result.residuals):
            axis.plot(result.curves[i].time, residual, ".", ms=1.5, color=colours[i],
                      gid=f"residual:{result.model}:{i}")
        axis.axhline(0.0, color="0.3", lw=0.8)
        axis.set_ylabel(f"residual\n{result.model}")
    top.set_ylabel("response (RU)")
    top.legend(loc="best")
    top.set_title(comparison.verdict, fontsize=9, wrap=True)
    fig.axes[-1].set_xlabel("time (s)")
    return _save(fig, path, format)


def plot_profiles(profiles: Mapping[str, object], path: Optional[str | Path] = None, *,
                  format: Optional[str] = None) -> Figure:
    """One panel per parameter: the profile S − S_min (points and line),
    the threshold, the profile interval (solid) and the linearised interval
    (dashed) with the parabola it assumes."""
    if not profiles:
        raise ValueError("no profiles to plot")
    count = len(profiles)
    columns = min(count, 3)
    rows = -(-count // columns)
    fig = Figure(figsize=(4.2 * columns, 3.4 * rows), layout="constrained")
    FigureCanvasAgg(fig)
    for k, (name, p) in enumerate(profiles.items()):
        axis = fig.add_subplot(rows, columns, k + 1)
        excess = p.sse - p.minimum
        axis.plot(p.values, excess, "o-", ms=3, color="tab:blue", label="profile",
                  gid=f"profile:{name}")
        level = p.threshold - p.minimum
        axis.axhline(level, color="0.4", lw=0.8, ls=":", label="threshold")
        lo, hi = p.linear
        if math.isfinite(lo) and math.isfinite(hi) and hi > lo:
            half = (hi - lo) / 2
            grid = np.linspace(min(p.values.min(), lo), max(p.values.max(), hi), 200)
            axis.plot(grid, level * ((grid - p.estimate) / half) ** 2, "--", color="tab:orange",
                      lw=1, label="linearised")
            for v in (lo, hi):
                axis.axvline(v, color="tab:orange", ls="--", lw=0.8)
        for v in (p.lower, p.upper):
            if v is not None:
                axis.axvline(v, color="tab:blue", lw=1)
        axis.set_ylim(-0.05 * level, max(4.0 * level, 1e-300))
        # A logarithmic axis only where the profile spans a factor of a few.
        if np.all(p.values > 0) and p.values.max() > 3.0 * p.values.min():
            axis.set_xscale("log")
        else:
            axis.xaxis.set_major_locator(MaxNLocator(4))
        unit = _unit(p, name)
        axis.set_xlabel(f"{name} ({unit})" if unit else name)
        axis.set_ylabel("S − S_min")
        flag = f"; open {p.open_side}" if p.open_side else ""
        axis.set_title(f"{name}{flag}" + ("; intervals disagree" if p.disagrees else ""),
                       fontsize=9)
        if k == 0:
            axis.legend(fontsize=7, loc="upper center")
    return _save(fig, path, format)


def _unit(profile, name: str) -> str:
    """The parameter's unit in its own model (Ka2 is a second-order rate
    constant in one model and a first-order one in another)."""
    from . import _registry

    fit = getattr(profile, "fit", None)
    if fit is not None:
        try:
            model = _registry.model(fit.model)
            for p in model.parameters:
                if p.name == name and not p.per_curve:
                    return p.unit
            for d in model.derived:
                if d.name == name:
                    return d.unit
        except (ValueError, KeyError):
            pass
    return unit_of(name)


def plot_iso_affinity(results: Sequence[FitResult], path: Optional[str | Path] = None, *,
                      labels: Optional[Sequence[str]] = None,
                      intervals: Optional[Sequence[Mapping[str, object]]] = None,
                      format: Optional[str] = None) -> Figure:
    """log Ka against log Kd, every fit a point with its interval as error
    bars, diagonal lines of equal KD at each decade, colours and markers
    by status."""
    data = iso_affinity_data(results, labels, intervals)
    fig = Figure(figsize=(7, 6), layout="constrained")
    FigureCanvasAgg(fig)
    axis = fig.add_subplot()
    ka_lo, ka_hi = data["ka_range"]
    kd_lo, kd_hi = data["kd_range"]
    x = np.array([ka_lo, ka_hi], dtype=float)
    for decade in data["decades"]:
        axis.plot(10 ** x, 10 ** (x + decade), color="0.8", lw=0.8, zorder=0)
        anchor = max(ka_lo, kd_lo - decade)
        if anchor + decade <= kd_hi and anchor <= ka_hi:
            axis.text(10 ** anchor, 10 ** (anchor + decade), f" {molar(10.0 ** decade)}",
                      fontsize=7, color="0.45", rotation=35, va="bottom")
    seen = set()
    for point in data["points"]:
        colour, marker = STATUS_STYLE.get(point.status, OTHER_STATUS)
        xerr = _error_bar(point.ka, point.ka_interval, 10 ** ka_lo, 10 ** ka_hi)
        yerr = _error_bar(point.kd, point.kd_interval, 10 ** kd_lo, 10 ** kd_hi)
        axis.errorbar([point.ka], [point.kd], xerr=xerr, yerr=yerr, fmt=marker, color=colour,
                      ms=6, capsize=2, lw=0.8,
                      label=point.status if point.status not in seen else None,
                      gid=f"point:{point.label}")
        seen.add(point.status)
        if len(data["points"]) <= LABELLED_POINTS:
            axis.annotate(point.label, (point.ka, point.kd), textcoords="offset points",
                          xytext=(5, 4), fontsize=7, color="0.25")
    axis.set_xscale("log")
    axis.set_yscale("log")
    axis.set_xlim(10 ** ka_lo, 10 ** ka_hi)
    axis.set_ylim(10 ** kd_lo, 10 ** kd_hi)
    axis.set_xlabel("Ka (1/(M·s))")
    axis.set_ylabel("Kd (1/s)")
    axis.set_title("iso-affinity: diagonals of equal KD", fontsize=10)
    if seen:
        axis.legend(title="status", fontsize=8)
    return _save(fig, path, format)


def _error_bar(value: float, interval, low: float, high: float) -> np.ndarray:
    """Error-bar lengths; a side left open reaches to the axis' end."""
    lo, hi = interval
    lo = low if lo is None else lo
    hi = high if hi is None else hi
    return np.array([[max(value - lo, 0.0)], [max(hi - value, 0.0)]])
