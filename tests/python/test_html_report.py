"""The HTML reports without a browser: what a page holds and refers to, its
size, the batch folder the command line writes, and the refusals."""

import hashlib
import html
import json
import math
import re
import shlex
from html.parser import HTMLParser

import pytest

from html_support import BATCH, BROKEN, batch_folder, series_result
from kinfit import cli, html_report
from test_cli_end_to_end import library_problem


def library_or_skip():
    try:
        html_report.library_path()
    except html_report.ReportAssetMissing as e:
        pytest.skip(str(e))


class _Page(HTMLParser):
    """The page's external references, its JSON block and its <h1> text."""

    def __init__(self, text):
        super().__init__()
        self.references, self.data, self.h1, self._in = [], None, "", None
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        attrs = dict(attrs)
        for key in ("src", "href"):
            if attrs.get(key) and tag in ("script", "link", "img", "iframe"):
                self.references.append(attrs[key])
        self._in = "data" if attrs.get("id") == "kinfit-data" else tag

    def handle_endtag(self, tag):
        self._in = None

    def handle_data(self, data):
        if self._in == "data":
            self.data = json.loads(data)
        elif self._in == "h1":
            self.h1 += data


def test_fit_page_is_self_contained_small_and_thins_only_the_points(tmp_path):
    library_or_skip()
    result = series_result(6, 1200)
    path = result.to_html(tmp_path / "fit.html")
    text = path.read_text(encoding="utf-8")
    assert path.stat().st_size < 5_000_000
    page = _Page(text)
    # Nothing is fetched: the only reference is the favicon, an empty data URL.
    assert page.references == ["data:,"]
    assert html_report.library_source()[:2000] in text
    curves = page.data["sensorgram"]["curves"]
    assert len(curves) == 6
    for c, fitted in zip(curves, result.fitted):
        assert c["points"] == 1200 and c["drawn"] <= html_report.MAX_DRAWN_POINTS
        assert len(c["t"]) == len(c["y"]) == len(c["model"]) == len(c["residual"]) == c["drawn"]
        # The fitted curve is drawn at every point inside the window.
        assert len(c["fit_t"]) == int((fitted == fitted).sum())
    assert page.data["steady_state"]["isotherm"] is not None
    assert "Iteration history" in text and 'id="library-errors"' in text


def test_text_from_files_cannot_break_out_of_the_page(tmp_path):
    library_or_skip()
    hostile = '</script><script>alert(1)</script><img src=x onerror=alert(2)>&"'
    result = series_result(2, 50, title=hostile)
    result.curves[0].name = hostile
    result.warnings.append(hostile)
    text = html_report.render_fit_page(result)
    page = _Page(text)
    assert page.h1 == hostile
    assert page.references == ["data:,"]
    assert len(re.findall(r"</script", text, flags=re.I)) == 3   # the page's own three
    assert page.data["sensorgram"]["curves"][0]["name"] == hostile


def test_steady_state_levels_are_the_end_of_the_injection():
    result = series_result(4, 600)
    steady = html_report.steady_state_data(result)
    # The closed-form response at the end of the injection (300 s) lies
    # within the averaged tail's drift of the figures.
    for conc, measured, model in zip(steady["concentration"], steady["measured"],
                                     steady["model"]):
        s = 1e5 * conc + 1e-2
        level = 1e5 * conc * 50.0 / s * (1 - math.exp(-s * 300.0))
        assert model == pytest.approx(level, rel=0.02)
        assert measured == pytest.approx(model, abs=0.3)
    assert html_report.steady_state_data(series_result(1, 600)) is None
    dissociation = series_result(4, 600)
    dissociation.model = "dissociation"
    assert html_report.steady_state_data(dissociation) is None


@pytest.mark.parametrize("args, code, message", [
    (["--html", "out.png"], 2, "the HTML report file must end in .html or .htm"),
    (["--html", "out.html"], 1, "KINFIT_PLOTLY_JS names no file"),
])
def test_html_refusals_come_before_the_fit(tmp_path, monkeypatch, capsys, args, code, message):
    monkeypatch.setenv("KINFIT_PLOTLY_JS", str(tmp_path / "missing.js"))
    monkeypatch.chdir(tmp_path)
    # The input does not exist: the refusal must come before it is read.
    assert cli.main(["fit", "no-such-file.txt", *args]) == code
    err = capsys.readouterr().err
    assert message in err and len(err.strip().splitlines()) == 1
    assert not list(tmp_path.iterdir())


@pytest.fixture(scope="module")
def batch_html(tmp_path_factory):
    """A batch with --html over three good files and a broken one."""
    if library_problem():
        pytest.skip(library_problem())
    try:
        html_report.library_path()
    except html_report.ReportAssetMissing as e:
        pytest.skip(str(e))
    root = tmp_path_factory.mktemp("batch")
    folder = batch_folder(root / "runs")
    code = cli.main(["batch", str(folder), "--association-start", "20",
                     "--dissociation-start", "80", "--output", str(root / "out"),
                     "--html", str(root / "html"), "--jobs", "2", "--no-progress"])
    assert code == 2    # the broken file
    return root / "html"


def test_batch_writes_an_index_and_one_page_per_file(batch_html):
    pages = sorted(p.name for p in batch_html.iterdir())
    assert pages == ["index.html", "plotly.min.js"] + sorted(f"{n}.html" for n, _ in BATCH)
    index = _Page((batch_html / "index.html").read_text(encoding="utf-8"))
    assert index.references == ["data:,", "plotly.min.js"]
    fits = {f["file"]: f for f in index.data["fits"]}
    assert fits[BROKEN]["status"] == "error" and fits[BROKEN]["href"] is None
    for name, kd in BATCH:
        assert fits[name]["KD"] == pytest.approx(kd / 1e5, rel=0.1)   # each its own fit
        assert (batch_html / fits[name]["href"]).is_file()
        page = _Page((batch_html / fits[name]["href"]).read_text(encoding="utf-8"))
        assert page.references == ["data:,", "plotly.min.js"]
        assert page.h1 == name
    groups = index.data["iso_affinity"]["groups"]
    assert sorted(f for g in groups for f in g["file"]) == sorted(n for n, _ in BATCH)


@pytest.mark.parametrize("command", [
    ["fit", "{data}", "--association-start", "20", "--dissociation-start", "80"],
    ["compare", "{data}", "--models", "standard,masstransport", "--association-start", "20",
     "--dissociation-start", "80", "--profile", "--points", "4"],
    ["demo", "--output", "{tmp}"],
])
def test_each_command_writes_a_page_that_says_how_to_repeat_it(tmp_path, monkeypatch, command):
    if library_problem():
        pytest.skip(library_problem())
    library_or_skip()
    from cli_support import instrument_file

    data = instrument_file(tmp_path, concs=(0, 25, 50, 100, 200))
    args = [a.format(data=data, tmp=tmp_path) for a in command] + ["--html", "out.html"]
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr("sys.argv", ["kinfit", *args])
    assert cli.main(args) == 0
    text = (tmp_path / "out.html").read_text(encoding="utf-8")
    page = _Page(text)
    assert page.references == ["data:,"]
    read = cli.DEMO_FILE if command[0] == "demo" else data
    assert hashlib.sha256(read.read_bytes()).hexdigest() in text
    assert html.escape(shlex.join(["kinfit", *args])) in text
    kinds = {"fit": "fit", "demo": "fit", "compare": "compare"}
    assert page.data["kind"] == kinds[command[0]]
    if command[0] == "compare":
        assert 'id="intervals"' in text and len(page.data["plots"]) == 2
