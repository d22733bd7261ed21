#!/usr/bin/python3
"""How quickly the HTML reports open in headless Chromium, and how large
they are.

    bench/html_pages.py [--fits 384] [--rounds 5] [--keep DIR]

Writes a batch index of --fits fits (synthetic rows: the index's cost is its
table and its plot, not the fits behind it) and the demo's fit page (a real
fit: needs the built library), opens each from disk --rounds times in one
browser and prints the median time from the start of the navigation to the
drawn plots. The peer, run in the same browser, is a page holding only the
plotting library and one empty plot: the fixed cost every page pays. The
target for the index is 2 s. Run with Debian's /usr/bin/python3 from the
checkout.
"""
import argparse
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "python"), str(ROOT / "tests" / "python")]

import numpy as np  # noqa: E402

from browser_support import browser_problem, console_errors, start_browser  # noqa: E402
from kinfit import html_report  # noqa: E402

INDEX_TARGET_MS = 2000.0
STATUSES = ("ok",) * 8 + ("not converged", "ill-conditioned", "error")


def index_rows(count: int, seed: int = 384) -> list:
    rng = np.random.default_rng(seed)
    rows = []
    for i in range(count):
        name = f"plate{i // 96 + 1}_{'ABCDEFGH'[i % 96 // 12]}{i % 12 + 1:02d}.txt"
        status = STATUSES[rng.integers(len(STATUSES))]
        if status == "error":
            rows.append(html_report.error_index_row(name, "line 3, column 2: 'oops' is not a "
                                                          "number", "standard"))
            continue
        ka = 10 ** rng.uniform(4, 6.5)
        kd = 10 ** rng.uniform(-4.5, -1.5)
        rows.append(html_report.IndexRow(
            file=name, href=html_report.page_name(name), model="standard", status=status,
            message="" if status == "ok" else "Kd ended at its lower limit", ka=ka, kd=kd,
            KD=kd / ka, chi2=float(rng.uniform(50, 500))))
    return rows


def bare_page() -> str:
    return html_report.render_page("bare", "plotting library only", '<div id="p"></div>',
                                   {}, html_report.LIBRARY_FILE).replace(
        "</body>", "<script>Plotly.newPlot('p', []).then(function () {"
        "document.body.dataset.readyAfter = String(Math.round(performance.now()));"
        "document.body.dataset.ready = '1'; });</script></body>")


def demo_page(folder: Path) -> Path:
    from kinfit import cli

    opts = cli.Options(model="standard", rmax="global", association_start=cli.DEMO_PHASES[0],
                       dissociation_start=cli.DEMO_PHASES[1], fix=["Shift"])
    result, _ = cli.analyse([str(cli.DEMO_FILE)], opts)
    result.settings["file"] = cli.DEMO_FILE.name
    return result.to_html(folder / "demo.html", command=["kinfit", "demo", "--html",
                                                          "demo.html"])


def load_ms(driver, path: Path, rounds: int) -> float:
    from selenium.webdriver.support.ui import WebDriverWait

    times = []
    for _ in range(rounds):
        driver.get("about:blank")
        driver.get(f"file://{path}")
        WebDriverWait(driver, 60).until(
            lambda d: d.execute_script("return document.body.dataset.ready === '1'"))
        times.append(float(driver.execute_script("return +document.body.dataset.readyAfter")))
        errors = console_errors(driver)
        if errors:
            raise SystemExit(f"{path.name}: console errors: {errors}")
    return statistics.median(times)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--fits", type=int, default=384)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--keep", metavar="DIR", help="write the pages here and keep them")
    args = parser.parse_args()
    problem = browser_problem()
    if problem:
        print(f"html_pages: {problem}", file=sys.stderr)
        return 1
    folder = Path(args.keep or tempfile.mkdtemp(prefix="kinfit-html-bench-"))
    folder.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    rows = index_rows(args.fits)
    html_report.write_text(folder / html_report.LIBRARY_FILE, html_report.library_source())
    index = folder / "index.html"
    html_report.write_text(index, html_report.render_index(rows, command=["kinfit", "batch"]))
    written_ms = (time.perf_counter() - started) * 1e3
    (folder / "bare.html").write_text(bare_page(), encoding="utf-8")
    demo = demo_page(folder)

    driver, profile = start_browser()
    try:
        bare = load_ms(driver, folder / "bare.html", args.rounds)
        index_time = load_ms(driver, index, args.rounds)
        demo_time = load_ms(driver, demo, args.rounds)
    finally:
        driver.quit()
    index_bytes = index.stat().st_size + (folder / html_report.LIBRARY_FILE).stat().st_size
    print(f"headless Chromium, median of {args.rounds} loads from disk, "
          "navigation start to drawn plots")
    print(f"{'page':<34} {'bytes':>10} {'ms':>8} {'/ peer':>7} {'target ms':>10}")
    print(f"{'peer: plotting library only':<34} {'':>10} {bare:8.0f} {1.0:7.2f} {'':>10}")
    print(f"{f'batch index of {args.fits} fits':<34} {index_bytes:10,d} {index_time:8.0f} "
          f"{index_time / bare:7.2f} {INDEX_TARGET_MS:10.0f}")
    print(f"{'demo fit page (everything inline)':<34} {demo.stat().st_size:10,d} "
          f"{demo_time:8.0f} {demo_time / bare:7.2f} {'':>10}")
    print(f"index written in {written_ms:.0f} ms; pages in {folder}")
    if not args.keep:
        shutil.rmtree(folder, ignore_errors=True)
    shutil.rmtree(profile, ignore_errors=True)
    return 0 if index_time <= INDEX_TARGET_MS else 1


if __name__ == "__main__":
    sys.exit(main())
