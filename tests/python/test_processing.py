"""Reference subtraction, alignment on each curve's injection, double
referencing and thinning."""

import numpy as np
import pytest

from kinfit.processing import (align_to_injection, double_reference, process, subtract_reference,
                               thin)
from kinfit.readers import InputError
from kinfit.types import Curve


def cycle_curve(name, order, conc=1e-9, sensor="A1", cycle=None, t=None, y=None, **info):
    t = np.arange(0.0, 10.0, 0.5) if t is None else t
    y = np.full(t.size, float(order)) if y is None else y
    meta = {"order": float(order), "sensor": sensor, "cycle": cycle or order,
            "role": "blank" if conc == 0 else "sample", "file": "run"}
    meta.update(info)
    return Curve(time=t, response=y, concentration=conc, name=name, info=meta)


def test_reference_is_interpolated_onto_each_curves_times():
    t = np.arange(0.0, 10.0, 0.5)
    sample = cycle_curve("s", 1, t=t, y=5 + 2 * t)
    # the reference on its own, coarser and later-starting grid: a straight
    # line, so linear interpolation is exact
    tr = np.arange(0.9, 12.0, 0.7)
    reference = cycle_curve("r", 1, sensor="B1", t=tr, y=1 + 0.5 * tr)
    (out,), notes = subtract_reference([sample], [sample, reference], "B1")
    assert out.time[0] == 1.0   # points before the reference starts are dropped
    assert np.allclose(out.response, 4 + 1.5 * out.time)
    assert "2 points outside" in notes[1]
    # a reference of another time on a continuous axis is refused, not
    # subtracted to an empty curve
    later = cycle_curve("later", 2, sensor="B1", t=t + 100.0)
    with pytest.raises(InputError, match=r"'later' \(100 to 109.5 s\) shares no times with "
                                         r"curve 's' \(0 to 9.5 s\)"):
        subtract_reference([sample], [sample, later], "later")


def test_reference_by_sensor_takes_the_same_cycle_and_refuses_subtracted_curves():
    a1 = [cycle_curve(f"A1 {k}", k, y=np.full(20, 10.0 * k)) for k in (1, 2)]
    b1 = [cycle_curve(f"B1 {k}", k, sensor="B1", y=np.full(20, float(k))) for k in (1, 2)]
    out, _ = subtract_reference(a1, a1 + b1, "B1")
    assert [float(c.response[0]) for c in out] == [9.0, 18.0]
    with pytest.raises(InputError, match="no curve of sensor or flow cell 'C1' in cycle 1"):
        subtract_reference(a1, a1 + b1, "C1")
    done = cycle_curve("A1 1", 1, subtracted=True)
    with pytest.raises(InputError, match="already reference-subtracted"):
        subtract_reference([done], [done] + b1, "B1")


@pytest.mark.parametrize("blank_orders, sample_order, used, note", [
    ((1, 4), 3, 1, False),        # the nearest blank before it
    ((1, 4), 5, 4, False),
    ((4,), 2, 4, True),           # none before: the first after, and said so
])
def test_double_referencing_takes_the_nearest_preceding_blank(blank_orders, sample_order,
                                                               used, note):
    blanks = [cycle_curve(f"blank {k}", k, conc=0.0) for k in blank_orders]
    sample = cycle_curve("sample", sample_order, y=np.full(20, 100.0))
    out, found, notes = double_reference(blanks + [sample])
    assert [c.name for c in found] == [b.name for b in blanks]
    assert out[0].response[0] == 100.0 - used
    assert out[0].info["blank"] == f"blank {used}"
    assert any("no blank before it" in n for n in notes) == note


def test_double_referencing_needs_a_blank():
    with pytest.raises(InputError, match="needs a blank"):
        double_reference([cycle_curve("s", 1)])


def test_alignment_puts_each_curve_on_its_own_injection():
    t = np.arange(0.0, 300.0, 1.0)
    a = Curve(time=t, response=t, name="a", marks=(50.0, 110.0), info={"end": 200.0})
    b = Curve(time=t + 1000, response=t, name="b", marks=(1060.0, 1120.0))
    (ra, rb), ta, td, _ = align_to_injection([a, b])
    assert (ta, td) == (0.0, 60.0)
    assert ra.time[0] == -50.0 and ra.time[-1] == 149.0   # ends before the next event
    assert rb.time[0] == -60.0 and rb.marks == (0.0, 60.0)
    c = Curve(time=t, response=t, name="c", marks=(50.0, 150.0))
    with pytest.raises(InputError, match="injections last from 60 to 100 s"):
        align_to_injection([a, c])
    assert align_to_injection([a, Curve(time=t, response=t)]) is None


def test_thinning_keeps_every_nth_point_and_says_so():
    c = cycle_curve("s", 1, t=np.arange(31.0), y=np.arange(31.0))
    assert thin([c], 3)[0].time.tolist() == [float(t) for t in range(0, 31, 3)]
    done = process([c], every=3)
    assert done.settings["every"] == 3 and any("every 3-th point" in n for n in done.notes)
    with pytest.raises(InputError, match="--every"):
        thin([c], 0)
    # a thinning that leaves too few points to fit is refused, naming the curve;
    # a curve that was that short before keeps its points
    with pytest.raises(InputError, match=r"--every 4 leaves curve 1 \('s'\) 8 of its 31 points"):
        thin([c], 4)
    short = cycle_curve("s", 1, t=np.arange(6.0), y=np.arange(6.0))
    assert len(thin([short], 2)[0].time) == 3


def test_the_plot_says_when_the_points_were_thinned():
    from cli_support import hand_made_result
    from kinfit.plotting import _summary

    result = hand_made_result()
    assert "every" not in _summary(result)
    result.settings["preparation"] = {"processing": {"every": 4}}
    assert "every 4-th point fitted" in _summary(result)
