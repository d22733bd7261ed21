#!/usr/bin/python3
"""The examples of docs/compare.md, made again: the comparison of a
synthetic two-state series among the rate-equation models (its table, the
overlay of the best two fits, the profiles of the chosen model, the
iso-affinity plot of the three fits), the seed's one-site models on a
series with strong mass transport, and the profiles of an ill-defined Ka
(binding faster than the sampling, one concentration).

    bench/compare_figures.py [--out docs]

Writes compare.png, profiles_two_state.png, iso_affinity.png and
profiles.png to --out. Run with Debian's /usr/bin/python3 from a built
checkout.
"""
import argparse
import os
import sys

import numpy as np

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
os.environ.setdefault("KINFIT_LIBRARY", os.path.join(ROOT, "build", "src"))

import kinfit  # noqa: E402
from kinfit import compare_plots, simulate  # noqa: E402

SERIES = (20e-9, 40e-9, 80e-9, 160e-9, 320e-9)
TWO_STATE = dict(Ka1=1e6, Kd1=2e-2, Ka2=1e-2, Kd2=2e-3, Rmax=50.0)
MASS_TRANSPORT = dict(Ka=1e6, Kd=5e-3, Rmax=50.0, Kt=5e7)   # Ka·Rmax/Kt = 1
FAST = dict(Ka=5e7, Kd=1e-2, Rmax=50.0)                    # faster than the 1 s sampling


def save(figure, out: str, name: str) -> None:
    path = os.path.join(out, name)
    figure.savefig(path, dpi=110)
    print(f"figure: {os.path.relpath(path)}")


def two_state(out: str) -> None:
    ta, td = 20.0, 320.0
    curves = simulate.series("two-state", TWO_STATE, SERIES, time=np.arange(0.0, 600.0, 1.0),
                             association_start=ta, dissociation_start=td, noise=0.3, seed=1)
    comparison = kinfit.compare(curves, ["one-to-one", "two-state", "heterogeneous-ligand"],
                                association_start=ta, dissociation_start=td, fix=["Shift"])
    print(comparison.table())
    save(compare_plots.plot_comparison(comparison), out, "compare.png")
    found = kinfit.profile_intervals(comparison.result(comparison.choice))
    save(compare_plots.plot_profiles(found), out, "profiles_two_state.png")
    results = [s.result for s in comparison.scores if s.result is not None]
    intervals = [found if r.model == comparison.choice else {} for r in results]
    save(compare_plots.plot_iso_affinity(results, labels=[r.model for r in results],
                                         intervals=intervals), out, "iso_affinity.png")


def mass_transport() -> None:
    ta, td = 20.0, 220.0
    curves = simulate.series("masstransport", MASS_TRANSPORT, SERIES,
                             time=np.arange(0.0, 400.0, 1.0), association_start=ta,
                             dissociation_start=td, noise=0.3, seed=1)
    print(kinfit.compare(curves, ["standard", "masstransport"], association_start=ta,
                         dissociation_start=td, fix=["Shift"]).table())


def ill_defined(out: str) -> None:
    ta, td = 20.0, 220.0
    curves = simulate.series("one-to-one", FAST, (1e-7,), time=np.arange(0.0, 400.0, 1.0),
                             association_start=ta, dissociation_start=td, noise=0.3, seed=2)
    result = kinfit.fit_standard(curves, association_start=ta, dissociation_start=td,
                                 rmax="global", fix=["Shift"], ka=5e7, kd=1e-2)
    found = kinfit.profile_intervals(result, ["Ka", "Kd", "KD"])
    for name, p in found.items():
        lower = "open" if p.lower is None else f"{p.lower:.3g}"
        upper = "open" if p.upper is None else f"{p.upper:.3g}"
        print(f"{name}: {p.estimate:.4g}, profile {lower} … {upper}, linearised "
              f"{p.linear[0]:.3g} … {p.linear[1]:.3g}")
    save(compare_plots.plot_profiles(found), out, "profiles.png")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(ROOT, "docs"))
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    two_state(args.out)
    print()
    mass_transport()
    print()
    ill_defined(args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
