"""Figures of fits: the files exist and are not empty, and each curve has
its data points, fitted line and residuals; the history panel shows the
rate constants only."""

import io

import numpy as np
import pytest

from cli_support import hand_made_result
from kinfit.plotting import plot_result


@pytest.fixture
def result():
    return hand_made_result()


def lines_by_kind(fig):
    kinds = {}
    for ax in fig.axes:
        for line in ax.get_lines():
            gid = line.get_gid()
            if gid:
                kind, _, key = gid.partition(":")
                kinds.setdefault(kind, []).append(key)
    return kinds


@pytest.mark.parametrize("suffix", ["png", "svg"])
def test_figure_file_and_lines_per_curve(tmp_path, result, suffix):
    path = tmp_path / f"fit.{suffix}"
    fig = plot_result(result, path)
    assert path.stat().st_size > 10_000
    kinds = lines_by_kind(fig)
    for kind in ("data", "fit", "residual"):
        assert kinds[kind] == ["0", "1", "2"], kind
    assert kinds["history"] == ["Ka", "Kd"]
    main, residual = fig.axes[0], fig.axes[1]
    assert main.get_ylabel() == "Response (RU)"
    assert residual.get_xlabel() == "Time (s)"
    data = [line for line in main.get_lines() if line.get_gid() == "data:1"][0]
    np.testing.assert_array_equal(data.get_ydata(), result.curves[1].response)
    assert data.get_linestyle() == "None"
    assert [t.get_text() for t in main.get_legend().get_texts()] == ["10 nM", "20 nM", "40 nM"]


def test_png_header_and_method_without_a_path(tmp_path, result):
    path = tmp_path / "fit.png"
    plot_result(result, str(path))
    assert path.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    fig = plot_result(result)          # no file: only the figure
    assert len(fig.axes) == 4 and not list(tmp_path.glob("*.svg"))


@pytest.mark.parametrize("overview,dpi", [(False, 110), (True, 72)])
def test_png_holds_the_pixels_and_resolution_agg_drew(result, overview, dpi):
    """The PNG writer of kinfit's figures: decoded by another reader, the
    file gives back every pixel of the canvas, at its size and resolution."""
    from PIL import Image

    from kinfit import plotting

    data = plotting.render(result, dpi=dpi, overview=overview)
    figure = plotting._REUSED[overview].figure
    raw = io.BytesIO()
    figure.savefig(raw, dpi=dpi, format="rgba")
    with Image.open(io.BytesIO(data)) as image:
        pixels, resolution, size = np.asarray(image.convert("RGBA")), image.info["dpi"], image.size
    assert size == tuple(int(v) for v in figure.get_size_inches() * dpi)
    np.testing.assert_array_equal(pixels.reshape(-1), np.frombuffer(raw.getvalue(), np.uint8))
    assert [round(v) for v in resolution] == [dpi, dpi]


def test_result_without_history_or_fit(tmp_path, result):
    result.history = {}
    result.fitted = []
    fig = plot_result(result, tmp_path / "bare.png")
    kinds = lines_by_kind(fig)
    assert "fit" not in kinds and "history" not in kinds and len(kinds["data"]) == 3


def test_plot_is_a_method_of_every_fit_result(tmp_path, result):
    import kinfit

    fig = kinfit.FitResult.plot(result, tmp_path / "m.png")
    assert (tmp_path / "m.png").stat().st_size > 10_000 and len(fig.axes) == 4


def test_reused_figure_draws_what_a_new_one_draws(tmp_path, result):
    # The batch keeps one figure per process: after a fit with a log-scaled
    # history and one without history or fit, it must draw a fit exactly as
    # a new figure does.
    import copy

    from kinfit import plotting

    bare = copy.deepcopy(result)
    bare.history, bare.fitted = {}, []
    wide = copy.deepcopy(result)
    wide.history = {"Ka": np.array([1e3, 1e4, 1e5]), "Kd": np.array([1e-3, 1e-3, 1e-3])}
    fresh = tmp_path / "fresh.png"
    plot_result(result, fresh)
    # The last two the same series: the second keeps the first's legend.
    for other in (wide, bare, result, result):
        drawn = plotting.render(other, dpi=110, overview=False)
    assert drawn == fresh.read_bytes()
    assert plotting.render(wide, dpi=110, overview=False) != drawn
    # The batch's overview: data, fits and residuals of every curve, no
    # iteration panel.
    plotting.render(result)
    overview = plotting._REUSED[True].figure
    assert len(overview.axes) == 2
    kinds = lines_by_kind(overview)
    assert kinds["fit"] == kinds["residual"] == ["0", "1", "2"] and "history" not in kinds


@pytest.mark.parametrize("overview", [False, True])
def test_long_tick_labels_keep_the_axis_labels_clear_and_inside(tmp_path, result, overview):
    # Residuals of a nm-scale fit: tick labels of six characters (-0.004).
    import copy

    from kinfit import plotting

    small = copy.deepcopy(result)
    small.residuals = [r * 0.01 for r in small.residuals]
    plotting.render(small, dpi=110, overview=overview)
    fig = plotting._REUSED[overview].figure
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    assert max(len(t.get_text()) for t in fig.axes[1].get_yticklabels()) >= 6
    for axes in fig.axes[:2]:
        label = axes.yaxis.label.get_window_extent(renderer)
        ticks = [t.get_window_extent(renderer) for t in axes.get_yticklabels() if t.get_text()]
        assert label.x0 >= 0 and label.x1 <= min(t.x0 for t in ticks)
    # the next figure drawn on the same reused figure is as a new one draws it
    if not overview:
        fresh = tmp_path / "fresh.png"
        plot_result(result, fresh)
        assert plotting.render(result, dpi=110, overview=False) == fresh.read_bytes()
