"""Small synthetic data sets shipped with the package, for examples and
tests: ``load(name)`` returns them as a list of Curve.

- "biexponential": one association curve, 0–300 s every 2 s, made from
  R0 = 4, R∞ = 120, P = 65 %, K1 = 0.05/s, K2 = 0.005/s with a little noise.
- "onesite": four curves of a 1:1 interaction (Ka = 2e5 /(M·s),
  Kd = 2e-3 /s, Rmax = 80), injected at 60 s, dissociation from 360 s,
  at 25, 50, 100 and 200 nM, with noise of SD 0.2.
- "single_cycle": two surfaces (Rmax 80 and 60) measured by single-cycle
  kinetics, Ka = 2e5 /(M·s), Kd = 2e-3 /s: injections of 120 s at 60, 260,
  460, 660 and 860 s of 1.25, 2.5, 5, 10 and 20 nM (`SINGLE_CYCLE_INJECTIONS`)
  with bulk steps of 0.3 to 4.8, 0–2400 s every 2 s, noise of SD 0.2.

File format: tab-separated columns, time first and one response column per
curve; lines starting with '#' are comments, except '# concentration' and
'# name' lines, which give each response column's concentration (molar)
and name.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

from .types import Curve

DATA_DIR = Path(__file__).resolve().parent / "data"

# The schedule of the "single_cycle" data set, as --injections takes it.
SINGLE_CYCLE_INJECTIONS = "60:180:1.25nM,260:380:2.5nM,460:580:5nM,660:780:10nM,860:980:20nM"


def names() -> list[str]:
    return sorted(p.stem for p in DATA_DIR.glob("*.tsv"))


def load(name: str) -> list[Curve]:
    path = DATA_DIR / f"{name}.tsv"
    if not path.is_file():
        raise ValueError(f"no data set {name!r}; there are: {', '.join(names())}")
    concentrations: list[float] = []
    labels: list[str] = []
    rows = []
    for line in path.read_text().splitlines():
        if line.startswith("#"):
            fields = line[1:].split("\t")
            key = fields[0].strip().lower()
            if key == "concentration":
                concentrations = [float(v) for v in fields[1:]]
            elif key == "name":
                labels = [v.strip() for v in fields[1:]]
            continue
        if line.strip():
            rows.append([float(v) for v in line.split("\t")])
    table = np.array(rows)
    count = table.shape[1] - 1
    concentrations = concentrations or [0.0] * count
    labels = labels or [f"{name} {i}" if count > 1 else name for i in range(count)]
    return [Curve(time=table[:, 0], response=table[:, i + 1], concentration=concentrations[i],
                  name=labels[i]) for i in range(count)]
