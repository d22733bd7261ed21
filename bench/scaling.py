#!/usr/bin/python3
"""How the standard fit's cost grows: runs the scaling sweep of
scaling_bench.cpp (KINFIT_BENCH_SCALING=full), prints both axes as tables and
draws docs/scaling.png.

    bench/scaling.py [--bench build/bench/kinfit_bench] [--json FILE]

With --json, reads a benchmark JSON output instead of running the sweep.
Uses Debian's python3-matplotlib (run it with /usr/bin/python3).
"""
import argparse
import json
import os
import subprocess
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def sweep(bench, keep=None):
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as out:
        path = out.name
    env = dict(os.environ, KINFIT_BENCH_SCALING="full")
    subprocess.run(["taskset", "-c", str(os.cpu_count() - 1), bench,
                    "--benchmark_filter=BM_Scaling", "--benchmark_min_time=0.2",
                    "--benchmark_repetitions=3", "--benchmark_report_aggregates_only=true",
                    f"--benchmark_out={path}", "--benchmark_out_format=json"],
                   check=True, env=env, stdout=subprocess.DEVNULL)
    with open(path) as f:
        data = json.load(f)
    if keep:
        os.replace(path, keep)
    else:
        os.unlink(path)
    return data


def rows(data, axis):
    """(size, ms per fit, iterations, µs per iteration, ns per point-iteration), by size."""
    out = []
    for b in data["benchmarks"]:
        name = b["name"]
        if not name.startswith(f"BM_Scaling{axis}/"):
            continue
        if b.get("aggregate_name", "median") != "median":
            continue
        size = int(name.split("/")[1].split("_")[0])
        scale = {"ms": 1e-3, "us": 1e-6, "ns": 1e-9}[b["time_unit"]]
        seconds = b["real_time"] * scale
        out.append((size, b["free_parameters"], b["points"], seconds * 1e3, b["iterations"],
                    b["per_iteration"] * 1e6, b["per_point_iteration"] * 1e9))
    return sorted(out)


def table(title, head, data):
    print(title)
    print(f"{head:>8} {'free':>5} {'points':>8} {'ms/fit':>10} {'iter':>5} {'µs/iter':>10} "
          f"{'ns/(point·iter)':>16}")
    for size, free, points, ms, it, us, ns in data:
        print(f"{size:>8} {free:>5.0f} {points:>8.0f} {ms:>10.3f} {it:>5.0f} {us:>10.1f} {ns:>16.2f}")
    print()


def plot(points, curves, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    ax = axes[0]
    x = [r[2] for r in points]
    ax.loglog(x, [r[5] for r in points], "o-", label="time per iteration (µs)")
    ax.loglog(x, [r[3] * 1e3 for r in points], "s--", alpha=0.6,
              label="time per fit (µs), iterations marked")
    for r in points:
        ax.annotate(f"{r[4]:.0f}", (r[2], r[3] * 1e3), fontsize=7, xytext=(0, 5),
                    textcoords="offset points", ha="center")
    ref = points[len(points) // 2]
    ax.loglog(x, [ref[5] * v / ref[2] for v in x], ":", color="grey", label="∝ points")
    ax.set_xlabel("points in all (6 curves, 100 … 100,000 per curve)")
    ax.set_title("Standard fit: points per curve")
    ax.legend(fontsize=8)
    ax.grid(True, which="both", alpha=0.3)

    ax = axes[1]
    x = [r[1] for r in curves]
    ax.loglog(x, [r[5] for r in curves], "o-", label="time per iteration (µs)")
    ax.loglog(x, [r[3] * 1e3 for r in curves], "s--", alpha=0.6,
              label="time per fit (µs), iterations marked")
    for r in curves:
        ax.annotate(f"{r[4]:.0f}", (r[1], r[3] * 1e3), fontsize=7, xytext=(0, 5),
                    textcoords="offset points", ha="center")
    first, last = curves[1], curves[-1]
    ax.loglog(x, [first[5] * v / first[1] for v in x], ":", color="grey",
              label="∝ parameters (the points)")
    upper = [v for v in x if v >= 50]
    ax.loglog(upper, [last[5] * (v / last[1]) ** 3 for v in upper], "-.", color="grey",
              label="∝ parameters³ (the solve)")
    ax.set_xlabel("free parameters (1 … 256 curves of 600 points)")
    ax.set_title("Standard fit: number of curves")
    ax.legend(fontsize=8)
    ax.grid(True, which="both", alpha=0.3)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bench", default=os.path.join(ROOT, "build", "bench", "kinfit_bench"))
    parser.add_argument("--json")
    parser.add_argument("--png", default=os.path.join(ROOT, "docs", "scaling.png"))
    parser.add_argument("--save-json", help="keep the sweep's benchmark JSON here")
    args = parser.parse_args()
    if args.json:
        with open(args.json) as f:
            data = json.load(f)
    else:
        data = sweep(args.bench, args.save_json)
    points = rows(data, "Points")
    curves = rows(data, "Curves")
    table("Points per curve, 6 curves", "per curve", points)
    table("Number of curves, 600 points each", "curves", curves)
    plot(points, curves, args.png)
    print("plot:", os.path.relpath(args.png, ROOT))


if __name__ == "__main__":
    main()
