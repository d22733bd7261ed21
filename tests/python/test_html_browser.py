"""The HTML reports in a real browser: headless Chromium opens the pages
from disk and is driven as a reader would (hover, legend clicks, sorting,
filtering, a click on the iso-affinity plot). One browser serves every test
of this file."""

import re
import shutil

import pytest

from browser_support import (browser_problem, console_errors, non_background_fraction,
                             open_page, start_browser, unavailable)
from html_support import BATCH, BROKEN, OUTLIER, OUTLIER_INDEX, series_result
from kinfit import html_report
from test_html_report import batch_html  # noqa: F401  (the batch folder fixture)


@pytest.fixture(scope="module")
def browser():
    if browser_problem():
        unavailable(browser_problem())
    try:
        html_report.library_path()
    except html_report.ReportAssetMissing as e:
        unavailable(str(e))
    driver, profile = start_browser()
    yield driver
    driver.quit()
    shutil.rmtree(profile, ignore_errors=True)


def wait(driver, condition, timeout=10):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(driver, timeout).until(lambda d: d.execute_script(condition))


# Pixel position (in the viewport) of a trace's point, and the traces of a plot.
POINT_JS = """
const gd = document.getElementById(arguments[0]);
const trace = gd._fullData.find(t => t.meta === arguments[1]);
const i = arguments[2];
gd.scrollIntoView({block: 'center'});
const fl = gd._fullLayout, xa = fl[trace.xaxis.replace('x', 'xaxis')],
      ya = fl[trace.yaxis.replace('y', 'yaxis')], r = gd.getBoundingClientRect();
return [r.left + xa._offset + xa.c2p(trace.x[i]), r.top + ya._offset + ya.c2p(trace.y[i])];
"""
TRACES_JS = """
return document.getElementById(arguments[0]).data.map(
  t => [t.meta, t.x.length, t.visible === undefined ? true : t.visible]);
"""


def pointer(driver, x, y, click=False):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.action_builder import ActionBuilder

    actions = ActionBuilder(driver)
    actions.pointer_action.move_to_location(int(x), int(y))
    if click:
        actions.pointer_action.click()
    actions.perform()
    ActionChains(driver).pause(0.1).perform()


def test_fit_page_plots_hover_legend_and_screenshot(browser, tmp_path):
    result = series_result(6, 1200, title='run "7" <cut>.txt')
    page = result.to_html(tmp_path / "fit.html")
    open_page(browser, page)
    assert console_errors(browser) == []
    assert browser.find_element("css selector", "h1").text == 'run "7" <cut>.txt'

    traces = browser.execute_script(TRACES_JS, "sensorgram")
    kinds = {}
    for meta, n, _ in traces:
        kind, curve = meta.split(":")
        kinds.setdefault(kind, []).append((int(curve), n))
    # One trace of points, one fitted line and one of residuals per curve; the
    # points are thinned, the fitted line never.
    assert sorted(kinds) == ["data", "fit", "residual"]
    for kind in kinds:
        assert [c for c, _ in kinds[kind]] == list(range(6))
    assert all(n <= html_report.MAX_DRAWN_POINTS for _, n in kinds["data"])
    assert [n for _, n in kinds["fit"]] == [int((f == f).sum()) for f in result.fitted]
    # Curves differ by marker and line style, not by colour alone.
    styles = browser.execute_script(
        "return document.getElementById('sensorgram').data.map(t => t.meta.startsWith('fit')"
        " ? t.line.dash : t.marker.symbol)")
    assert all(len(set(styles[k * 6:(k + 1) * 6])) == 6 for k in range(3))
    assert {m for m, _, _ in browser.execute_script(TRACES_JS, "history")} == \
        {"history:Ka", "history:Kd"}
    assert len(browser.execute_script(TRACES_JS, "steady-state")) == 3

    # Hover the outlier of curve 0: its time, response, model value and residual.
    drawn = OUTLIER_INDEX // (1200 // html_report.MAX_DRAWN_POINTS)
    pointer(browser, *browser.execute_script(POINT_JS, "sensorgram", "data:0", drawn))
    label = wait(browser, "const h = document.querySelector('#sensorgram .hoverlayer "
                          ".hovertext'); return h && h.textContent")
    c = result.curves[0]
    t, y, model = c.time[OUTLIER_INDEX], c.response[OUTLIER_INDEX], result.fitted[0][OUTLIER_INDEX]
    shown = {k: float(v) for k, v in re.findall(r"(time|response|model|residual) ([-+.e\d]+)",
                                                label)}
    assert shown == pytest.approx({"time": t, "response": y, "model": model,
                                   "residual": y - model}, rel=1e-3)
    assert y - model > OUTLIER / 2

    # A click on the legend entry of curve 2 hides its points, line and
    # residuals, and nothing else.
    entries = browser.find_elements("css selector", "#sensorgram .legend .traces")
    assert len(entries) == 6
    drawn_before = browser.execute_script(
        "return document.querySelectorAll('#sensorgram .scatterlayer .trace').length")
    from selenium.webdriver.common.action_chains import ActionChains

    ActionChains(browser).move_to_element(entries[2]).click().perform()
    wait(browser, "return document.getElementById('sensorgram').data"
                  ".some(t => t.visible === 'legendonly')")
    hidden = {m for m, _, v in browser.execute_script(TRACES_JS, "sensorgram")
              if v == "legendonly"}
    assert hidden == {"data:2", "fit:2", "residual:2"}
    wait(browser, "return document.querySelectorAll('#sensorgram .scatterlayer .trace')"
                  f".length === {drawn_before - 3}")

    assert non_background_fraction(browser.get_screenshot_as_png()) > 0.05
    assert console_errors(browser) == []


def test_fit_page_prints_on_a4_with_the_plots_at_page_width(browser, tmp_path):
    import base64

    open_page(browser, series_result(3, 200).to_html(tmp_path / "print.html"))
    # Runs after the page's own handler: the width the plots are printed at.
    browser.execute_script(
        "window.addEventListener('beforeprint', () => { window.printedWidths = "
        "[...document.querySelectorAll('.js-plotly-plot')].map(p => p._fullLayout.width); });")
    pdf = base64.b64decode(browser.execute_cdp_cmd(
        "Page.printToPDF", {"preferCSSPageSize": True})["data"])
    width, height = map(float, re.search(rb"/MediaBox \[0 0 ([\d.]+) ([\d.]+)\]", pdf).groups())
    assert (width, height) == pytest.approx((595.3, 841.9), abs=1.5)    # A4 in points
    assert browser.execute_script("return window.printedWidths") == [700] * 3
    wait(browser, "return [...document.querySelectorAll('.js-plotly-plot')]"
                  ".every(p => p._fullLayout.width > 700)")
    assert console_errors(browser) == []


def test_index_sorts_filters_and_links_to_the_pages(browser, batch_html):  # noqa: F811
    index = batch_html / "index.html"
    open_page(browser, index)
    assert console_errors(browser) == []
    counts = browser.execute_script(
        "return [...document.querySelectorAll('#counts tbody tr')]"
        ".map(r => [r.cells[0].textContent.trim(), +r.cells[1].textContent])")
    assert sum(n for _, n in counts) == len(BATCH) + 1 and ["error", 1] in counts

    def column(name):
        return browser.execute_script(
            "const t = document.getElementById('fits');"
            "const k = [...t.tHead.rows[0].cells].findIndex(c => c.textContent.startsWith(arguments[0]));"
            "return [...t.tBodies[0].rows].map(r => r.cells[k].dataset.value);", name)

    kd_button = browser.find_element(
        "xpath", "//table[@id='fits']//th[starts-with(normalize-space(), 'KD')]//button")
    kd_button.click()
    values = column("KD")
    numbers = [float(v) for v in values if v]
    assert numbers == sorted(numbers) and len(numbers) == len(BATCH) and values[-1] == ""
    kd_button.click()
    values = column("KD")
    assert [float(v) for v in values if v] == sorted(numbers, reverse=True) and values[-1] == ""
    assert column("file")[0] == max(BATCH, key=lambda b: b[1])[0]

    search = browser.find_element("id", "filter-text")
    search.send_keys("run2")
    visible = browser.execute_script(
        "return [...document.querySelectorAll('#fits tbody tr')].filter(r => !r.hidden)"
        ".map(r => r.cells[0].dataset.value)")
    assert visible == ["run2.txt"]
    search.clear()
    from selenium.webdriver.support.ui import Select

    Select(browser.find_element("id", "filter-status")).select_by_value("error")
    assert browser.find_element("id", "shown").text == f"1 of {len(BATCH) + 1} fits shown"
    assert BROKEN in browser.find_element("id", "fits").text

    assert non_background_fraction(browser.get_screenshot_as_png()) > 0.05

    # A click on a point of the iso-affinity plot opens that fit's page.
    groups = browser.execute_script(
        "return document.getElementById('iso-affinity').data.filter(t => t.meta === 'iso:points')"
        ".map(t => t.customdata)")
    target = groups[0][0]
    pointer(browser, *browser.execute_script(POINT_JS, "iso-affinity", "iso:points", 0),
            click=True)
    wait(browser, f"return location.href.endsWith({target!r})")
    wait(browser, "return document.body.dataset.ready === '1'")
    assert browser.find_element("css selector", "h1").text == target[:-len(".html")]
    assert console_errors(browser) == []


def test_compare_page_draws_the_best_two_models(browser, tmp_path):
    import kinfit
    from test_cli_end_to_end import library_problem

    if not hasattr(kinfit, "compare"):
        pytest.skip("this version of the package has no model comparison")
    if library_problem():
        pytest.skip(library_problem())
    from kinfit import html_compare

    result = series_result(4, 300)
    comparison = kinfit.compare(result.curves, ["standard", "masstransport"],
                                association_start=0.0, dissociation_start=300.0,
                                fix=["Shift"])
    chosen = comparison.scores[0].model
    profiles = kinfit.profile_intervals(comparison.result(chosen), points=4)
    page = html_compare.write_compare_page(comparison, tmp_path / "compare.html",
                                           profiles=profiles, chosen=chosen,
                                           command=["kinfit", "compare"])
    open_page(browser, page)
    assert console_errors(browser) == []
    assert browser.find_element("id", "verdict").text == comparison.verdict
    drawn = [r.model for r in comparison.best(2)]
    assert len(drawn) == 2
    for k in range(2):
        metas = sorted(m for m, _, _ in browser.execute_script(TRACES_JS, f"sensorgram-{k}"))
        assert metas == sorted(f"{kind}:{i}" for kind in ("data", "fit", "residual")
                               for i in range(4))
    drawn_profiles = [browser.execute_script(TRACES_JS, f"profile-{k}")[0]
                      for k in range(len(profiles))]
    assert [(m, n) for m, n, _ in drawn_profiles] == \
        [(f"profile:{name}", len(p.values)) for name, p in profiles.items()]
    ranked = browser.execute_script(
        "return [...document.querySelectorAll('#ranking tbody th')].map(c => c.textContent)")
    assert ranked == [s.model for s in comparison.scores]
    assert non_background_fraction(browser.get_screenshot_as_png()) > 0.05


def test_single_cycle_page_shades_and_labels_each_injection(browser, tmp_path):
    import numpy as np

    from test_cli_end_to_end import library_problem

    if library_problem():
        pytest.skip(library_problem())
    from kinfit.single_cycle import fit_single_cycle
    from test_single_cycle import SCHEDULE, noisy_series

    result = fit_single_cycle(noisy_series(np.random.default_rng(5), gains=(1.0, 0.8)),
                              SCHEDULE, rmax="local")
    open_page(browser, result.to_html(tmp_path / "single-cycle.html"))
    assert console_errors(browser) == []
    windows, labels, legend = browser.execute_script(
        "const l = document.getElementById('sensorgram')._fullLayout;"
        "return [l.shapes.filter(s => s.type === 'rect').map(s => [s.x0, s.x1]),"
        " l.annotations.map(a => a.text), l.legend.title.text];")
    assert windows == [[i.start, i.end] for i in SCHEDULE]
    assert labels == ["1.25 nM", "2.5 nM", "5 nM", "10 nM", "20 nM"]
    # The curves have no one concentration: they are labelled by name.
    assert legend == "Name"
    assert browser.execute_script(
        "const t = document.getElementById('curve-parameters');"
        "return [t.tHead.rows[0].cells[1].textContent,"
        " ...[...t.tBodies[0].rows].map(r => r.cells[1].textContent)]") == \
        ["name", "surface 1", "surface 2"]
