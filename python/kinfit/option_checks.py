"""Checks of the command line's options made once, before any file is read
or fitted: a bad option stops the command with one line naming it (exit
status 2), rather than failing after minutes of work or once per file of a
batch."""

from __future__ import annotations

import argparse
import math
import os
import re
from typing import Callable, Optional, Sequence

from .readers.errors import InputError

# Start values that must be positive: rate constants (ka, kd2, kt, k1, …)
# and capacities (rmax, rmax1); offsets and levels may be negative.
_RATE_OR_CAPACITY = re.compile(r"(ka|kd|kt|k)\d*|rmax\d*")


def _positive(name: str, value: Optional[float], *, zero: bool = False) -> None:
    if value is None:
        return
    if not math.isfinite(value) or value < 0 or (value == 0 and not zero):
        raise InputError(f"{name} must be a {'non-negative' if zero else 'positive'} number, "
                         f"not {value:g}")


def check_options(args: argparse.Namespace, *, model_inputs: Callable[[str], set[str]],
                  start_names: Callable[[str], Sequence[str]],
                  files: Sequence[str] = ()) -> None:
    """Raises InputError naming the first option that cannot work.

    `model_inputs(model)` gives the names of the inputs a model takes that
    are not fitted (e.g. {"Fraction"}); `start_names(model)` the start
    values it takes. Either may raise InputError for an unknown model."""
    get = lambda name, default=None: getattr(args, name, default)  # noqa: E731
    _positive("--tolerance", get("tolerance"))
    _positive("--baseline-window", get("baseline_window"))
    _positive("--mw", get("mw"))
    _positive("--connect-timeout", get("connect_timeout"))
    for name in ("max_iterations", "jobs", "every"):
        value = get(name)
        if value is not None and value < 1:
            raise InputError(f"--{name.replace('_', '-')} must be at least 1, not {value}")
    for name in ("association_start", "dissociation_start", "crop_start", "crop_end"):
        value = get(name)
        if value is not None and not math.isfinite(value):
            raise InputError(f"--{name.replace('_', '-')} must be a number, not {value}")
    ta, td = get("association_start"), get("dissociation_start")
    if ta is not None and td is not None and not td > ta:
        raise InputError(f"--dissociation-start ({td:g}) must come after "
                         f"--association-start ({ta:g})")
    lo, hi = get("crop_start"), get("crop_end")
    if lo is not None and hi is not None and not lo < hi:
        raise InputError(f"--crop-start ({lo:g}) must come before --crop-end ({hi:g})")
    if get("blank") and get("no_blank"):
        raise InputError("--blank and --no-blank contradict each other: give one")
    fraction = get("fraction")
    model = get("model")
    if model is not None:
        inputs = model_inputs(model)
        if fraction is not None and "Fraction" not in inputs:
            raise InputError(f"--fraction: the {model} model has no fraction")
        if fraction is None and "Fraction" in inputs:
            raise InputError(f"the {model} model needs --fraction: the share of the first "
                             "component (0 to 1), which is not fitted")
        allowed = start_names(model)
        seen = set()
        for name, value in get("start") or []:
            if allowed and name.lower() not in allowed:
                raise InputError(f"--start {name}: the {model} model takes start values for "
                                 f"{', '.join(allowed)}")
            if name.lower() in seen:
                raise InputError(f"--start {name} is given twice")
            seen.add(name.lower())
            if _RATE_OR_CAPACITY.fullmatch(name.lower()) and not value > 0:
                raise InputError(f"--start {name}={value:g}: rate constants and capacities "
                                 "start above 0")
    if fraction is not None and not 0 <= fraction <= 1:
        raise InputError(f"--fraction must be between 0 and 1, not {fraction:g}")
    conc = get("conc")
    if conc is not None:
        bad = [c for c in conc if not (math.isfinite(c) and c >= 0)]
        if bad:
            raise InputError(f"--conc: concentrations are numbers of 0 or more, not {bad[0]:g}")
    check_distinct_files(files)


def check_distinct_files(files: Sequence[str]) -> None:
    """The same file twice (however it is spelled) would be fitted twice
    over: refused."""
    seen: dict[str, str] = {}
    for f in files:
        key = os.path.realpath(f)
        if key in seen:
            raise InputError(f"the same file is given twice ({seen[key]} and {f})", file=f)
        seen[key] = f
