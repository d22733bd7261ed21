#!/usr/bin/python3
"""Does `compare` pick the model that made the data? For each case, 50
synthetic series made with a known model (white noise of SD 0.3 RU), the
named models compared; the share where it chose the true model, said it
cannot tell them apart, or chose another, and the share whose `choice`
(for a nested pair undecided, the simpler model) is the true one. Draws
docs/model_choice.png.

    bench/model_choice.py [--seeds 50] [--case NAME]... [--plot FILE] [--correlation PHI]

Run with Debian's /usr/bin/python3 from a built checkout.
"""
import argparse
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
os.environ.setdefault("KINFIT_LIBRARY", os.path.join(ROOT, "build", "src"))

import kinfit  # noqa: E402
from kinfit import simulate  # noqa: E402

TA, TD = 20.0, 220.0
TIME = np.arange(0.0, 400.0, 1.0)
CONCENTRATIONS = (20e-9, 40e-9, 80e-9, 160e-9, 320e-9)
NOISE = 0.3

RATE_MODELS = ("one-to-one", "two-state", "heterogeneous-ligand")

# name: (simulated model, its parameters, models compared, expected answer,
# whether the models differ visibly; None = "cannot tell apart").
CASES = {
    "1:1, standard vs mass transport": (
        "one-to-one", dict(Ka=1e6, Kd=2e-2, Rmax=50.0), ("standard", "masstransport"),
        "standard", False),
    "strong mass transport": (
        "masstransport", dict(Ka=1e6, Kd=5e-3, Rmax=50.0, Kt=5e7),
        ("standard", "masstransport"), "masstransport", True),
    "faint mass transport": (
        "masstransport", dict(Ka=1e6, Kd=2e-2, Rmax=50.0, Kt=5e10),
        ("standard", "masstransport"), "standard", False),
    # The rate-equation models (run when the registry has them).
    "1:1, rate-equation models": (
        "one-to-one", dict(Ka=1e6, Kd=2e-2, Rmax=50.0), RATE_MODELS, "one-to-one", False),
    "two-state, a visible change": (
        "two-state", dict(Ka1=1e6, Kd1=2e-2, Ka2=1e-2, Kd2=2e-3, Rmax=50.0), RATE_MODELS,
        "two-state", True),
    "two-state, a faint change": (
        "two-state", dict(Ka1=1e6, Kd1=2e-2, Ka2=1e-6, Kd2=1e-3, Rmax=50.0), RATE_MODELS,
        "one-to-one", False),
    "heterogeneous ligand": (
        "heterogeneous-ligand", dict(Ka1=1e6, Kd1=2e-2, Ka2=1e5, Kd2=1e-3, Rmax1=30.0,
                                     Rmax2=20.0), RATE_MODELS, "heterogeneous-ligand", True),
}


def one(task):
    case, seed, correlation = task
    simulated, parameters, models, _, _ = CASES[case]
    curves = simulate.series(simulated, parameters, CONCENTRATIONS, time=TIME,
                             association_start=TA, dissociation_start=TD, noise=NOISE,
                             seed=20_000 + seed, correlation=correlation)
    result = kinfit.compare(curves, list(models), association_start=TA, dissociation_start=TD,
                            fix=["Shift"], starts={"ka": 3e5, "kd": 1e-2})
    return result.choice, result.distinguishable


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, default=50)
    parser.add_argument("--case", action="append", choices=sorted(CASES))
    parser.add_argument("--plot", default=os.path.join(ROOT, "docs", "model_choice.png"))
    parser.add_argument("--correlation", type=float, default=0.0,
                        help="correlation of neighbouring noise values (AR(1)), e.g. 0.3")
    args = parser.parse_args()
    cases = args.case or [c for c in CASES
                          if all(m in kinfit.refit.models() for m in CASES[c][2])]
    table = {}
    with ProcessPoolExecutor() as pool:
        for case in cases:
            answers = list(pool.map(one, [(case, s, args.correlation)
                                          for s in range(args.seeds)]))
            expected = CASES[case][3]
            # "Cannot tell apart" is the verdict without a clear winner (for
            # a nested pair it keeps the simpler model as the choice).
            right = sum(choice == expected and told for choice, told in answers)
            undecided = sum(not told for _, told in answers)
            wrong = len(answers) - right - undecided
            kept = sum(choice == expected for choice, _ in answers)
            table[case] = (right, undecided, wrong, kept)
    print(f"{args.seeds} seeds per case, {len(CONCENTRATIONS)} curves × {TIME.size} points, "
          f"noise SD {NOISE}, neighbour correlation {args.correlation:g}")
    print(f"{'case':<34} {'models':<42} {'true':<21} {'visible':<8} {'chose true':>10} "
          f"{'cannot tell':>11} {'other':>6} {'choice true':>11}")
    for case, (right, undecided, wrong, kept) in table.items():
        _, _, models, expected, visible = CASES[case]
        n = right + undecided + wrong
        print(f"{case:<34} {','.join(models):<42} {expected:<21} {'yes' if visible else 'no':<8} "
              f"{right / n:>10.0%} {undecided / n:>11.0%} {wrong / n:>6.0%} {kept / n:>11.0%}")
    if args.plot:
        plot(table, args.plot)
        print(f"figure: {os.path.relpath(args.plot, ROOT)}")
    return 0


def plot(table, path):
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure

    fig = Figure(figsize=(8, 0.7 + 0.55 * len(table)), layout="constrained")
    FigureCanvasAgg(fig)
    axis = fig.add_subplot()
    names = list(table)
    left = np.zeros(len(names))
    for k, (label, colour) in enumerate((("chose the true model", "tab:green"),
                                         ("cannot tell apart", "tab:gray"),
                                         ("chose another", "tab:red"))):
        share = np.array([table[n][k] / sum(table[n][:3]) for n in names])
        axis.barh(names, share, left=left, color=colour, label=label)
        left += share
    axis.set_xlim(0, 1)
    axis.set_xlabel("share of seeds")
    axis.invert_yaxis()
    axis.legend(fontsize=8, loc="lower right")
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    sys.exit(main())
