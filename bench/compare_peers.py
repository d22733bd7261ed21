#!/usr/bin/python3
"""The standard fit side by side with established solvers, in one run.

One generator (the benchmarks' series, exported by kinfit_peer) writes the
problem: six curves of 1,200 points, association then dissociation, noise of
0.5 % of Rmax, starting values a factor 3 from the truth, shared Ka and Kd,
per-curve Rmax, Shift and Bulk, and each curve's dissociation-start level L
as kinfit estimates it. kinfit (the standard export), SciPy's
least_squares(method="lm") with an analytic NumPy Jacobian and Ceres Solver
(Levenberg-Marquardt, analytic cost functions, one thread) fit that file from
the same start values. The sums of squares in the table are all evaluated by
one function (scipy_fit.Model) at each solver's parameters, so equal sums
mean the same minimum.

Stopping rules: kinfit stops when an accepted increment is shorter than 1e-6
(absolute, so about 5e-12 relative to the parameter vector, which Ka
dominates); SciPy and Ceres stop at relative changes of 1e-10 in cost, step
or gradient, a looser rule than kinfit's.

    bench/compare_peers.py [--curves N] [--points N] [--runs N]

Installs what it lacks from Debian (apt-get), builds kinfit in build-peers/
and the peer programs there, and prints one table.
"""
import argparse
import os
import shutil
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PEERS = os.path.join(ROOT, "bench", "peers")
BUILD = os.path.join(ROOT, "build-peers")
PACKAGES = ["cmake", "ninja-build", "g++", "libbenchmark-dev", "libgtest-dev", "libgmock-dev",
            "libceres-dev", "python3-numpy", "python3-scipy"]


def run(args, **kwargs):
    return subprocess.run(args, check=True, **kwargs)


def install():
    missing = [p for p in PACKAGES
               if subprocess.run(["dpkg-query", "-W", "-f=${Status}", p], capture_output=True,
                                 text=True).stdout != "install ok installed"]
    if missing:
        sudo = [] if os.geteuid() == 0 else ["sudo"]
        print("installing:", " ".join(missing), flush=True)
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
        run(sudo + ["apt-get", "update", "-qq"], env=env)
        run(sudo + ["apt-get", "install", "-y", "-qq"] + missing, env=env,
            stdout=subprocess.DEVNULL)


def build():
    run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         "-DKINFIT_BUILD_TESTS=OFF", "-DKINFIT_BUILD_BENCHMARKS=OFF",
         "-DKINFIT_BUILD_EXAMPLES=OFF"], stdout=subprocess.DEVNULL)
    run(["cmake", "--build", BUILD, "--target", "kinfit_internal"], stdout=subprocess.DEVNULL)
    common = ["g++", "-O2", "-std=c++17", "-ffp-contract=off"]
    run(common + ["-DKINFIT_STATIC", "-I" + os.path.join(ROOT, "src"),
                  "-I" + os.path.join(ROOT, "include"), os.path.join(PEERS, "kinfit_peer.cpp"),
                  os.path.join(BUILD, "src", "libkinfit_internal.a"), "-lbenchmark", "-lpthread",
                  "-o", os.path.join(BUILD, "kinfit_peer")])
    run(common + ["-I/usr/include/eigen3", os.path.join(PEERS, "ceres_fit.cpp"), "-lceres",
                  "-lglog", "-lgflags", "-lpthread", "-o", os.path.join(BUILD, "ceres_fit")])


def parse(line):
    fields = dict(item.split("=", 1) for item in line.split())
    fields["x"] = [float(v) for v in fields["x"].split(",")]
    return fields


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--curves", type=int, default=6)
    parser.add_argument("--points", type=int, default=1200)
    parser.add_argument("--runs", type=int, default=7, help="fits per solver and round")
    parser.add_argument("--rounds", type=int, default=5,
                        help="rounds of all solvers in turn; the least disturbed round counts")
    parser.add_argument("--core", type=int, default=os.cpu_count() - 1, help="core to run on")
    args = parser.parse_args()

    install()
    build()
    sys.path.insert(0, PEERS)
    import numpy as np
    import scipy
    import scipy_fit

    problem = os.path.join(BUILD, f"problem-{args.curves}x{args.points}.txt")
    run([os.path.join(BUILD, "kinfit_peer"), "write", problem, str(args.curves), str(args.points)])
    # One core, one thread each, so that no solver gains from parallelism.
    pin = ["taskset", "-c", str(args.core)] if shutil.which("taskset") else []
    env = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    runs = str(args.runs)
    commands = {
        "kinfit": [os.path.join(BUILD, "kinfit_peer"), "fit", problem, str(3 * args.runs)],
        "SciPy least_squares lm": [sys.executable, os.path.join(PEERS, "scipy_fit.py"), problem,
                                   runs],
        "Ceres LM dense_schur": [os.path.join(BUILD, "ceres_fit"), problem, runs, "dense_schur"],
        "Ceres LM dense_normal": [os.path.join(BUILD, "ceres_fit"), problem, runs, "dense_normal"],
    }
    # Rounds of all solvers in turn; each round gives a solver the median of
    # its runs, and the fastest round counts, so that a slow spell of a
    # shared machine spoils no solver's figure.
    results = {}
    times = {name: [] for name in commands}
    for _ in range(args.rounds):
        for name, command in commands.items():
            out = subprocess.run(pin + command, check=True, capture_output=True, text=True,
                                 env=env)
            results[name] = parse(out.stdout.strip().splitlines()[-1])
            times[name].append(float(results[name]["seconds"]))
    for name in commands:
        results[name]["seconds"] = min(times[name])

    ta, td, _, _, curves = scipy_fit.read(problem)
    model = scipy_fit.Model(ta, td, curves)
    base = float(results["kinfit"]["seconds"])
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo")
                if l.startswith("model name")), "?")
    print(f"time per fit: median of {args.runs} fits (kinfit {3 * args.runs}), best of "
          f"{args.rounds} rounds")
    print(f"{args.curves} curves x {args.points} points, {2 + 3 * args.curves} parameters; "
          f"{os.cpu_count()} cores ({cpu}), one used; SciPy {scipy.__version__}, "
          f"NumPy {np.__version__}")
    print(f"{'solver':<24} {'ms/fit':>9} {'iter':>5} {'acc':>4} {'sum of squares':>16} "
          f"{'Ka':>12} {'Kd':>13} {'x kinfit':>9}")
    for name, r in results.items():
        x = np.array(r["x"])
        residual = model.residuals(x)
        seconds = float(r["seconds"])
        print(f"{name:<24} {1e3 * seconds:>9.3f} {r['iterations']:>5} {r['accepted']:>4} "
              f"{float(residual @ residual):>16.10g} {x[0]:>12.7g} {x[1]:>13.7g} "
              f"{seconds / base:>9.1f}")


if __name__ == "__main__":
    main()
