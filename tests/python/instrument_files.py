"""Small instrument files written by the tests from the format layouts, and
the folder of the real instrument files (tests using it skip without it)."""

from __future__ import annotations

import base64
import os
import struct
from pathlib import Path

import numpy as np
import pytest

from compound_writer import write_compound

ROOT = Path(__file__).resolve().parents[2]
SHARED = Path(os.environ.get("KINFIT_SHARED_DATA", ROOT.parent / "shared" / "data"))
REAL_FRD = SHARED / "bli-xml" / "230309_001.frd"
REAL_BLR = SHARED / "spr-compound" / "ED_Fig.1a_B3 binding.blr"


def real(path: Path) -> Path:
    if not path.exists():
        pytest.skip(f"the real instrument file {path} is not here (set KINFIT_SHARED_DATA)")
    return path


def one_site(t, c, ka=1e5, kd=1e-2, rmax=1.0, td=60.0):
    a = ka * c
    s = a + kd
    level = a * rmax / s * (1 - np.exp(-s * td))
    return np.where(t <= 0, 0.0, np.where(t <= td, a * rmax / s * (1 - np.exp(-s * t)),
                                          level * np.exp(-kd * (t - td))))


# --------------------------------------------------------------------------
# the per-sensor XML export


def b64(values) -> str:
    raw = base64.b64encode(np.asarray(values, "<f4").tobytes()).decode()
    return "\n".join(raw[i:i + 76] for i in range(0, len(raw), 76))


def frd_step(kind, t, y, *, sample="buffer", row="A", column=1, well_type="BUFFER",
             conc=-1, conc_unit="µg/ml", molar=-1, molar_unit="nM", mw=-1,
             points=None) -> str:
    n = len(t) if points is None else points
    return (f"<Step><CommonData><SampleLocation>{column}</SampleLocation>"
            f"<SampleID>{sample}</SampleID><SampleRow>{row}</SampleRow>"
            f"<WellType>{well_type}</WellType><Concentration>{conc}</Concentration>"
            f"<ConcentrationUnits>{conc_unit}</ConcentrationUnits>"
            f"<MolarConcentration>{molar}</MolarConcentration>"
            f"<MolarConcUnits>{molar_unit}</MolarConcUnits>"
            f"<MolecularWeight>{mw}</MolecularWeight><StartTime>0</StartTime></CommonData>"
            f"<StepType>{kind}</StepType><StepName>{kind.title()}</StepName>"
            f"<CycleTime>0.2</CycleTime>"
            f"<AssayXData Points=\"{n}\">{b64(t)}</AssayXData>"
            f"<AssayYData Points=\"{n}\">{b64(y)}</AssayYData></Step>")


def write_frd(path: Path, steps: list[str], sensor="A1", role="LIGAND", run_id="RUN-1") -> Path:
    path.write_text(
        '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
        f"<ExperimentResults><ExperimentInfo><RunID>{run_id}</RunID>"
        f"<SensorName>{sensor}</SensorName><SensorType>test</SensorType>"
        f"<SensorRole>{role}</SensorRole></ExperimentInfo>"
        f"<KineticsData>{''.join(steps)}</KineticsData></ExperimentResults>", encoding="utf-8")
    return path


def bli_cycle(start, conc_molar, *, well_column=5, molar=True, sample="analyte",
              dt=0.2, baseline=20.0, association=60.0, dissociation=60.0, kinetic=True):
    """Baseline, association and dissociation steps of one cycle starting at
    `start` s on the run's axis, with a one-site response in nm."""
    tb = start + np.arange(0, baseline, dt)
    ta = tb[-1] + dt + np.arange(0, association, dt)
    td = ta[-1] + dt + np.arange(0, dissociation, dt)
    t = np.concatenate([tb, ta, td])
    y = one_site(t - ta[0], conc_molar, td=ta[-1] - ta[0]) if kinetic else np.zeros_like(t)
    nb, na = tb.size, ta.size
    well = dict(sample=sample, column=well_column, well_type="KSAMPLE")
    conc = dict(molar=conc_molar * 1e9) if molar else dict(conc=conc_molar * 150000 * 1e3)
    return [frd_step("BASELINE", tb, y[:nb], column=well_column + 1),
            frd_step("ASSOC", ta, y[nb:nb + na], **well, **conc),
            frd_step("DISASSOC", td, y[nb + na:], column=well_column + 1)]


# --------------------------------------------------------------------------
# the SPR compound result file


def segment(first, step, y) -> bytes:
    return struct.pack("<iiddddi", 1, 1, first, step, 0.0, 1.0, len(y)) + \
        np.asarray(y, "<f4").tobytes()


def xydata(t, y) -> bytes:
    return struct.pack("<iii", 1, 1, len(t)) + np.asarray(t, "<f4").tobytes() + \
        np.asarray(y, "<f4").tobytes()


def keywords(fc, conc, *, step="Sample", sample="B3", mw=33000) -> bytes:
    return (f"Version=1\nCycleType=Kinetics\nAssayStep={step}\nSample_1_Sample={sample}\n"
            f"Sample_1_Conc#={conc}\nSample_1_MW#={mw}\nFc={fc}\n").encode()


def time_correction(shift) -> bytes:
    return struct.pack("<ii8sd", 1, 1, b"\0" * 8, shift)


BLR_SHIFT = 0.25


def blr_streams(concs=(0, 5), *, dt=0.5, inject=(20.0, 80.0), length=150.0):
    """Cycles with a raw reference cell (Fc=1), a raw active cell (Fc=2)
    and the stored Fc=2-1 (active minus reference shifted by BLR_SHIFT),
    the first cycle a start-up."""
    streams = {"FileTag": b"ConcUnit=nM", "Environment": b"Application=test\n"}
    t = dt + dt * np.arange(int(length / dt))
    for k, conc in enumerate((None,) + tuple(concs), start=1):
        base = f"_Cycle {k}"
        streams[f"{base}/EventLog"] = (
            f"3\nF0;93;bA\nF{inject[0] * 1000:.0f};33;pR2E1;iSample 1\n"
            f"F{inject[1] * 1000:.0f};34;pR2E1;iSample 1\n"
            f"F{(length - 10) * 1000:.0f};33;pR2A1;iRegeneration 1\n").encode()
        streams[f"{base}/_Window 1/Properties"] = \
            b"Caption=" + (b"Startup" if conc is None else b"Sample") + b"\n"
        c = 0.0 if conc is None else conc * 1e-9
        ref = 100.0 + 0.02 * t + 3.0 * ((t > inject[0]) & (t <= inject[1]))
        active = 900.0 + ref + 50 * one_site(t - inject[0], c, td=inject[1] - inject[0])
        step = "Startup" if conc is None else "Sample"
        kwc = "" if conc is None else conc
        for j, (fc, data, extra) in enumerate(
                ((1, segment(dt, dt, ref), {}),
                 (2, segment(dt, dt, active), {"TimeCorrection": time_correction(BLR_SHIFT)}),
                 ("2-1", xydata(t, active - np.interp(t - BLR_SHIFT, t, ref)),
                  {"TimeCorrection": time_correction(BLR_SHIFT)})), start=1):
            cb = f"{base}/_Window 1/_Curve {j}"
            title = f"Subtracted Fc={fc}" if fc == "2-1" else f"Sensorgram Fc={fc}"
            streams[f"{cb}/Labels"] = f"{title}\nTime\ns\nResponse\nRU\n".encode()
            streams[f"{cb}/\x03Keywords"] = keywords(fc, kwc, step=step)
            streams[f"{cb}/{'XYData' if fc == '2-1' else 'Segment 1'}"] = data
            for name, value in extra.items():
                streams[f"{cb}/{name}"] = value
    return streams


def write_blr(path: Path, streams=None) -> Path:
    write_compound(path, blr_streams() if streams is None else streams)
    return path
