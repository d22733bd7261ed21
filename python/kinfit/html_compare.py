"""The HTML page of a model comparison: the verdict, the ranking by AICc,
the F-tests of the nested pairs, the intervals of the chosen model and the
best two models' fits over the data, each with its residuals (see
kinfit.html_report for the page itself)."""

from __future__ import annotations

import math
from pathlib import Path
from typing import Any, Mapping, Optional, Sequence

from . import html_report as page
from .html_report import _e, _num
from .outputs import write_text

# The models whose fits are drawn: the ranking's best ones of its first group.
DRAWN_MODELS = 2


def intervals_of(profiles: Optional[Mapping[str, Any]],
                 bootstrap: Any = None) -> dict[str, tuple[Optional[float], Optional[float]]]:
    """Profile intervals by parameter name (a side the data leave open is
    None); bootstrap percentiles where no profile was computed."""
    out: dict[str, tuple[Optional[float], Optional[float]]] = {}
    if bootstrap is not None:
        out.update({k: tuple(v) for k, v in bootstrap.intervals.items()})
    for name, p in (profiles or {}).items():
        out[name] = (p.lower, p.upper)
    return out


def _ranking_table(comparison: Any) -> str:
    head = ("rank", "model", "status", "parameters", "sum of squares", "residual SD",
            "AICc", "BIC", "ΔAICc", "Akaike weight")
    rows = []
    for rank, s in enumerate(comparison.scores, 1):
        status = s.status or ("error" if s.error else "")
        cells = [f"<td>{rank}</td>", f'<th scope="row" class="text">{_e(s.model)}</th>',
                 f'<td class="text">{page._status_badge(status) if status else ""}</td>',
                 f"<td>{s.n_free}</td>", f"<td>{_num(s.sse, 6)}</td>",
                 f"<td>{_num(s.residual_sd, 4)}</td>", f"<td>{_num(s.aicc, 6)}</td>",
                 f"<td>{_num(s.bic, 6)}</td>", f"<td>{_num(s.delta, 3)}</td>",
                 f"<td>{_num(s.weight, 3)}</td>"]
        note = s.error or (f"{s.group}" if getattr(s, "group", "") else "")
        rows.append("<tr>" + "".join(cells) + f'<td class="note">{_e(note)}</td></tr>')
    header = "".join(f'<th scope="col"{" class=text" if h in ("model", "status") else ""}>'
                     f"{h}</th>" for h in head)
    return (f'<table id="ranking"><caption>Ranked by AICc (lowest first)</caption><thead><tr>'
            f'{header}<th scope="col" class="text">note</th></tr></thead>'
            f'<tbody>{"".join(rows)}</tbody></table>')


def _tests_table(comparison: Any) -> str:
    if not comparison.tests:
        return ""
    rows = "".join(
        f'<tr><th scope="row" class="text">{_e(t.simpler)} inside {_e(t.larger)}</th>'
        f"<td>{_num(t.f, 4)}</td><td>{t.df_extra}, {t.df_residual}</td>"
        f"<td>{_num(t.p, 3)}</td></tr>" for t in comparison.tests)
    return ('<table id="f-tests"><caption>F-tests of the nested pairs: a small p says the '
            'larger model explains significantly more</caption><thead><tr>'
            '<th scope="col" class="text">pair</th><th scope="col">F</th>'
            '<th scope="col">degrees of freedom</th><th scope="col">p</th></tr></thead>'
            f"<tbody>{rows}</tbody></table>")


def _bound(value: Optional[float]) -> str:
    return "open" if value is None else _num(value, 4)


def _interval_table(profiles: Optional[Mapping[str, Any]], bootstrap: Any) -> str:
    if not profiles and bootstrap is None:
        return ""
    names = list(profiles or {}) or list(bootstrap.intervals)
    head = ["parameter", "estimate"]
    if profiles:
        head += ["profile 95 %", "linearised 95 %"]
    if bootstrap is not None:
        head.append("bootstrap 95 %")
    rows = []
    for name in names:
        p = (profiles or {}).get(name)
        cells = [f'<th scope="row" class="text">{_e(name)}</th>',
                 f"<td>{_num(p.estimate, 6) if p is not None else '—'}</td>"]
        notes = []
        if profiles:
            if p is None:
                cells += ["<td>—</td>", "<td>—</td>"]
            else:
                cells += [f"<td>{_bound(p.lower)} … {_bound(p.upper)}</td>",
                          f"<td>{_num(p.linear[0], 4)} … {_num(p.linear[1], 4)}</td>"]
                if p.open_side:
                    notes.append(f"open {p.open_side}")
                if p.disagrees:
                    notes.append("profile and linearised intervals disagree")
        if bootstrap is not None:
            lo, hi = bootstrap.intervals.get(name, (math.nan, math.nan))
            cells.append(f"<td>{_num(lo, 4)} … {_num(hi, 4)}</td>")
        rows.append("<tr>" + "".join(cells) + f'<td class="note">{_e("; ".join(notes))}</td></tr>')
    header = "".join(f'<th scope="col"{" class=text" if h == "parameter" else ""}>{h}</th>'
                     for h in head)
    extra = ""
    if bootstrap is not None:
        extra = (f'<p class="muted">Bootstrap: {bootstrap.replicates} refits of the residuals, '
                 f"{bootstrap.failed} failed.</p>")
    return (f'<table id="intervals"><thead><tr>{header}<th scope="col" class="text">note</th>'
            f'</tr></thead><tbody>{"".join(rows)}</tbody></table>{extra}')


def profile_data(profiles: Optional[Mapping[str, Any]]) -> list[dict]:
    """Each profile's sums of squares over its grid, with the threshold
    that bounds the interval and the estimate, for one plot each."""
    out = []
    for k, (name, p) in enumerate((profiles or {}).items()):
        out.append({"id": f"profile-{k}", "name": name, "estimate": p.estimate,
                    "values": page._plot_numbers(p.values), "sse": page._plot_numbers(p.sse),
                    "threshold": p.threshold if page._finite(p.threshold) else None,
                    "interval": [p.lower, p.upper]})
    return out


def render_compare_page(comparison: Any, *, profiles: Optional[Mapping[str, Any]] = None,
                        bootstrap: Any = None, chosen: Optional[str] = None,
                        command: Optional[Sequence[str]] = None,
                        files: Optional[Sequence[str]] = None,
                        title: Optional[str] = None) -> str:
    """The comparison as one self-contained HTML page. `profiles` and
    `bootstrap` are the intervals of the `chosen` model, where computed;
    `files` the input files (for their checksums)."""
    drawn = comparison.best(DRAWN_MODELS)
    if files is None:
        files = next((r.settings.get("files") for r in drawn if r.settings.get("files")), None)
    title = title or ("model comparison: " + ", ".join(Path(f).name for f in files)
                      if files else "model comparison")
    plots, sections = [], []
    for k, result in enumerate(drawn):
        pid = f"sensorgram-{k}"
        plots.append({"id": pid, "sensorgram": page.sensorgram_data(result)})
        intervals = intervals_of(profiles, bootstrap) if result.model == chosen else None
        score = comparison.score(result.model)
        sections.append(
            f"<h2>{_e(result.model)}: ΔAICc {_num(score.delta, 3)}, Akaike weight "
            f"{_num(score.weight, 3)}</h2>"
            f'<p class="lead">{page._status_badge(page.status_of(result))}</p>'
            f'<div id="{pid}" class="plot tall"></div>'
            + page.parameter_table(result, intervals, prefix=f"{pid}-")
            + page.statistics_table(result))
    notes = "".join(f"<li>{_e(n)}</li>" for n in comparison.notes)
    parts = [f"<h1>{_e(title)}</h1>",
             f'<p class="lead" id="verdict">{_e(comparison.verdict)}</p>',
             f'<ul class="warnings">{notes}</ul>' if notes else "",
             "<h2>Ranking</h2>", _ranking_table(comparison), _tests_table(comparison)]
    if profiles or bootstrap is not None:
        parts += [f"<h2>Intervals of {_e(chosen or '')}</h2>",
                  _interval_table(profiles, bootstrap)]
    profile_plots = profile_data(profiles)
    if profile_plots:
        parts.append('<p class="muted">The profiles: each parameter held on a grid and the '
                     "others refitted; the interval is where the sum of squares stays below "
                     "the dashed threshold.</p>")
        parts += [f'<div id="{p["id"]}" class="plot"></div>' for p in profile_plots]
    parts.append('<p class="muted">Below: the best models over the data, each with its '
                 "residuals on the same time axis. Click a legend entry to hide or show a "
                 "curve.</p>")
    parts += sections
    if drawn:
        parts.append(page.provenance_section(drawn[0], command, files))
    return page.render_page("compare", f"kinfit: {title}", "\n".join(p for p in parts if p),
                            {"plots": plots, "profiles": profile_plots})


def write_compare_page(comparison: Any, path: str | Path, **options: Any) -> Path:
    write_text(path, render_compare_page(comparison, **options))
    return Path(path)
