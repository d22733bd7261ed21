"""Readers of the per-sensor XML export (.frd) and the SPR compound result
file (.blr): small files written here from the format layouts, and the real
instrument files when they are present."""

import re

import numpy as np
import pytest

from instrument_files import (BLR_SHIFT, REAL_BLR, REAL_FRD, bli_cycle, blr_streams,
                              frd_step, real, write_blr, write_frd)
from kinfit.readers import InputError, detect_format, read
from kinfit.readers.native import read_native


def test_frd_groups_baseline_association_and_dissociation_into_cycles(tmp_path):
    steps = ([frd_step("KREGENERATION", [0.0, 0.2], [0.0, 0.0])]
             + bli_cycle(10.0, 50e-9) + bli_cycle(500.0, 0.0, kinetic=False)
             + bli_cycle(9000.0, 200e-9))
    path = write_frd(tmp_path / "run_A1.frd", steps)
    curves = read_native(path, "frd")
    assert detect_format(path) == "frd"
    assert detect_format(write_frd(tmp_path / "renamed.xml", steps)) == "frd"
    assert [c.info["cycle"] for c in curves] == [1, 2, 3]
    assert [c.info["role"] for c in curves] == ["sample", "blank", "sample"]
    assert [c.concentration for c in curves] == pytest.approx([50e-9, 0.0, 200e-9])
    first = curves[0]
    # 20 s baseline + 60 s association + 60 s dissociation at 5 Hz
    assert len(first) == 700 and first.unit == "nm"
    assert first.marks == pytest.approx((30.0, 89.8), abs=1e-4)
    # float32 times near 9000 s carry about 1 ms: they are promoted exactly
    late = curves[2]
    expected = (9000.0 + np.arange(0, 20.0, 0.2)).astype("<f4").astype(np.float64)
    assert late.time.dtype == np.float64
    assert np.array_equal(late.time[:100], expected)


def test_frd_mass_concentration_needs_the_molecular_weight(tmp_path):
    path = write_frd(tmp_path / "mass.frd", bli_cycle(10.0, 100e-9, molar=False))
    with pytest.raises(InputError) as e:
        read(path)
    assert "mass.frd" in str(e.value) and "Step 2 (ASSOC)" in str(e.value)
    assert "--mw" in str(e.value)
    (c,) = read(path, mw=150000)
    assert c.concentration == pytest.approx(100e-9)


def _method_file(path, run_id, molar):
    path.write_text(
        f'<?xml version="1.0"?><MethodFileDescription><ExperimentInfo><RunID>{run_id}</RunID>'
        "<ConcUnits>µg/ml</ConcUnits><MolarConcUnits>nM</MolarConcUnits></ExperimentInfo>"
        '<SamplePlateData Rows="8" Cols="12"><SampleData><SampleLoc>A7</SampleLoc>'
        "<SampleType>KSAMPLE</SampleType><SampleID>wt</SampleID><SampleConc>-1</SampleConc>"
        f"<SampleMolarConc>{molar}</SampleMolarConc><SampleMW>-1</SampleMW></SampleData>"
        "</SamplePlateData></MethodFileDescription>", encoding="utf-8")


@pytest.mark.parametrize("run_id, methods", [
    ("RUN-1", {"method.fmf": "RUN-1"}),
    # beside another run's method file, the one whose id is the run's cut
    # to 30 characters, as method files keep it
    ("B7B303FB-0000-44BB-81B7-2B17F503EAB1",
     {"a-other.fmf": "C0FFEE00-0000-44BB-81B7-2B17F5",
      "method.fmf": "B7B303FB-0000-44BB-81B7-2B17F5"}),
])
def test_frd_takes_the_plate_map_of_the_method_file(tmp_path, run_id, methods):
    steps = bli_cycle(10.0, 0.0, molar=False, well_column=7)
    # the steps leave the concentration unset; the plate map has it
    steps = [s.replace("<Concentration>0.0</Concentration>", "<Concentration>-1</Concentration>")
             for s in steps]
    write_frd(tmp_path / "A1.frd", steps, run_id=run_id)
    for name, method_id in methods.items():
        _method_file(tmp_path / name, method_id, 25 if name == "method.fmf" else 99)
    (c,) = read(tmp_path)
    assert c.concentration == pytest.approx(25e-9)
    assert c.info["sample"] == "analyte" and c.info["well"] == "A7"
    with pytest.raises(InputError, match="method.fmf: a method file holds the plate map but "
                                         "no curves"):
        read(tmp_path / "method.fmf")


def test_frd_folder_reads_every_sensor_and_keeps_the_reference_sensor_out(tmp_path):
    write_frd(tmp_path / "A1.frd", bli_cycle(10.0, 50e-9), sensor="A1")
    write_frd(tmp_path / "B1.frd", bli_cycle(10.0, 50e-9, kinetic=False), sensor="B1",
              role="REFERENCE")
    every = read(tmp_path, all_curves=True)
    assert [(c.info["sensor"], c.info["role"]) for c in every] == [("A1", "sample"),
                                                                    ("B1", "reference")]
    assert [c.info["sensor"] for c in read(tmp_path)] == ["A1"]


def _broken_frd(tmp_path, case):
    good = bli_cycle(10.0, 50e-9)
    if case == "truncated":
        path = write_frd(tmp_path / "x.frd", good)
        path.write_bytes(path.read_bytes()[:-300])
    elif case == "short array":
        t = np.arange(0, 10, 0.2)
        good[1] = frd_step("ASSOC", t, t, molar=50, points=t.size + 1)
        path = write_frd(tmp_path / "x.frd", good)
    elif case == "bad base64":
        good[1] = re.sub(r"(<AssayYData[^>]*>)[^<]*", r"\1!!!!", good[1])
        path = write_frd(tmp_path / "x.frd", good)
    elif case == "no association":
        path = write_frd(tmp_path / "x.frd", [good[0], good[2]])
    else:
        path = write_frd(tmp_path / "x.frd", [good[0], good[1], frd_step("DISASSOC", [], [])])
    return path


@pytest.mark.parametrize("case, place", [
    ("truncated", "line "), ("short array", "Step 2/AssayXData"),
    ("bad base64", "Step 2/AssayYData"), ("no association", "KineticsData"),
    ("empty dissociation", "Step 3 (DISASSOC): the step holds no data"),
])
def test_broken_frd_names_file_and_element(tmp_path, case, place):
    path = _broken_frd(tmp_path, case)
    with pytest.raises(InputError) as e:
        read(path)
    assert str(e.value).startswith(str(path)) and place in str(e.value)


def test_real_frd_file():
    path = real(REAL_FRD)
    curves = read(path, mw=150000)
    assert len(curves) == 9
    assert [c.info["sample"] for c in curves[:3]] == ["wt", "mut", "wt dtt 2.5 mM"]
    assert [c.info["well"] for c in curves[:3]] == ["A5", "A7", "A9"]
    assert curves[0].info["sensor_type"] != ""
    # 130 µg/ml at 150 kDa
    assert all(c.concentration == pytest.approx(130e-3 / 150000) for c in curves)
    assert curves[0].marks == pytest.approx((476.995, 776.795), abs=1e-3)
    assert [len(c) for c in curves[:3]] == [3550, 3550, 4200]
    assert all(np.all(np.diff(c.time) > 0) for c in curves)
    # the run's method file beside it is recognised as its own by the run id
    from kinfit.readers.frd import _parse, _run_id, _same_run

    method = real(path.parent / "230309_ExpMethod.fmf")
    assert _same_run(_run_id(_parse(method)), _run_id(_parse(path)))


# --------------------------------------------------------------------------
# the SPR compound result file


def test_blr_reads_every_curve_and_fits_the_subtracted_sample_cycles(tmp_path):
    path = write_blr(tmp_path / "run.blr")
    assert detect_format(path) == "blr"
    assert detect_format(write_blr(tmp_path / "renamed.dat")) == "blr"
    every = read(path, all_curves=True)
    assert len(every) == 9
    assert [c.info["sensor"] for c in every[:3]] == ["Fc=1", "Fc=2", "Fc=2-1"]
    chosen = read(path)
    assert [c.name for c in chosen] == ["cycle 2 Subtracted Fc=2-1", "cycle 3 Subtracted Fc=2-1"]
    assert [c.concentration for c in chosen] == [0.0, 5e-9]
    assert chosen[0].info["role"] == "blank"
    assert chosen[1].marks == (20.0, 80.0) and chosen[1].unit == "RU"
    assert every[1].info["time_correction"] == BLR_SHIFT
    raw = every[3]
    assert raw.time[0] == 0.5 and raw.time[1] - raw.time[0] == 0.5


def test_blr_raw_cells_minus_reference_give_the_stored_subtracted_curve(tmp_path):
    from kinfit.processing import process

    path = write_blr(tmp_path / "run.blr")
    pool = read(path, all_curves=True)
    mine = process(pool, selection=["Fc=2"], reference="Fc=1", marks_given=True).curves
    stored = [c for c in pool if c.info["sensor"] == "Fc=2-1" and c.info["cycle"] > 1]
    assert len(mine) == len(stored) == 2
    for a, b in zip(mine, stored):
        inside = np.isin(b.time, a.time)
        assert np.allclose(a.response, b.response[inside], atol=1e-3)


@pytest.mark.parametrize("change, place", [
    (lambda s: {k: v for k, v in s.items() if not k.startswith("_Cycle")}, "no _Cycle"),
    (lambda s: {**s, "_Cycle 2/_Window 1/_Curve 1/Segment 1":
                s["_Cycle 2/_Window 1/_Curve 1/Segment 1"][:400]},
     "stream _Cycle 2/_Window 1/_Curve 1/Segment 1"),
    (lambda s: {k: v for k, v in s.items() if not k.endswith("XYData")},
     "storage _Cycle 1/_Window 1/_Curve 3"),
])
def test_broken_blr_names_file_and_stream(tmp_path, change, place):
    path = write_blr(tmp_path / "bad.blr", change(blr_streams()))
    with pytest.raises(InputError) as e:
        read(path)
    assert str(e.value).startswith(str(path)) and place in str(e.value)


def test_real_blr_file():
    path = real(REAL_BLR)
    every = read(path, all_curves=True)
    assert len(every) == 24
    chosen = read(path)
    assert len(chosen) == 7
    assert [c.concentration * 1e9 for c in chosen] == pytest.approx(
        [0, 0.5, 0.74, 1.1, 1.6, 2.5, 3.8])
    assert all(c.marks[0] == pytest.approx(110.0, abs=0.11) for c in chosen)
    assert all(c.marks[1] == pytest.approx(460.4, abs=0.11) for c in chosen)
    assert [c.info["role"] for c in every[:3]] == ["other"] * 3
    # The stored subtracted curve is the active cell minus the reference
    # shifted by the time correction: subtracting the raw cells here gives it
    # back within the interpolation's error.
    cycle4 = [c for c in every if c.info["cycle"] == 4]
    ref, active, stored = cycle4
    t = stored.time[10:-10]
    mine = np.interp(t, active.time, active.response) - np.interp(
        t, ref.time + active.info["time_correction"], ref.response)
    assert np.max(np.abs(mine - stored.response[10:-10])) < 0.05
    assert np.ptp(stored.response) > 100
