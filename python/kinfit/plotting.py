"""Figures of fits: the data as points and the fitted curves as lines per
concentration, the residuals underneath, the iteration history of the rate
constants in a small panel beside them and the fitted values in a box.

Figures are built on matplotlib's object interface with the Agg canvas
(no display, no pyplot state), so many can be made in worker processes.
Each data, fit and residual line carries a gid "data:i", "fit:i",
"residual:i" (i = curve index) for inspection.
"""

from __future__ import annotations

import io
import math
import os
import struct
import zlib
from pathlib import Path
from typing import Optional

import numpy as np
from matplotlib import colormaps
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from matplotlib.ticker import MaxNLocator
from matplotlib.transforms import ScaledTranslation

from .types import FitResult
from .units_display import molar, rate_histories, unit_in

REPORT_INTERVAL = 5  # the library takes a snapshot every fifth iteration
# Points from an axes' edge to its x label's top and to its y label's right:
# below the ticks and their labels, left of five characters of tick labels
# (seven for the iterations' ratios, 1.00020, beside which there is room).
LABEL_BELOW, LABEL_LEFT, HISTORY_LABEL_LEFT = 21.0, 42.0, 58.0
# Tick labels longer than five characters ("-0.005", "-12500") push the
# response and residual labels further left, by about a digit's width each,
# and the axes right to keep the labels inside the figure.
LABEL_CHARS, CHAR_POINTS, LABEL_ROOM = 5, 6.5, 17.0


def _longest_tick_label(axes) -> int:
    lo, hi = sorted(axes.get_ylim())
    axis = axes.yaxis
    ticks = [v for v in axis.get_majorticklocs() if lo <= v <= hi]
    return max((len(t) for t in axis.get_major_formatter().format_ticks(ticks)), default=0)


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
            lines.append(f"{p.name} = {p.value:.4g}{err} {unit_in(p.name, result)}{fixed}")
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


def _one_line_summary(result: FitResult) -> str:
    parts = []
    for p in result.parameters:
        if p.curve is None and p.free:
            parts.append(f"{p.name} {p.value:.4g}")
    for name, (value, _) in result.derived.items():
        parts.append(f"{name} {molar(value)}")
    sd = result.statistics.get("residual_sd")
    if sd is not None and math.isfinite(sd):
        parts.append(f"residual SD {sd:.3g}")
    return ", ".join(parts)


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


class FitFigure:
    """The figure's canvas, axes and fixed layout, drawn again for every
    fit. Making the axes and their ticks and laying them out is most of the
    cost of a figure; a batch keeps one FitFigure per process and only
    replaces the lines and texts. The layout is fixed (margins, a legend in
    the upper left, where a sensorgram's baseline leaves room) rather than
    measured on every figure."""

    def __init__(self, overview: bool = False) -> None:
        """`overview`: the data, fits and residuals only, smaller, without the
        iteration panel and the box of values (the batch's figure of each
        file, where the summaries hold the values)."""
        self.overview = overview
        fig = Figure(figsize=(8, 5.5) if overview else (11, 7.5))
        FigureCanvasAgg(fig)
        if overview:
            grid = fig.add_gridspec(2, 1, height_ratios=(3, 1.2), left=0.1, right=0.98,
                                    bottom=0.1, top=0.93, hspace=0.1)
        else:
            grid = fig.add_gridspec(2, 2, width_ratios=(3.2, 1), height_ratios=(3, 1.2),
                                    left=0.075, right=0.985, bottom=0.075, top=0.95,
                                    wspace=0.3, hspace=0.1)
        self.figure = fig
        self.grid, self.left = grid, grid.left
        self.ax = fig.add_subplot(grid[0, 0])
        self.res = fig.add_subplot(grid[1, 0], sharex=self.ax)
        self.hist = self.info = None
        if not overview:
            self.hist = fig.add_subplot(grid[0, 1])
            self.info = fig.add_subplot(grid[1, 1])
            self.info.axis("off")
            # The title at the top (not raised above the ratios' offset
            # after measuring both): the offset stands at the left, short.
            self.hist.set_title("Iterations", fontsize="medium", y=1.0)
            self.hist.set_xlabel("Iteration")
            self.hist.set_ylabel("Value / final value")
        self.ax.tick_params(labelbottom=False)
        self.res.set_xlabel("Time (s)")
        # An explicit height: the title is not placed by measuring the axes.
        self.title = self.ax.set_title("", y=1.0)
        # The axis labels at fixed distances from their axes, not placed by
        # measuring the tick labels on every draw (which does the ticks'
        # work twice): the time and iteration below their tick labels, the
        # response and residual one above the other, left of their tick
        # labels.
        below = ScaledTranslation(0, -LABEL_BELOW / 72, fig.dpi_scale_trans)
        for axes in (self.ax, self.res, self.hist):
            if axes is not None:
                axes.xaxis.set_label_coords(0.5, 0.0, transform=axes.transAxes + below)
        for axes, points in ((self.ax, LABEL_LEFT), (self.res, LABEL_LEFT),
                             (self.hist, HISTORY_LABEL_LEFT)):
            if axes is not None:
                left = ScaledTranslation(-points / 72, 0, fig.dpi_scale_trans)
                axes.yaxis.set_label_coords(0.0, 0.5, transform=axes.transAxes + left)
        self._bare = False
        self._legend_shown: Optional[tuple] = None
        # The zero of the residuals and the marks of the association and
        # dissociation starts, made once and moved: drawn above the curves
        # as when they were drawn after them.
        self.zero = self.res.axhline(0.0, color="0.3", linewidth=0.8, zorder=2.01)
        self.marks = [self.ax.axvline(0.0, color="0.6", linewidth=0.8, linestyle="--",
                                      zorder=2.01) for _ in range(2)]

    def _axes(self):
        return [a for a in (self.ax, self.res, self.hist, self.info) if a is not None]

    def _clear(self, marks: list[Optional[float]]) -> None:
        """Takes away what the figure before drew and moves the marks to the
        times in `marks` (None: no mark), before the limits are found again."""
        for mark, t in zip(self.marks, marks):
            if t is None:
                if mark.axes is not None:
                    mark.remove()
            else:
                mark.set_xdata([t, t])
                if mark.axes is None:
                    self.ax.add_line(mark)
        kept = {id(self.zero)} | {id(m) for m in self.marks}
        for axes in self._axes():
            for artist in list(axes.lines) + list(axes.texts) + list(axes.patches):
                if id(artist) not in kept:
                    artist.remove()
            legend = axes.get_legend()
            if legend is not None and axes is not self.ax:
                legend.remove()
            axes.relim()
            # The history lines take their colours from the cycle, which
            # would go on where the last figure left it.
            axes.set_prop_cycle(None)

    def draw(self, result: FitResult, *, title: Optional[str] = None, time_unit: str = "s",
             response_unit: str = "RU") -> Figure:
        self._clear([result.settings.get("association_start"),
                     result.settings.get("dissociation_start")])
        ax, res, hist, info = self.ax, self.res, self.hist, self.info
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
        _shade_injections(ax, result)
        ax.set_ylabel(f"Response ({response_unit})")
        res.set_ylabel(f"Residual ({response_unit})")
        res.set_xlabel(f"Time ({time_unit})")
        legend = None
        if result.fitted:
            named = all(c.concentration != c.concentration for c in result.curves)
            # The labels of shaded injection windows run along the top left.
            legend = ("Curve" if named else "Concentration",
                      "upper right" if result.settings.get("injections") else "upper left",
                      tuple((line.get_label(), line.get_color()) for line in ax.lines
                            if (line.get_gid() or "").startswith("fit:")))
        self._legend(legend)
        self.title.set_text(title or result.settings.get("file")
                            or f"{result.model} model fit")
        if self.overview:
            # Lower right: below the dissociation curves, which decay
            # towards the baseline but seldom reach it.
            ax.text(0.99, 0.02, _one_line_summary(result), transform=ax.transAxes, ha="right",
                    va="bottom", fontsize="x-small", color="0.2")
            for axes in (ax, res):
                axes.autoscale_view()
            self._place_response_labels()
            return self.figure
        self._draw_history(result)
        for axes in (ax, res, hist):
            axes.autoscale_view()
        self._place_response_labels()
        info.text(0.0, 0.8, _summary(result), va="top", ha="left", fontsize="x-small",
                  family="monospace", transform=info.transAxes)
        return self.figure

    def _place_response_labels(self) -> None:
        """The response and residual labels left of their longest tick label,
        one above the other; the formatter's strings are counted, not drawn."""
        longest = max(_longest_tick_label(a) for a in (self.ax, self.res))
        points = LABEL_LEFT + CHAR_POINTS * max(0, longest - LABEL_CHARS)
        width = self.figure.get_figwidth() * 72
        left = max(self.left, (points + LABEL_ROOM) / width)
        if left != self.grid.left:
            # GridSpec.update moves only the axes of pyplot's figures.
            self.grid.left = left
            for axes in self.figure.axes:
                cell = axes.get_subplotspec()
                if cell is not None and cell.get_gridspec() is self.grid:
                    axes.set_position(cell.get_position(self.figure))
        shift = ScaledTranslation(-points / 72, 0, self.figure.dpi_scale_trans)
        for axes in (self.ax, self.res):
            axes.yaxis.set_label_coords(0.0, 0.5, transform=axes.transAxes + shift)

    def _legend(self, wanted: Optional[tuple]) -> None:
        """The main axes' legend (title, place, and label and colour of each
        entry; None for none). Its entries are copies of the fitted lines,
        so where the figure before had the same legend (a batch of one
        concentration series) it stays: making and laying out a legend is a
        good part of a figure's cost."""
        current = self.ax.get_legend()
        if current is not None and wanted == self._legend_shown:
            return
        if current is not None:
            current.remove()
        self._legend_shown = wanted
        if wanted is not None:
            title, loc, _ = wanted
            self.ax.legend(title=title, fontsize="small", loc=loc)

    def _draw_history(self, result: FitResult) -> None:
        hist = self.hist
        drawn = 0
        span = []
        lines = []
        for name, values in rate_histories(result.history):
            x = _history_iterations(result, values.size)
            positive = bool(np.all(values[np.isfinite(values)] > 0))
            shown = values / values[-1] if positive and values[-1] else values
            span += [float(v) for v in shown if math.isfinite(v)]
            unit = unit_in(name, result)
            lines.append((x, shown, f"{name} ({values[-1]:.3g} {unit})", name))
            drawn += 1
        # Ratios over a decade or more read best on a log axis; a fit that
        # started close reads best on a linear one. The scale is set before
        # the lines, whose limits it then takes.
        log = bool(span) and min(span) > 0 and max(span) / min(span) >= 10
        wanted = "log" if log else "linear"
        # Setting the scale also brings back its tick locators, which a
        # figure without history replaced.
        if drawn and (hist.get_yscale() != wanted or self._bare):
            hist.set_yscale(wanted)
        self._bare = not drawn
        for x, shown, label, name in lines:
            hist.plot(x, shown, marker="o", markersize=3, label=label, gid=f"history:{name}")
        if drawn:
            hist.xaxis.set_major_locator(MaxNLocator(integer=True))
            hist.legend(fontsize="x-small")
        else:
            hist.set_xticks([])
            hist.set_yticks([])
            hist.text(0.5, 0.5, "no iteration history\nfor this model", ha="center",
                      va="center", transform=hist.transAxes, color="0.4")


def _png(figure: Figure, dpi: float) -> bytes:
    """The figure as a PNG file. The figure is mostly flat colour: its rows
    unfiltered at zlib's fastest level make a smaller file than the usual
    writer's adaptive filters, in a third of the time (which was more than
    the drawing took)."""
    raw = io.BytesIO()
    figure.savefig(raw, dpi=dpi, format="rgba")
    # The canvas Agg drew, sized as Agg sizes it.
    width, height = (int(v) for v in figure.get_size_inches() * dpi)
    pixels = np.frombuffer(raw.getbuffer(), dtype=np.uint8)
    if pixels.size != width * height * 4:
        raise RuntimeError(f"the canvas holds {pixels.size} bytes, not {width} x {height} "
                           "pixels")
    rows = np.empty((height, 1 + 4 * width), dtype=np.uint8)
    rows[:, 0] = 0                                  # filter: none
    rows[:, 1:] = pixels.reshape(height, 4 * width)

    def chunk(kind: bytes, data: bytes) -> bytes:
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))

    per_metre = round(dpi / 0.0254)
    return b"".join([
        b"\x89PNG\r\n\x1a\n",
        chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)),  # 8-bit RGBA
        chunk(b"pHYs", struct.pack(">IIB", per_metre, per_metre, 1)),
        chunk(b"IDAT", zlib.compress(rows.data, 1)),
        chunk(b"IEND", b""),
    ])


def _save(figure: Figure, path, format: Optional[str], dpi: int = 110) -> None:
    kind = format or (Path(path).suffix.lower().lstrip(".") if isinstance(path, (str, Path))
                      else None)
    if kind == "png":
        data = _png(figure, dpi)
    else:
        buffer = io.BytesIO()
        figure.savefig(buffer, dpi=dpi, format=kind)
        data = buffer.getvalue()
    if isinstance(path, (str, os.PathLike)):
        # A file is written whole or not at all (kinfit.outputs).
        from .outputs import write_bytes

        write_bytes(path, data)
        return
    path.write(data)


def plot_result(result: FitResult, path: Optional[str | Path] = None, *,
                title: Optional[str] = None, time_unit: str = "s",
                response_unit: str = "RU", format: Optional[str] = None) -> Figure:
    """The figure of one fit; written to `path` (a file name, PNG, SVG or
    PDF by its suffix, or a binary file object with `format`) when given.
    Returns the figure (a new one on every call)."""
    if "plateaus" in result.settings:
        from .affinity_plot import plot_steady_state

        return plot_steady_state(result, path, title=title, response_unit=response_unit,
                                 format=format)
    figure = FitFigure().draw(result, title=title, time_unit=time_unit,
                              response_unit=response_unit)
    if path is not None:
        _save(figure, path, format)
    return figure


_REUSED: dict[bool, FitFigure] = {}


# Resolution of the figures of a batch: an overview of many fits, where
# the pixels (to draw and to compress) are most of the cost.
BATCH_DPI = 72


def render(result: FitResult, format: str = "png", *, response_unit: str = "RU",
           dpi: int = BATCH_DPI, overview: bool = True) -> bytes:
    """The figure of one fit as the bytes of a file, drawn on a figure this
    process keeps for the purpose: the cheap path for many figures. By
    default the overview (data, fits, residuals and a line of values)."""
    if overview not in _REUSED:
        _REUSED[overview] = FitFigure(overview)
    figure = _REUSED[overview].draw(result, response_unit=response_unit)
    # Kept at the resolution it is saved at: a change of resolution for the
    # file and back for the figure would invalidate every transform twice.
    figure.set_dpi(dpi)
    buffer = io.BytesIO()
    _save(figure, buffer, format, dpi)
    return buffer.getvalue()
