"""Preparation steps on small arrays whose results can be checked by hand."""

import numpy as np
import pytest

from kinfit.prepare import (crop, detect_phases, drop_curves, prepare, subtract_baseline,
                            subtract_blank)
from kinfit.readers import InputError
from kinfit.types import Curve


def curve(t, y, conc=1e-9, name="c"):
    return Curve(time=np.asarray(t, float), response=np.asarray(y, float),
                 concentration=conc, name=name)


def test_baseline_is_the_mean_before_the_injection():
    c = curve([0, 1, 2, 3, 4], [1, 3, 10, 20, 30])
    (out,), notes = subtract_baseline([c], injection=2)
    np.testing.assert_array_equal(out.response, [-1, 1, 8, 18, 28])
    (out,), _ = subtract_baseline([c], injection=2, window=1)   # only t = 1
    np.testing.assert_array_equal(out.response, [-2, 0, 7, 17, 27])
    np.testing.assert_array_equal(c.response, [1, 3, 10, 20, 30])  # input untouched
    late = curve([5, 6], [1, 2], name="late")
    (same,), notes = subtract_baseline([late], injection=2)
    assert same is late and "late" in notes[0]


def test_blank_is_interpolated_onto_each_curve_and_never_extrapolated():
    blank = curve([0, 2, 4], [0, 2, 4], conc=0)
    c = curve([-1, 1, 3, 5], [10, 10, 10, 10])
    (out,), notes = subtract_blank([c], [blank])
    np.testing.assert_array_equal(out.time, [1, 3])
    np.testing.assert_array_equal(out.response, [9, 7])
    assert "2 points" in notes[0]
    # two blanks: their mean is subtracted
    (out,), _ = subtract_blank([curve([2], [5])], [blank, curve([0, 4], [4, 4], conc=0)])
    np.testing.assert_array_equal(out.response, [5 - (2 + 4) / 2])


def test_crop_and_drop():
    c = curve([0, 1, 2, 3], [0, 1, 2, 3], name="a")
    (out,) = crop([c], 1, 2)
    np.testing.assert_array_equal(out.time, [1, 2])
    curves = [c, curve([0], [0], name="b"), curve([0], [0], name="c")]
    assert [x.name for x in drop_curves(curves, ["2", "c"])] == ["a"]
    with pytest.raises(InputError, match="no curve 4"):
        drop_curves(curves, [4])
    with pytest.raises(InputError, match="named 'z'"):
        drop_curves(curves, ["z"])


def steps(t, ta, td):
    """A response that is 0 before ta, rises by 1/s up to td and falls by
    1/s after it: kinks at ta and td."""
    return np.where(t <= ta, 0.0, np.where(t <= td, t - ta, (td - ta) - (t - td)))


def test_whole_preparation_with_a_blank_and_known_phases():
    t = np.arange(0.0, 40.0)
    blank = curve(t, 5 + 0.5 * (t > 10), conc=0, name="blank")      # a bulk step
    sample = curve(t, 7 + 0.5 * (t > 10) + steps(t, 10, 25), name="s")
    p = prepare([sample, blank], association_start=10, dissociation_start=25)
    (out,) = p.curves
    assert (p.association_start, p.dissociation_start, p.injection) == (0, 15, 10)
    assert p.blanks == ["blank"] and not p.detected
    np.testing.assert_array_equal(out.time, t[t >= 10] - 10)
    np.testing.assert_allclose(out.response, steps(t, 10, 25)[t >= 10], atol=1e-12)


def test_phases_are_detected_from_the_kinks():
    t = np.arange(0.0, 200.0)
    rng = np.random.default_rng(1)
    curves = [curve(t, k * steps(t, 50, 120) + rng.normal(0, 0.2, t.size)) for k in (1, 2)]
    assert detect_phases(curves) == (50, 120)
    p = prepare(curves)
    assert p.detected and (p.association_start, p.dissociation_start) == (0, 70)
    assert "--association-start" in p.notes[0]


@pytest.mark.parametrize("kwargs,message", [
    (dict(association_start=10, dissociation_start=5), "must come after"),
    (dict(association_start=10, dissociation_start=37), "too short to fit: 2 points in the dissociation"),
    (dict(association_start=10, dissociation_start=25, blank=[1, 2]), "every curve is a blank"),
    (dict(association_start=10, dissociation_start=25, drop=["1", "2"]), "no curves left"),
])
def test_preparation_errors(kwargs, message):
    t = np.arange(0.0, 40.0)
    curves = [curve(t, steps(t, 10, 25)), curve(t, 2 * steps(t, 10, 25))]
    with pytest.raises(InputError, match=message):
        prepare(curves, **kwargs)


def test_blank_auto_can_be_switched_off():
    t = np.arange(0.0, 40.0)
    curves = [curve(t, steps(t, 10, 25)), curve(t, 0 * t, conc=0, name="zero")]
    p = prepare(curves, association_start=10, dissociation_start=25, blank=None,
                need_association=False, min_points=1)
    assert [c.name for c in p.curves] == ["c", "zero"] and p.blanks == []


@pytest.mark.parametrize("scale,noise,rate,ka", [
    (80.0, 0.1, 10.0, 2e5),      # SPR: RU, 10 Hz, noise of 0.1 RU
    (80.0, 0.1, 10.0, 2e6),      # fast binding, steepest right after the injection
    (1.0, 0.003, 5.0, 2e5),      # BLI: nm, 5 Hz, noise of 3 pm
    (1.0, 0.003, 5.0, 2e6),
])
def test_detected_marks_are_within_a_sample_on_both_scales(scale, noise, rate, ka):
    """A concentration series injected at 60 s and ended at 360 s: the windowed
    slopes alone put a fast rise's injection seconds early (and no Shift can
    move it back); the kink fit finds it to the sample, and says how sure."""
    from cli_support import one_site
    from kinfit.prepare import detect_marks

    step = 1.0 / rate
    t = np.arange(0.0, 900.0, step)
    for seed in range(3):
        rng = np.random.default_rng(seed)
        curves = [curve(t, one_site(t - 60.0, c, ka, 2e-3, scale, 300.0)
                        + rng.normal(0, noise, t.size), conc=c)
                  for c in (6.25e-9, 12.5e-9, 25e-9, 50e-9, 100e-9)]
        injection, end = detect_marks(curves)
        assert abs(injection.time - 60.0) <= step + 1e-9, (seed, injection)
        assert injection.spread <= 3 * step + 1e-9
        assert abs(end.time - 360.0) <= max(end.spread, step) + step, (seed, end)


def test_stacked_kink_fits_equal_separate_least_squares_near_the_ends():
    """The bent-line fits of all candidates are solved as one stack; where a
    candidate lies before, at or after the points (columns that vanish or
    repeat others) the residuals must still be those of np.linalg.lstsq."""
    from kinfit.prepare import _residuals

    rng = np.random.default_rng(4)
    t = np.arange(0.0, 30.0)
    y = 0.2 * np.maximum(t - 12, 0) ** 1.5 + rng.normal(0, 0.3, t.size)
    # before every point, at the first, inside, at the second-last and last,
    # beyond the last
    candidates = np.array([-5.0, 0.0, 12.0, 28.0, 29.0, 40.0])
    u = t[None, :] - candidates[:, None]
    after = (u >= 0).astype(float)
    bases = np.stack((np.ones_like(u), u, after * u, after * u * u, after), axis=-1)
    for columns in (4, 5):
        expected = []
        for basis in bases[..., :columns]:
            coef = np.linalg.lstsq(basis, y, rcond=None)[0]
            expected.append(np.sum((basis @ coef - y) ** 2))
        np.testing.assert_allclose(_residuals(bases[..., :columns], y), expected,
                                   rtol=1e-9, atol=1e-9)


# Ka, Kd, Rmax, noise SD, sampling rate; whether the bends are sharp enough
# to find to a sample. The series runs from a blank to 50 nM, injected from
# 60 to 240 s: at its lowest concentrations a slow binder rises a few noise
# SDs, and at the end of the injection it is still rising.
DETECTION_CASES = {
    "slow on, slow off, RU": (6e4, 1.2e-3, 100.0, 0.25, 1.0, False),
    "slow on, slow off, RU at 10 Hz": (6e4, 1.2e-3, 100.0, 0.25, 10.0, False),
    "slow on, slow off, nm": (6e4, 1.2e-3, 1.0, 0.003, 5.0, False),
    "fast on, fast off, RU": (2e6, 1e-2, 100.0, 0.25, 1.0, True),
    "fast on, fast off, nm": (2e6, 1e-2, 1.0, 0.003, 5.0, True),
    "fast on, slow off, RU": (1e6, 1e-4, 100.0, 0.25, 1.0, False),
    "slow on, fast off, RU": (5e4, 3e-2, 100.0, 0.25, 1.0, False),
}


@pytest.mark.parametrize("case", DETECTION_CASES, ids=list(DETECTION_CASES))
def test_detected_marks_of_a_series_are_right_or_said_to_be_unsure(case):
    """Each detected mark lies within how sure it says it is (and a sample),
    or the preparation says why the marks are not to be trusted; sharp
    bends are found to the sample and trusted. A search weighting each
    curve by its range put such a slow binder's end of injection at 455 s
    and its injection at 553 s."""
    from kinfit import simulate

    ka, kd, rmax, noise, rate, sharp = DETECTION_CASES[case]
    step = 1.0 / rate
    t = np.arange(0.0, 600.0 + step / 2, step)
    concentrations = [0.0, 3.125e-9, 6.25e-9, 12.5e-9, 25e-9, 50e-9]
    for seed in range(3):
        curves = simulate.series("one-to-one", {"Ka": ka, "Kd": kd, "Rmax": rmax},
                                 concentrations, time=t, association_start=60.0,
                                 dissociation_start=240.0, noise=noise, seed=seed)
        settings = prepare(curves).settings
        marks, doubt = settings["detected_marks"], settings["marks_doubt"]
        assert not (sharp and doubt), (seed, doubt)
        if doubt:
            assert "\n" not in doubt
            continue
        for name, truth in (("association_start", 60.0), ("dissociation_start", 240.0)):
            mark = marks[name]
            assert abs(mark["time"] - truth) <= max(mark["spread"], step) + step + 1e-9, \
                (seed, name, mark)
            if sharp:
                assert abs(mark["time"] - truth) <= step + 1e-9, (seed, name, mark)


def test_no_bend_where_the_response_only_decays_is_doubted():
    """Refined where the slow decay has no bend, the mark is not trusted,
    and the reason names it in one line."""
    from kinfit import simulate
    from kinfit.prepare import MIN_MARK_CONTRAST, Mark, mark_doubt, refine_mark

    t = np.arange(0.0, 601.0)
    curves = simulate.series("one-to-one", {"Ka": 6e4, "Kd": 1.2e-3, "Rmax": 100.0},
                             [3.125e-9, 6.25e-9, 12.5e-9, 25e-9, 50e-9], time=t,
                             association_start=60.0, dissociation_start=240.0, noise=0.25,
                             seed=2)
    for where in (330.0, 455.0, 520.0):
        end = refine_mark(curves, where, 15.0)
        assert end.contrast < MIN_MARK_CONTRAST, end
        doubt = mark_doubt(Mark(60.0, 0.5), end)
        assert "end of injection" in doubt and "no clear bend" in doubt
    assert refine_mark(curves, 240.0, 15.0).contrast >= MIN_MARK_CONTRAST
    unsure = mark_doubt(Mark(60.0, 0.5), Mark(240.0, 19.0))
    assert unsure.endswith("a tenth of the association (180 s)")


@pytest.mark.parametrize("time,text", [(60.0, "60 s (± 0.5 s)"), (47.25, "47.25 s (± 0.5 s)"),
                                       (1700000060.3, "1700000060.3 s (± 0.5 s)")])
def test_a_detected_mark_prints_as_the_option_takes_it_back(time, text):
    from kinfit.prepare import Mark

    assert str(Mark(time, 0.5)) == text
