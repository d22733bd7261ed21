"""The report of a comparison: the ranked table, the nested tests and the
verdict, every model's fit record, and for the chosen model its profile
intervals, bootstrap and diagnostics, as one JSON document; and the
interval table for the terminal."""

from __future__ import annotations

import datetime as _dt
import json
import math
from pathlib import Path
from typing import Mapping, Optional

from .outputs import write_text
from .report import PACKAGE_VERSION, _clean, fit_record


def _g(value, digits: int = 5) -> str:
    if value is None or not math.isfinite(value):
        return "-"
    return f"{value:.{digits}g}"


def interval_table(profiles: Mapping[str, object], bootstrap=None) -> str:
    """Estimate, profile interval, linearised interval and (when given)
    bootstrap percentiles of each profiled parameter."""
    header = ["parameter", "estimate", "profile 95%", "linearised 95%"]
    if bootstrap is not None:
        header.append("bootstrap 95%")
    header.append("note")
    rows = []
    for name, p in profiles.items():
        low = "open" if p.lower is None else _g(p.lower)
        high = "open" if p.upper is None else _g(p.upper)
        row = [name, _g(p.estimate), f"{low} … {high}",
               f"{_g(p.linear[0])} … {_g(p.linear[1])}"]
        if bootstrap is not None:
            lo, hi = bootstrap.intervals.get(name, (math.nan, math.nan))
            row.append(f"{_g(lo)} … {_g(hi)}")
        notes = []
        if p.open_side:
            notes.append(f"open {p.open_side}")
        if p.disagrees:
            notes.append("profile and linearised disagree")
        row.append("; ".join(notes))
        rows.append(row)
    widths = [max(len(str(r[i])) for r in rows + [header]) for i in range(len(header))]
    lines = ["  ".join(str(c).ljust(w) for c, w in zip(header, widths)).rstrip(),
             "  ".join("-" * w for w in widths)]
    lines += ["  ".join(str(c).ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows]
    return "\n".join(lines)


def diagnostics_table(diagnostics) -> str:
    """Per curve the runs test and lag-1 autocorrelation of the residuals,
    then the correlation matrix of the free global parameters."""
    lines = ["curve".ljust(30) + "points  runs  expected        p   lag-1  structure"]
    for c in diagnostics.curves:
        name = (c.name or f"curve {c.curve + 1}")[:28]
        lines.append(f"{name:<28}  {c.points:>6}  {c.runs:>4}  {_g(c.expected_runs, 4):>8}  "
                     f"{_g(c.p, 2):>7}  {_g(c.lag1, 2):>6}  {'yes' if c.structured else ''}")
    names = diagnostics.correlation_parameters
    if len(names) > 1:
        width = max(8, max(len(n) for n in names) + 2)
        lines.append("")
        lines.append("correlation".ljust(12) + "".join(n.rjust(width) for n in names))
        for i, n in enumerate(names):
            cells = [diagnostics.correlation[i, j] for j in range(len(names))]
            lines.append(n.ljust(12) + "".join(
                (f"{v:.3f}" if math.isfinite(v) else "-").rjust(width) for v in cells))
    return "\n".join(lines)


def comparison_document(comparison, *, profiles: Optional[Mapping[str, object]] = None,
                        bootstrap=None, diagnostics=None, model: Optional[str] = None,
                        fit=None, command: Optional[dict] = None, files=()) -> dict:
    """The JSON document; `fit` is the chosen model's fit the intervals
    belong to (refined by its profiles where they found a lower minimum)."""
    fits = [fit_record(s.result, ", ".join(map(str, files)) or None)
            for s in comparison.scores if s.result is not None]
    library = next((f.get("library_version") for f in fits if f.get("library_version")), "")
    doc = {
        "kinfit_version": PACKAGE_VERSION, "library_version": library,
        "written": _dt.datetime.now(_dt.timezone.utc).isoformat(timespec="seconds"),
        "command": command or {}, "files": [str(f) for f in files],
        "comparison": comparison.to_dict(), "fits": fits,
        "intervals": {"model": model,
                      "fit": fit_record(fit, ", ".join(map(str, files)) or None)
                      if fit is not None else None,
                      "profile": {k: p.to_dict() for k, p in (profiles or {}).items()},
                      "bootstrap": bootstrap.to_dict() if bootstrap is not None else None,
                      "diagnostics": diagnostics.to_dict() if diagnostics is not None
                      else None},
    }
    return _clean(doc)


def write_document(doc: dict, path: str | Path) -> None:
    """Writes the JSON whole or not at all."""
    write_text(path, json.dumps(doc, indent=2, allow_nan=False) + "\n")
