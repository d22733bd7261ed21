"""The figure of a steady-state affinity fit: each curve's plateau against
its concentration on a logarithmic axis, the fitted isotherm
Rmax·C/(KD + C) + Offset through them and KD marked."""

from __future__ import annotations

import io
import math
import os
from pathlib import Path
from typing import Optional

import numpy as np
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure

from .types import FitResult
from .units_display import molar


def plot_steady_state(result: FitResult, path: Optional[str | Path] = None, *,
                      title: Optional[str] = None, response_unit: str = "RU",
                      format: Optional[str] = None) -> Figure:
    rows = result.settings.get("plateaus", [])
    conc = np.array([r["concentration"] for r in rows], dtype=float)
    plateau = np.array([r["plateau"] for r in rows], dtype=float)
    kd, rmax, offset = (result.value(n) for n in ("KD", "Rmax", "Offset"))
    fig = Figure(figsize=(7.5, 5.0), layout="constrained")
    FigureCanvasAgg(fig)
    ax = fig.add_subplot()
    ax.plot(conc, plateau, linestyle="none", marker="o", color="C0", gid="plateaus",
            label="plateau of each curve")
    low, high = float(np.min(conc)), float(np.max(conc))
    grid = np.geomspace(min(low, kd) / 3.0, max(high, kd) * 3.0, 200)
    ax.plot(grid, rmax * grid / (kd + grid) + offset, color="C1", gid="isotherm",
            label="Rmax·C/(KD + C) + Offset")
    ax.axvline(kd, color="0.4", linestyle="--", gid="KD")
    error = result.parameter("KD").standard_error
    text = f"KD = {molar(kd)}" + (f" ± {molar(error)}" if math.isfinite(error) else "")
    ax.annotate(text, (kd, rmax / 2.0 + offset), xytext=(6, 0), textcoords="offset points",
                va="center")
    ax.set_xscale("log")
    ax.set_xlabel("Concentration (M)")
    ax.set_ylabel(f"Plateau response ({response_unit})")
    ax.legend(fontsize="small", loc="upper left")
    ax.set_title(title or result.settings.get("file") or "steady-state affinity")
    if isinstance(path, (str, os.PathLike)):
        # A file is written whole or not at all (kinfit.outputs).
        from .outputs import write_bytes

        buffer = io.BytesIO()
        fig.savefig(buffer, dpi=110, format=format or Path(path).suffix.lower().lstrip("."))
        write_bytes(path, buffer.getvalue())
    elif path is not None:
        fig.savefig(path, dpi=110, format=format)
    return fig
