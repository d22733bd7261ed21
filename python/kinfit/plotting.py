"""Figures of fits: the data as points and the fitted curves as lines per
concentration, the residuals underneath, the iteration history of the rate
constants in a small panel beside them and the fitted values in a box.

Figures are built on matplotlib's object interface with the Agg canvas
(no display, no pyplot state), so many can be made in worker processes.
Each data, fit and residual line carries a gid "data:i", "fit:i",
"residual:i" (i = curve index) for inspection.
"""

from __future__ import annotations

import math
from pathlib import Path
from typing import Optional

import numpy as np
from matplotlib import colormaps
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.ticker import MaxNLocator

from .types import FitResult
from .units_display import molar, rate_constants, unit_of

REPORT_INTERVAL = 5  # the library takes a snapshot every fifth iteration


def _history_iterations(result: FitResult, count: int) -> np.ndarray:
    it = result.history.get("iteration")
    if it is not None and len(it) == count:
        return np.asarray(it, dtype=float)
    return np.arange(count, dtype=float) * REPORT_INTERVAL


def _summary(result: FitResult) -> str:
    lines = [f"{result.model} model"]
    for p in result.parameters:
        if p.curve is None:
            err = f" ± {p.standard_error:.2g}" if math.isfinite(p.standard_error) else ""
            fixed = "" if p.free else " (fixed)"
            lines.append(f"{p.name} = {p.value:.4g}{err} {unit_of(p.name)}{fixed}")
    for name, (value, error) in result.derived.items():
        err = f" ± {error:.2g}" if error is not None and math.isfinite(error) else ""
        lines.append(f"{name} = {value:.4g}{err} M ({molar(value)})")
    every = result.settings.get("preparation", {}).get("processing", {}).get("every")
    if every:
        lines.append(f"every {every}-th point fitted")
    sd = result.statistics.get("residual_sd")
    if sd is not None and math.isfinite(sd):
        lines.append(f"residual SD = {sd:.3g} RU")
    return "\n".join(lines)


def _shade_injections(ax, result: FitResult) -> None:
    """The injection windows of a single-cycle fit, shaded and labelled with
    their concentrations at the top of the axes; a window shared by several
    curves is drawn once (gid "injection:k" for the k-th window drawn)."""
    drawn: list[tuple[float, float]] = []
    for schedule in result.settings.get("injections", []):
        for injection in schedule:
            window = (injection["start"], injection["end"])
            if window in drawn:
                continue
            ax.axvspan(*window, color="tab:orange", alpha=0.12, linewidth=0,
                       gid=f"injection:{len(drawn)}")
            ax.text(0.5 * (window[0] + window[1]), 0.98, molar(injection["concentration"]),
                    transform=ax.get_xaxis_transform(), ha="center", va="top",
                    fontsize="x-small", color="0.25", gid=f"injection-label:{len(drawn)}")
            drawn.append(window)


def plot_result(result: FitResult, path: Optional[str | Path] = None, *,
                title: Optional[str] = None, time_unit: str = "s",
                response_unit: str = "RU", format: Optional[str] = None) -> Figure:
    """The figure of one fit; written to `path` (a file name, PNG, SVG or
    PDF by its suffix, or a binary file object with `format`) when given.
    Returns the figure."""
    fig = Figure(figsize=(11, 7.5), layout="constrained")
    FigureCanvasAgg(fig)
    grid = fig.add_gridspec(2, 2, width_ratios=(3.2, 1), height_ratios=(3, 1.2))
    ax = fig.add_subplot(grid[0, 0])
    res = fig.add_subplot(grid[1, 0], sharex=ax)
    hist = fig.add_subplot(grid[0, 1])
    info = fig.add_subplot(grid[1, 1])

    n = len(result.curves)
    cmap = colormaps["viridis"]
    for i, curve in enumerate(result.curves):
        colour = cmap(0.9 * i / max(1, n - 1))
        label = molar(curve.concentration) if curve.concentration == curve.concentration \
            else (curve.name or f"curve {i + 1}")
        ax.plot(curve.time, curve.response, linestyle="none", marker="o", markersize=2,
                alpha=0.45, color=colour, gid=f"data:{i}")
        if i < len(result.fitted):
            ax.plot(curve.time, result.fitted[i], color=colour, linewidth=1.6,
                    label=label, gid=f"fit:{i}")
        if i < len(result.residuals):
            res.plot(curve.time, result.residuals[i], linestyle="none", marker="o",
                     markersize=1.5, color=colour, gid=f"residual:{i}")
    res.axhline(0.0, color="0.3", linewidth=0.8)
    for t in (result.settings.get("association_start"), result.settings.get("dissociation_start")):
        if t is not None:
            ax.axvline(t, color="0.6", linewidth=0.8, linestyle="--")
    _shade_injections(ax, result)
    ax.set_ylabel(f"Response ({response_unit})")
    res.set_ylabel(f"Residual ({response_unit})")
    res.set_xlabel(f"Time ({time_unit})")
    ax.tick_params(labelbottom=False)
    if result.fitted:
        named = all(c.concentration != c.concentration for c in result.curves)
        ax.legend(title="Curve" if named else "Concentration", fontsize="small", loc="best")
    ax.set_title(title or result.settings.get("file") or f"{result.model} model fit")

    drawn = 0
    span = []
    for name in rate_constants():
        values = result.history.get(name)
        if values is None:
            continue
        values = np.asarray(values, dtype=float)
        if values.ndim != 1 or values.size == 0:
            continue
        x = _history_iterations(result, values.size)
        positive = bool(np.all(values[np.isfinite(values)] > 0))
        shown = values / values[-1] if positive and values[-1] else values
        span += [float(v) for v in shown if math.isfinite(v)]
        hist.plot(x, shown, marker="o", markersize=3,
                  label=f"{name} ({values[-1]:.3g} {unit_of(name)})", gid=f"history:{name}")
        drawn += 1
    hist.set_title("Iterations", fontsize="medium")
    hist.set_xlabel("Iteration")
    hist.xaxis.set_major_locator(MaxNLocator(integer=True))
    hist.set_ylabel("Value / final value")
    if drawn:
        # Ratios over a decade or more read best on a log axis; a fit that
        # started close reads best on a linear one.
        if span and min(span) > 0 and max(span) / min(span) >= 10:
            hist.set_yscale("log")
        hist.legend(fontsize="x-small")
    else:
        hist.set_xticks([])
        hist.set_yticks([])
        hist.text(0.5, 0.5, "no iteration history\nfor this model", ha="center", va="center",
                  transform=hist.transAxes, color="0.4")

    info.axis("off")
    info.text(0.0, 1.0, _summary(result), va="top", ha="left", fontsize="small",
              family="monospace", transform=info.transAxes)
    if path is not None:
        fig.savefig(path, dpi=110, format=format)
    return fig
