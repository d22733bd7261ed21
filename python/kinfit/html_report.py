"""Reports of fits as self-contained HTML pages, for a colleague to open
from an e-mail or a shared folder with no network.

A page holds everything it needs: the style, the plotting library (inlined,
or for a batch one copy written beside the pages) and the data of its plots
as a JSON block that `report_assets/report.js` draws. Tables, settings and
checksums are plain HTML, so the page reads (and prints) without scripts.

    fit page    the sensorgrams with the fitted curves and the residuals on one
                time axis, the parameter table, the iteration history, the
                steady-state plot where the data allow, and how to repeat it
    batch index a sortable, filterable table of every fit, the iso-affinity plot
                whose points link to the pages, and the count of fits by status

The plotting library comes from the npm registry (`web/package.json`);
`scripts/install-deps.sh` fetches it and copies the minified bundle to
`report_assets/plotly.min.js`. `KINFIT_PLOTLY_JS` names another copy.
"""

from __future__ import annotations

import hashlib
import html
import json
import math
import os
import re
import shlex
from dataclasses import dataclass
from pathlib import Path
from string import Template
from typing import Any, Iterable, Mapping, Optional, Sequence
from urllib.parse import quote

import numpy as np

from .assessment import MIN_T_VALUE, STATUSES
from .outputs import write_text
from .report import PACKAGE_VERSION
from .report import _clean  # the one JSON-safe copy of results and settings
from . import _checks as checks
from .types import FitResult
from .units_display import molar, rate_histories, unit_in

ASSETS = Path(__file__).resolve().parent / "report_assets"
LIBRARY_FILE = "plotly.min.js"
# In a checkout the bundle can also be taken straight from where npm put it.
_NPM_BUNDLE = (Path(__file__).resolve().parents[2] / "web" / "node_modules"
               / "plotly.js-basic-dist-min" / "plotly-basic.min.js")

# At most this many measured points per curve are drawn as markers (every
# k-th point, k as small as keeps the count below it): a page of 6 curves of
# 1,200 points stays small and quick. The fitted curve is drawn at every
# point, and the tables are computed from all of them.
MAX_DRAWN_POINTS = 400
# Significant digits of the numbers in a page's plot data: more than a
# screen or a hover label shows, far fewer bytes than repr().
PLOT_DIGITS = 7
# The share of the association phase, at its end, averaged for the
# steady-state plot (at least STEADY_MIN_POINTS points).
STEADY_TAIL = 0.05
STEADY_MIN_POINTS = 3


def _has_steady_state(model: str) -> bool:
    """Whether the model is a binding model of a concentration series (the
    registry's kinetic models): a response at the end of the injection that
    rises with the concentration."""
    from . import _registry

    try:
        facts = _registry.model(model)
    except (ValueError, OSError):
        return False
    return facts.kinetic and facts.uses_concentration


class ReportAssetMissing(RuntimeError):
    """The plotting library the pages inline is not installed."""


def library_path() -> Path:
    """Where the plotting library is: `KINFIT_PLOTLY_JS`, else the package's
    asset folder, else (in a checkout) npm's folder."""
    setting = os.environ.get("KINFIT_PLOTLY_JS")
    if setting:
        path = Path(setting)
        if not path.is_file():
            raise ReportAssetMissing(f"KINFIT_PLOTLY_JS names no file: {setting}")
        return path
    for path in (ASSETS / LIBRARY_FILE, _NPM_BUNDLE):
        if path.is_file():
            return path
    raise ReportAssetMissing(
        f"the plotting library of the HTML reports is missing ({ASSETS / LIBRARY_FILE}): "
        "run scripts/install-deps.sh, or set KINFIT_PLOTLY_JS to a plotly.js bundle")


def library_source() -> str:
    return library_path().read_text(encoding="utf-8")


# --------------------------------------------------------------------------
# small helpers


def _finite(value: Any) -> bool:
    return isinstance(value, (int, float, np.floating, np.integer)) and math.isfinite(value)


def _num(value: Any, digits: int = 4) -> str:
    """A number for a table: `digits` significant digits, '—' when there is none."""
    if not _finite(value):
        return "—"
    return f"{float(f'{float(value):.{digits}g}'):.12g}"


def _plot_numbers(values: Iterable[float]) -> list[Optional[float]]:
    """Plot data for JSON: rounded, NaN and infinities as null (a gap)."""
    out: list[Optional[float]] = []
    for v in values:
        f = float(v)
        out.append(float(f"{f:.{PLOT_DIGITS}g}") if math.isfinite(f) else None)
    return out


def _json_block(data: Any) -> str:
    """JSON for a <script type="application/json"> block: nothing in it can
    end the element or open a comment."""
    text = json.dumps(_clean(data), allow_nan=False, separators=(",", ":"))
    return text.replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _e(text: Any) -> str:
    return html.escape(str(text), quote=True)


def status_of(result: FitResult) -> str:
    """The fit's status word: the result's own ("ok", "not converged", …),
    else "ok" for a fit without warnings and "flagged" for one with them."""
    status = getattr(result, "status", None)
    if isinstance(status, str) and status:
        return status
    return "flagged" if result.warnings else "ok"


def _status_class(status: str) -> str:
    if status == "ok":
        return "status-ok"
    if status in ("error", "failed"):
        return "status-error"
    return "status-flag"


def _status_order(status: str) -> tuple:
    """ok first, then the statuses in their documented order, files that
    could not be fitted last."""
    known = STATUSES.index(status) if status in STATUSES else len(STATUSES)
    return (status != "ok", status == "error", known, status)


def _status_badge(status: str) -> str:
    return f'<span class="status {_status_class(status)}">{_e(status)}</span>'


def _label_heading(result: FitResult) -> str:
    """What the curves' labels are: their concentrations, or (single-cycle
    curves, a series without concentrations) their names."""
    if any(_finite(c.concentration) and c.concentration > 0 for c in result.curves):
        return "concentration"
    return "name"


def curve_label(result: FitResult, i: int) -> str:
    c = result.curves[i]
    if _finite(c.concentration) and c.concentration > 0:
        return molar(c.concentration)
    return c.name or f"curve {i + 1}"


def file_checksums(paths: Sequence[str]) -> list[dict]:
    """Size and SHA-256 of each input file (None for a file no longer there)."""
    out = []
    for p in paths:
        entry: dict[str, Any] = {"path": str(p), "bytes": None, "sha256": None}
        try:
            digest = hashlib.sha256()
            with open(p, "rb") as f:
                for block in iter(lambda: f.read(1 << 20), b""):
                    digest.update(block)
            entry["bytes"] = os.path.getsize(p)
            entry["sha256"] = digest.hexdigest()
        except OSError:
            pass
        out.append(entry)
    return out


# --------------------------------------------------------------------------
# the data of a fit page's plots


def _drawn(n: int) -> np.ndarray:
    stride = max(1, math.ceil(n / MAX_DRAWN_POINTS))
    return np.arange(0, n, stride)


def sensorgram_data(result: FitResult) -> dict:
    curves = []
    for i, c in enumerate(result.curves):
        fitted = result.fitted[i] if i < len(result.fitted) else np.full(len(c), np.nan)
        residual = result.residuals[i] if i < len(result.residuals) else np.full(len(c), np.nan)
        k = _drawn(len(c))
        inside = np.isfinite(fitted)
        curves.append({
            "label": curve_label(result, i), "name": c.name, "concentration": c.concentration,
            "points": len(c), "drawn": int(k.size),
            "t": _plot_numbers(c.time[k]), "y": _plot_numbers(c.response[k]),
            "model": _plot_numbers(fitted[k]), "residual": _plot_numbers(residual[k]),
            "fit_t": _plot_numbers(c.time[inside]), "fit_y": _plot_numbers(fitted[inside]),
        })
    marks = [result.settings.get(k) for k in ("association_start", "dissociation_start")]
    return {"curves": curves, "marks": [float(m) for m in marks if _finite(m)],
            "windows": injection_windows(result), "units": {"time": "s", "response": "RU"},
            "legend_title": _label_heading(result).capitalize()}


def injection_windows(result: FitResult) -> list[dict]:
    """The injection windows of a single-cycle fit, each with the label of its
    concentration; a window shared by several curves once."""
    windows: list[dict] = []
    for schedule in result.settings.get("injections", []):
        for injection in schedule:
            window = {"start": float(injection["start"]), "end": float(injection["end"]),
                      "label": molar(injection["concentration"])}
            if window not in windows:
                windows.append(window)
    return windows


def history_data(result: FitResult) -> Optional[dict]:
    series = []
    count = 0
    for name, values in rate_histories(result.history):
        count = max(count, values.size)
        series.append({"name": name, "unit": unit_in(name, result),
                       "values": _plot_numbers(values)})
    if not series:
        return None
    iterations = result.history.get("iteration")
    if iterations is None or len(iterations) != count:
        iterations = np.arange(count) * 5   # the library's snapshot interval
    return {"iterations": [int(v) for v in iterations], "series": series}


def steady_state_data(result: FitResult) -> Optional[dict]:
    """The response at the end of the injection per concentration, measured
    and fitted, with the equilibrium isotherm Rmax·C/(KD + C) where the fit
    has one capacity and one KD. None where the model has no such level or
    fewer than two curves of positive concentration."""
    ta = result.settings.get("association_start")
    td = result.settings.get("dissociation_start")
    if not _has_steady_state(result.model) or not (_finite(ta) and _finite(td)):
        return None
    conc, measured, model, labels = [], [], [], []
    for i, c in enumerate(result.curves):
        if not (_finite(c.concentration) and c.concentration > 0) or i >= len(result.fitted):
            continue
        window = np.nonzero((c.time >= ta) & (c.time <= td))[0]
        if window.size < STEADY_MIN_POINTS:
            continue
        tail = window[-max(STEADY_MIN_POINTS, int(round(STEADY_TAIL * window.size))):]
        fitted = result.fitted[i][tail]
        fitted = fitted[np.isfinite(fitted)]
        conc.append(c.concentration)
        measured.append(float(np.mean(c.response[tail])))
        model.append(float(np.mean(fitted)) if fitted.size else math.nan)
        labels.append(curve_label(result, i))
    if len(conc) < 2:
        return None
    isotherm = None
    rmax = next((p.value for p in result.parameters if p.name == "Rmax" and p.curve is None),
                None)
    kd = result.derived.get("KD", (math.nan, math.nan))[0]
    if _finite(rmax) and _finite(kd) and kd > 0:
        grid = np.logspace(math.log10(min(conc) / 3), math.log10(max(conc) * 3), 60)
        isotherm = {"label": "Rmax·C/(KD + C), at equilibrium, without bulk",
                    "concentration": _plot_numbers(grid),
                    "response": _plot_numbers(rmax * grid / (kd + grid))}
    return {"concentration": _plot_numbers(conc), "measured": _plot_numbers(measured),
            "model": _plot_numbers(model), "labels": labels, "isotherm": isotherm,
            "units": {"response": "RU"}}


# --------------------------------------------------------------------------
# the HTML of a fit page


def _interval_cell(intervals: Optional[Mapping[str, tuple]], name: str) -> str:
    """The 95 % interval of a global parameter or derived constant, where one
    was computed; a side the data leave open reads "open"."""
    interval = (intervals or {}).get(name)
    if interval is None:
        return "<td>—</td>"
    low, high = (("open" if v is None else _num(v, 4)) for v in interval[:2])
    return f"<td>{low} … {high}</td>"


def _parameter_note(p) -> str:
    notes = []
    if not p.free:
        notes.append("fixed")
    if p.at_limit:
        notes.append(f"at {p.at_limit}")
    if p.free and _finite(p.t_value) and abs(p.t_value) < MIN_T_VALUE:
        notes.append(f"|t| below {MIN_T_VALUE:g}: not determined by the data")
    return "; ".join(notes)


def parameter_table(result: FitResult, intervals: Optional[Mapping[str, tuple]] = None,
                    prefix: str = "") -> str:
    """The global parameters and derived constants with unit, value,
    standard error, t-value and notes (with `intervals`, name -> (low,
    high), a column of the intervals computed), then the per-curve
    parameters as one row per curve. `prefix` keeps the tables' ids apart
    where a page shows several fits."""
    with_interval = bool(intervals)
    head = ["parameter", "unit", "value", "standard error"]
    if with_interval:
        head.append("95 % interval")
    head += ["t-value", "note"]
    out = [f'<table id="{prefix}parameters"><thead><tr>']
    out += [f'<th scope="col"{" class=text" if h in ("unit", "note") else ""}>{h}</th>'
            for h in head]
    out.append("</tr></thead><tbody>")
    for p in result.parameters:
        if p.curve is not None:
            continue
        cells = [f'<th scope="row" class="text">{_e(p.name)}</th>',
                 f'<td class="text">{_e(unit_in(p.name, result))}</td>',
                 f"<td>{_num(p.value, 6)}</td>", f"<td>{_num(p.standard_error, 3)}</td>"]
        if with_interval:
            cells.append(_interval_cell(intervals, p.name))
        cells += [f"<td>{_num(p.t_value, 3)}</td>",
                  f'<td class="note">{_e(_parameter_note(p))}</td>']
        out.append("<tr>" + "".join(cells) + "</tr>")
    for name, (value, error) in result.derived.items():
        t = value / error if _finite(error) and error > 0 else math.nan
        cells = [f'<th scope="row" class="text">{_e(name)}</th>', '<td class="text">M</td>',
                 f"<td>{_num(value, 6)}</td>", f"<td>{_num(error, 3)}</td>"]
        if with_interval:
            cells.append(_interval_cell(intervals, name))
        cells += [f"<td>{_num(t, 3)}</td>",
                  f'<td class="note">derived; {_e(molar(value))}</td>']
        out.append("<tr>" + "".join(cells) + "</tr>")
    out.append("</tbody></table>")
    return "".join(out) + curve_table(result, prefix)


def curve_table(result: FitResult, prefix: str = "") -> str:
    """The per-curve parameters, one row per curve: value ± standard error,
    "fixed", and the notes of a parameter on a limit or undetermined."""
    local = [p for p in result.parameters if p.curve is not None]
    if not local:
        return ""
    names = list(dict.fromkeys(p.name for p in local))
    by_key = {(p.name, p.curve): p for p in local}
    head = "".join(f'<th scope="col">{_e(n)}{f" ({_e(unit_in(n, result))})" if unit_in(n, result) else ""}</th>'
                   for n in names)
    rows = []
    for i in range(len(result.curves)):
        cells = [f'<th scope="row" class="text">{i + 1}</th>',
                 f'<td class="text">{_e(curve_label(result, i))}</td>']
        notes = []
        for n in names:
            p = by_key.get((n, i))
            if p is None:
                cells.append("<td>—</td>")
                continue
            shown = _num(p.value, 5)
            if not p.free:
                shown += " <span class='muted'>fixed</span>"
            elif _finite(p.standard_error):
                shown += f" ± {_num(p.standard_error, 2)}"
            cells.append(f"<td>{shown}</td>")
            note = _parameter_note(p) if p.free else ""
            if note:
                notes.append(f"{n}: {note}")
        rows.append("<tr>" + "".join(cells) + f'<td class="note">{_e("; ".join(notes))}</td></tr>')
    return (f'<table id="{prefix}curve-parameters"><caption>Per-curve parameters (value ± '
            'standard error)</caption><thead><tr><th scope="col" class="text">curve</th>'
            f'<th scope="col" class="text">{_label_heading(result)}</th>{head}'
            '<th scope="col" class="text">note</th></tr></thead>'
            f'<tbody>{"".join(rows)}</tbody></table>')


_STATISTICS = (("n_points", "points in the fitting window"), ("n_free", "free parameters"),
               ("dof", "degrees of freedom"), ("chi2", "χ² (sum of squared residuals)"),
               ("reduced_chi2", "χ² / degrees of freedom"), ("residual_sd", "residual SD (RU)"),
               ("sum_of_squares", "library sum of squares"),
               ("ResidualError", "library residual error"))


def statistics_table(result: FitResult) -> str:
    rows = [(label, result.statistics[key]) for key, label in _STATISTICS
            if key in result.statistics]
    if not rows:
        return ""
    body = "".join(f'<tr><th scope="row" class="text">{_e(label)}</th><td>{_num(v, 6)}</td></tr>'
                   for label, v in rows)
    return f'<table id="statistics"><tbody>{body}</tbody></table>'


def library_errors_section(result: FitResult) -> str:
    errors = getattr(result, "library_errors", None) or {}
    if not errors:
        return ""
    rows = []
    for key, value in errors.items():
        if key == "curves" and isinstance(value, list):
            for i, fields in enumerate(value):
                number = (checks.number(i, result.curves[i]) if i < len(result.curves)
                          else i + 1)
                for name, v in (fields or {}).items():
                    rows.append((f"{name} [{number}]", v))
        else:
            rows.append((key, value))
    body = "".join(f'<tr><th scope="row" class="text">{_e(k)}</th><td>{_num(v, 6)}</td></tr>'
                   for k, v in rows)
    return ('<details id="library-errors"><summary>The library\'s own error fields</summary>'
            '<p class="muted">As the library wrote them: the residual variance divided by the '
            'last curve\'s point count minus the free parameters. With several curves these are '
            'not the usual standard errors shown above.</p>'
            f"<table><tbody>{body}</tbody></table></details>")


def provenance_section(result: FitResult, command: Optional[Sequence[str]],
                       files: Optional[Sequence[str]] = None) -> str:
    """Versions, command line, input files with checksums (`files`, else
    the result's own) and every setting: what repeats the fit."""
    files = files if files is not None else (result.settings.get("files") or [])
    sums = file_checksums(files)
    rows = "".join(
        f'<tr><td class="text"><code>{_e(f["path"])}</code></td>'
        f'<td>{f["bytes"] if f["bytes"] is not None else "—"}</td>'
        f'<td class="text"><code>{_e(f["sha256"] or "not readable now")}</code></td></tr>'
        for f in sums)
    files_html = ('<table id="files"><thead><tr><th scope="col" class="text">input file</th>'
                  '<th scope="col">bytes</th><th scope="col" class="text">SHA-256</th></tr>'
                  f"</thead><tbody>{rows}</tbody></table>") if sums else \
        '<p class="muted">No input files: the curves came from Python.</p>'
    line = shlex.join(command) if command else "written from Python (FitResult.to_html)"
    settings = json.dumps(_clean(result.settings), indent=2, ensure_ascii=False)
    return ("<h2>How to repeat this fit</h2>"
            f'<p>kinfit {_e(PACKAGE_VERSION)}, library {_e(result.library_version or "—")}</p>'
            f'<p>Command line:</p><pre id="command">{_e(line)}</pre>'
            f"{files_html}"
            f'<details><summary>All settings of the fit</summary><pre id="settings">'
            f"{_e(settings)}</pre></details>")


def _warnings(result: FitResult) -> str:
    if not result.warnings:
        return ""
    items = "".join(f"<li>{_e(w)}</li>" for w in result.warnings)
    return f'<ul class="warnings" id="warnings">{items}</ul>'


def _outcome_sentence(result: FitResult) -> str:
    """How the library's iteration ended, where the result records it."""
    outcome = getattr(result, "outcome", None)
    if outcome is None:
        return ""
    return (f"{outcome.termination} after {outcome.iterations} iterations "
            f"({outcome.accepted_steps} steps accepted, {outcome.rejected_steps} rejected)")


def _fit_body(result: FitResult, command: Optional[Sequence[str]], title: str,
              data: dict, back: Optional[str]) -> str:
    status = status_of(result)
    termination = _outcome_sentence(result) or getattr(result, "termination", "")
    why = getattr(result, "message", "") if status != "ok" else ""
    drawn = [(c["drawn"], c["points"]) for c in data["sensorgram"]["curves"]]
    thinned = any(d < n for d, n in drawn)
    parts = []
    if back:
        parts.append(f'<p><a href="{_e(back)}">← all fits of the batch</a></p>')
    parts.append(f"<h1>{_e(title)}</h1>")
    lead = (f"{_e(result.model)} model, {len(result.curves)} curve"
            f"{'s' if len(result.curves) != 1 else ''} — {_status_badge(status)}")
    if termination:
        lead += f" <span class='muted'>{_e(termination)}</span>"
    parts.append(f'<p class="lead">{lead}</p>')
    if why:
        parts.append(f'<p id="status-message"><strong>{_e(why)}</strong></p>')
    parts.append(_warnings(result))
    parts.append("<h2>Sensorgrams and fit</h2>")
    note = "Points: measured; lines: the fitted model; below: residuals (measured − model) " \
           "on the same time axis. Click a legend entry to hide or show a curve."
    if thinned:
        total = sum(n for _, n in drawn)
        shown = sum(d for d, _ in drawn)
        note += (f" {shown:,} of the {total:,} measured points are drawn (evenly spaced); "
                 "the fitted curves and every figure use all of them.")
    parts.append(f'<p class="muted">{note}</p><div id="sensorgram" class="plot tall"></div>')
    parts.append("<h2>Parameters</h2>" + parameter_table(result) + statistics_table(result)
                 + library_errors_section(result))
    parts.append("<h2>Iteration history</h2>")
    if data["history"]:
        parts.append('<p class="muted">The library\'s snapshots of the rate constants, every '
                     'fifth iteration.</p><div id="history" class="plot"></div>')
    else:
        parts.append('<p class="muted">This model records no iteration history.</p>')
    if data["steady_state"]:
        parts.append('<h2>Steady state</h2><p class="muted">The response averaged over the '
                     'last part of the injection, against the concentration.</p>'
                     '<div id="steady-state" class="plot"></div>')
    parts.append(provenance_section(result, command))
    return "\n".join(p for p in parts if p)


def _asset(name: str) -> str:
    return (ASSETS / name).read_text(encoding="utf-8")


def _library_tag(library: Optional[str]) -> str:
    """The plotting library inline (None), or a script tag for a copy
    beside the page (its relative file name)."""
    if library is None:
        # Nothing inside an inline script may close the element early.
        source = re.sub(r"</(script)", r"<\\/\1", library_source(), flags=re.IGNORECASE)
        return f"<script>{source}</script>"
    return f'<script src="{_e(quote(library))}"></script>'


def render_page(kind: str, title: str, body: str, data: dict,
                library: Optional[str] = None) -> str:
    return Template(_asset("page.html")).substitute(
        version=_e(PACKAGE_VERSION), title=_e(title), kind=_e(kind), style=_asset("report.css"),
        library=_library_tag(library), body=body, data=_json_block(dict(data, kind=kind)),
        script=_asset("report.js"))


def fit_page_data(result: FitResult) -> dict:
    return {"sensorgram": sensorgram_data(result), "history": history_data(result),
            "steady_state": steady_state_data(result)}


def render_fit_page(result: FitResult, *, command: Optional[Sequence[str]] = None,
                    title: Optional[str] = None, library: Optional[str] = None,
                    back: Optional[str] = None) -> str:
    """The fit page of `result` as HTML text. `library` None inlines the
    plotting library; a file name refers to a copy beside the page."""
    title = title or result.settings.get("file") or f"{result.model} model fit"
    data = fit_page_data(result)
    return render_page("fit", f"kinfit: {title}", _fit_body(result, command, title, data, back),
                       data, library)


# --------------------------------------------------------------------------
# writing


def write_fit_page(result: FitResult, path: str | Path, *,
                   command: Optional[Sequence[str]] = None) -> Path:
    """Writes the fit page of `result` to `path`, everything inline."""
    write_text(path, render_fit_page(result, command=command))
    return Path(path)


# --------------------------------------------------------------------------
# the batch index


@dataclass
class IndexRow:
    """One fit (or failed file) of a batch, as the index shows it."""

    file: str
    href: Optional[str]
    model: str
    status: str
    message: str = ""
    ka: float = math.nan
    kd: float = math.nan
    KD: float = math.nan
    chi2: float = math.nan

    def to_dict(self) -> dict:
        return _clean(vars(self).copy())


def page_name(file: str) -> str:
    """The page of an input file within a batch folder: the whole file name
    with .html appended, so run1.txt and run1.csv get pages of their own."""
    return f"{Path(file).name}.html"


def _global_value(result: FitResult, names: Sequence[str]) -> float:
    for name in names:
        for p in result.parameters:
            if p.name == name and p.curve is None:
                return p.value
    return math.nan


def index_row(result: FitResult, file: str, href: Optional[str]) -> IndexRow:
    status = status_of(result)
    why = getattr(result, "message", "") if status != "ok" else ""
    return IndexRow(file=file, href=href, model=result.model, status=status,
                    message=why or "; ".join(result.warnings),
                    ka=_global_value(result, ("Ka", "Ka1")),
                    kd=_global_value(result, ("Kd", "Kd1")),
                    KD=result.derived.get("KD", result.derived.get("KD1", (math.nan,)))[0],
                    chi2=result.statistics.get("chi2", math.nan))


def error_index_row(file: str, message: str, model: str = "") -> IndexRow:
    return IndexRow(file=file, href=None, model=model, status="error", message=message)


def _iso_lines(kd: np.ndarray, ka: np.ndarray) -> tuple[list[dict], list[float], list[float]]:
    """Lines of equal KD (Ka = Kd / KD) at each decade of KD that crosses
    the plotted range; the ranges are in log10 units."""
    lo_kd, hi_kd = math.floor(math.log10(kd.min())) - 0.5, math.ceil(math.log10(kd.max())) + 0.5
    lo_ka, hi_ka = math.floor(math.log10(ka.min())) - 0.5, math.ceil(math.log10(ka.max())) + 0.5
    lines = []
    for e in range(math.floor(lo_kd - hi_ka), math.ceil(hi_kd - lo_ka) + 1):
        KD = 10.0 ** e
        # Where the line enters and leaves the plot.
        x0 = max(lo_kd, lo_ka + e)
        x1 = min(hi_kd, hi_ka + e)
        if x1 <= x0:
            continue
        xs = [10.0 ** x0, 10.0 ** ((x0 + x1) / 2), 10.0 ** x1]
        lines.append({"label": molar(KD), "kd": xs, "ka": [x / KD for x in xs]})
    return lines, [lo_kd, hi_kd], [lo_ka, hi_ka]


def iso_affinity_data(rows: Sequence[IndexRow]) -> Optional[dict]:
    points = [r for r in rows if r.href and _finite(r.ka) and _finite(r.kd)
              and r.ka > 0 and r.kd > 0]
    if not points:
        return None
    lines, range_kd, range_ka = _iso_lines(np.array([r.kd for r in points]),
                                           np.array([r.ka for r in points]))
    groups = []
    for status in sorted({r.status for r in points}, key=_status_order):
        members = [r for r in points if r.status == status]
        groups.append({"status": status, "kd": [r.kd for r in members],
                       "ka": [r.ka for r in members], "file": [r.file for r in members],
                       "href": [r.href for r in members]})
    return {"groups": groups, "lines": lines, "range_kd": range_kd, "range_ka": range_ka}


_INDEX_COLUMNS = (("file", "file", "text"), ("model", "model", "text"),
                  ("Ka (1/(M·s))", "ka", "number"), ("Kd (1/s)", "kd", "number"),
                  ("KD (M)", "KD", "number"), ("χ²", "chi2", "number"),
                  ("status", "status", "text"))


def _index_cell(row: IndexRow, key: str) -> str:
    if key == "file":
        name = _e(row.file)
        link = f'<a href="{_e(row.href)}">{name}</a>' if row.href else name
        return f'<td class="text" data-value="{name}">{link}</td>'
    if key == "status":
        return f'<td class="text" data-value="{_e(row.status)}">{_status_badge(row.status)}</td>'
    if key == "model":
        return f'<td class="text nowrap">{_e(row.model)}</td>'
    value = getattr(row, key)
    shown = _num(value, 4)
    if key == "KD" and _finite(value):
        shown = f"{shown} <span class='muted'>({_e(molar(value))})</span>"
    return f'<td data-value="{repr(float(value)) if _finite(value) else ""}">{shown}</td>'


def _index_body(rows: Sequence[IndexRow], command: Optional[Sequence[str]], title: str,
                iso: Optional[dict]) -> str:
    counts: dict[str, int] = {}
    for r in rows:
        counts[r.status] = counts.get(r.status, 0) + 1
    order = sorted(counts, key=_status_order)
    count_rows = "".join(f'<tr><td>{_status_badge(s)}</td><td>{counts[s]}</td></tr>'
                         for s in order)
    options = "".join(f'<option value="{_e(s)}">{_e(s)}</option>' for s in order)
    head = "".join(
        f'<th scope="col" data-type="{kind}"{" class=text" if kind == "text" else ""}>'
        f'<button type="button">{_e(label)}</button></th>'
        for label, _, kind in _INDEX_COLUMNS)
    body_rows = []
    for r in rows:
        cells = "".join(_index_cell(r, key) for _, key, _ in _INDEX_COLUMNS)
        note = f'<td class="note">{_e(r.message)}</td>'
        body_rows.append(f'<tr data-status="{_e(r.status)}">{cells}{note}</tr>')
    line = shlex.join(command) if command else ""
    parts = [
        f"<h1>{_e(title)}</h1>",
        f'<p class="lead">{len(rows)} file{"s" if len(rows) != 1 else ""}, kinfit '
        f"{_e(PACKAGE_VERSION)}</p>",
        '<table class="counts" id="counts"><caption>Fits by status</caption><thead><tr>'
        '<th scope="col" class="text">status</th><th scope="col">fits</th></tr></thead>'
        f"<tbody>{count_rows}</tbody></table>",
        "<h2>Iso-affinity plot</h2>",
        ('<p class="muted">Every fit as a point of its Kd and Ka; the dotted lines join equal '
         "KD. Click a point to open the fit's page.</p>"
         '<div id="iso-affinity" class="plot iso"></div>') if iso else
        '<p class="muted">No fit of this batch gave both an association and a dissociation '
        "rate constant.</p>",
        "<h2>All fits</h2>",
        '<div class="controls"><label for="filter-text">Filter</label>'
        '<input id="filter-text" type="search" placeholder="file, model, status…">'
        '<label for="filter-status">Status</label><select id="filter-status">'
        f'<option value="">all</option>{options}</select>'
        '<span id="shown" class="muted" aria-live="polite"></span></div>',
        f'<table id="fits"><caption>Click a column heading to sort by it</caption>'
        f'<thead><tr>{head}<th scope="col" class="text">message</th></tr></thead>'
        f'<tbody>{"".join(body_rows)}</tbody></table>',
    ]
    if line:
        parts.append(f'<h2>How to repeat this batch</h2><pre id="command">{_e(line)}</pre>')
    return "\n".join(parts)


def render_index(rows: Sequence[IndexRow], *, command: Optional[Sequence[str]] = None,
                 title: str = "kinfit batch", library: Optional[str] = LIBRARY_FILE) -> str:
    iso = iso_affinity_data(rows)
    data = {"iso_affinity": iso, "fits": [r.to_dict() for r in rows]}
    return render_page("index", title, _index_body(rows, command, title, iso), data, library)


def batch_outputs(files: Sequence[str | Path]) -> list[str]:
    """The names `write_batch` writes into its folder for these input files."""
    return [LIBRARY_FILE, "index.html"] + [page_name(str(f)) for f in files]


def batch_page(result: FitResult, file: str, command: Optional[Sequence[str]]) -> dict:
    """One file's page of a batch (referring to the library beside it and
    back to the index) and its index row; made where the fit ran."""
    name = page_name(file)
    return {"name": name,
            "text": render_fit_page(result, command=command, title=file, library=LIBRARY_FILE,
                                    back="index.html"),
            "row": index_row(result, file, quote(name))}


def write_batch(folder: str | Path, done: Sequence[dict], *, model: str = "",
                command: Optional[Sequence[str]] = None) -> Path:
    """Writes a batch's pages, one copy of the plotting library beside them
    and `index.html`, from the batch's outcomes: dicts with "file", "html"
    (from `batch_page`, or None) and "error" (the message of a file that
    could not be fitted, or None). Returns the index's path."""
    folder = Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    write_text(folder / LIBRARY_FILE, library_source())
    rows = []
    for d in done:
        page = d.get("html")
        if page:
            write_text(folder / page["name"], page["text"])
            rows.append(page["row"])
        else:
            rows.append(error_index_row(d["file"], d.get("error") or "not fitted", model))
    index = folder / "index.html"
    write_text(index, render_index(rows, command=command))
    return index
