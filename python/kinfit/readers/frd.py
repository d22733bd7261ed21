"""The per-sensor XML export of a dip-and-read BLI run (.frd), one file per
sensor, and the run's method file (.fmf) with the plate map.

An .frd file holds `ExperimentInfo` (sensor name, type and role) and
`KineticsData` with one `Step` per assay step in run order. Each step's
`AssayXData`/`AssayYData` are base64 little-endian float32 arrays of
`Points` values: times in s on one axis for the whole run, responses in nm.
A cycle is an `ASSOC` step with the step before it (its baseline) and the
`DISASSOC` step after it; the curve of a cycle joins the three, and its
marks are the first and the last time of the association.

The concentration of a cycle is the step's molar concentration where set
(−1 means unset), else the plate map's for the well, else the mass
concentration (the step's, else the plate map's) converted with the
molecular weight the user gives. The file's own `MolecularWeight` has no
stated unit, so it is reported but never used.
"""

from __future__ import annotations

import base64
import binascii
import math
import xml.etree.ElementTree as ET
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import numpy as np

from ..types import Curve
from .errors import InputError
from .native import curve, format_error, molar_or_missing

UNSET = -1.0


@dataclass
class Step:
    index: int              # 1-based, in the file's order
    kind: str
    name: str
    sample: str
    well: str
    well_type: str
    concentration: Optional[float]
    concentration_unit: str
    molar: Optional[float]
    molar_unit: str
    molecular_weight: Optional[float]
    time: np.ndarray
    response: np.ndarray


@dataclass
class Well:
    sample: str
    concentration: Optional[float]
    molar: Optional[float]
    molecular_weight: Optional[float]


@dataclass
class PlateMap:
    file: str
    wells: dict[str, Well]
    concentration_unit: str
    molar_unit: str


def _parse(path: Path) -> ET.Element:
    try:
        return ET.parse(path).getroot()
    except ET.ParseError as e:
        line, column = e.position
        raise InputError(f"broken XML ({e.msg.split(':')[0]}); the file may be truncated",
                         file=str(path), line=line, column=column + 1) from None
    except OSError as e:
        raise format_error(path, None, f"cannot read the file: {e.strerror}") from None


def _number(text: Optional[str]) -> Optional[float]:
    """A number of the file; None where it is missing or unset (−1)."""
    if text is None or not text.strip():
        return None
    try:
        value = float(text)
    except ValueError:
        return None
    return None if value == UNSET or not math.isfinite(value) else value


def decode_array(element: Optional[ET.Element], path: Path, place: str) -> np.ndarray:
    """The float32 values of an AssayXData/AssayYData element as float64."""
    if element is None:
        raise format_error(path, place, "missing")
    points_text = element.get("Points")
    try:
        points = int(points_text) if points_text is not None else None
    except ValueError:
        points = None
    if points is None or points < 0:
        raise format_error(path, place, f"the Points attribute is missing or not a count "
                                        f"({points_text!r})")
    try:
        raw = base64.b64decode("".join((element.text or "").split()), validate=True)
    except (binascii.Error, ValueError):
        raise format_error(path, place, "the data is not valid base64") from None
    if len(raw) != 4 * points:
        raise format_error(path, place, f"holds {len(raw) / 4:g} float32 values but Points "
                                        f"says {points}")
    return np.frombuffer(raw, dtype="<f4").astype(np.float64)


def _steps(root: ET.Element, path: Path) -> list[Step]:
    data = root.find("KineticsData")
    if data is None:
        raise format_error(path, "KineticsData", "the element is missing")
    steps = []
    for i, s in enumerate(data.findall("Step"), start=1):
        place = f"Step {i}"
        common = s.find("CommonData")
        if common is None:
            raise format_error(path, f"{place}/CommonData", "missing")
        t = decode_array(s.find("AssayXData"), path, f"{place}/AssayXData")
        y = decode_array(s.find("AssayYData"), path, f"{place}/AssayYData")
        if t.size != y.size:
            raise format_error(path, place, f"AssayXData holds {t.size} points, AssayYData "
                                            f"{y.size}")
        row = (common.findtext("SampleRow") or "").strip()
        column = (common.findtext("SampleLocation") or "").strip()
        steps.append(Step(
            index=i, kind=(s.findtext("StepType") or "").strip().upper(),
            name=(s.findtext("StepName") or "").strip(),
            sample=(common.findtext("SampleID") or "").strip(), well=f"{row}{column}",
            well_type=(common.findtext("WellType") or "").strip().upper(),
            concentration=_number(common.findtext("Concentration")),
            concentration_unit=(common.findtext("ConcentrationUnits") or "").strip(),
            molar=_number(common.findtext("MolarConcentration")),
            molar_unit=(common.findtext("MolarConcUnits") or "").strip(),
            molecular_weight=_number(common.findtext("MolecularWeight")),
            time=t, response=y))
    return steps


def read_plate_map(path: str | Path) -> PlateMap:
    """The sample wells of a method file (.fmf)."""
    path = Path(path)
    root = _parse(path)
    info = root.find("ExperimentInfo")
    units = (info.findtext("ConcUnits") if info is not None else None) or ""
    molar_units = (info.findtext("MolarConcUnits") if info is not None else None) or ""
    wells = {}
    for sd in root.iterfind("SamplePlateData/SampleData"):
        loc = (sd.findtext("SampleLoc") or "").strip()
        if loc:
            wells[loc] = Well(sample=(sd.findtext("SampleID") or "").strip(),
                              concentration=_number(sd.findtext("SampleConc")),
                              molar=_number(sd.findtext("SampleMolarConc")),
                              molecular_weight=_number(sd.findtext("SampleMW")))
    return PlateMap(str(path), wells, units.strip(), molar_units.strip())


def _run_id(root: ET.Element) -> str:
    return (root.findtext("ExperimentInfo/RunID") or "").strip()


def _same_run(method_id: str, run_id: str) -> bool:
    # The method file keeps the run's id cut to its first 30 characters.
    return bool(method_id) and bool(run_id) and (
        method_id == run_id or (len(method_id) >= 30 and run_id.startswith(method_id)))


def find_plate_map(folder: Path, run_id: str) -> Optional[PlateMap]:
    """The method file of the run beside its .frd files: the one with the
    same RunID, or the only one there."""
    methods = sorted(folder.glob("*.fmf")) + sorted(folder.glob("*.FMF"))
    if not methods:
        return None
    maps = []
    for m in methods:
        root = _parse(m)
        if _same_run(_run_id(root), run_id):
            return read_plate_map(m)
        maps.append(m)
    return read_plate_map(maps[0]) if len(maps) == 1 else None


def _concentration(assoc: Step, plate: Optional[PlateMap], mw: Optional[float],
                   place: str) -> tuple[float, Optional[str]]:
    well = plate.wells.get(assoc.well) if plate else None
    if assoc.molar is not None:
        return molar_or_missing(assoc.molar, assoc.molar_unit or "nM", mw, place)
    if well is not None and well.molar is not None:
        return molar_or_missing(well.molar, plate.molar_unit or "nM", mw, place)
    if assoc.concentration is not None:
        value, unit = assoc.concentration, assoc.concentration_unit
    elif well is not None and well.concentration is not None:
        value, unit = well.concentration, plate.concentration_unit
    else:
        return math.nan, f"{place}: no concentration (molar or mass) for well {assoc.well}"
    molar, why = molar_or_missing(value, unit.replace("µ", "u"), mw, place)
    if why and assoc.molecular_weight is not None:
        why += f" (the file's MolecularWeight {assoc.molecular_weight:g} states no unit)"
    return molar, why


def _sensor_curves(path: Path, root: ET.Element, plate: Optional[PlateMap],
                   mw: Optional[float]) -> list[Curve]:
    info = root.find("ExperimentInfo")
    sensor = (info.findtext("SensorName") if info is not None else None) or path.stem
    sensor = sensor.strip()
    sensor_role = ((info.findtext("SensorRole") if info is not None else None) or "").strip()
    sensor_type = ((info.findtext("SensorType") if info is not None else None) or "").strip()
    steps = _steps(root, path)
    curves = []
    cycle = 0
    for i, step in enumerate(steps):
        if step.kind != "ASSOC":
            continue
        cycle += 1
        place = f"Step {step.index} (ASSOC)"
        parts = [step]
        if i > 0 and steps[i - 1].kind not in ("ASSOC", "DISASSOC"):
            parts.insert(0, steps[i - 1])
        dissociation = steps[i + 1] if i + 1 < len(steps) and steps[i + 1].kind == "DISASSOC" \
            else None
        if dissociation is not None:
            parts.append(dissociation)
        for p in parts:
            if p.time.size == 0:
                raise format_error(path, f"Step {p.index} ({p.kind})", "the step holds no data")
        time = np.concatenate([p.time for p in parts])
        response = np.concatenate([p.response for p in parts])
        if np.any(np.diff(time) <= 0):
            bad = int(np.nonzero(np.diff(time) <= 0)[0][0])
            raise format_error(path, place, f"the times of the cycle do not increase "
                                            f"(point {bad + 2})")
        molar, why = _concentration(step, plate, mw, place)
        blank = molar == 0 or step.well_type in ("BUFFER", "REFERENCE")
        role = "reference" if sensor_role.upper() == "REFERENCE" else (
            "blank" if blank else "sample")
        sample = step.sample or (plate.wells[step.well].sample
                                 if plate and step.well in plate.wells else "")
        extra = {"concentration_missing": why} if why and not blank else {}
        curves.append(curve(
            time, response, name=f"{sensor} cycle {cycle} {sample} {step.well}".strip(),
            unit="nm", concentration=0.0 if blank and math.isnan(molar) else molar,
            file=path, marks=(float(step.time[0]), float(step.time[-1])), cycle=cycle,
            sensor=sensor, role=role, fit=role != "reference", order=float(step.time[0]),
            sample=sample, well=step.well, has_dissociation=dissociation is not None,
            run=_run_id(root) or str(path), sensor_type=sensor_type,
            **extra))
    if not curves:
        raise format_error(path, "KineticsData", "no ASSOC step: the file holds no "
                                                 "association to fit")
    return curves


def read_frd(path: str | Path, *, mw: Optional[float] = None) -> list[Curve]:
    """The cycles of one .frd file, or of every .frd file of a folder (sensor
    by sensor in name order), with the plate map of the run's .fmf when it
    lies beside them."""
    path = Path(path)
    files = sorted(q for q in path.iterdir() if q.suffix.lower() == ".frd") \
        if path.is_dir() else [path]
    curves: list[Curve] = []
    plate: Optional[PlateMap] = None
    for f in files:
        root = _parse(f)
        if root.tag == "MethodFileDescription":
            raise format_error(f, None, "a method file holds the plate map but no curves: give "
                                        "the run's .frd files, or their folder")
        if root.tag != "ExperimentResults":
            raise format_error(f, root.tag, "not a per-sensor export (root element "
                                            "ExperimentResults expected)")
        if plate is None:
            plate = find_plate_map(f.parent, _run_id(root))
        curves += _sensor_curves(f, root, plate, mw)
    return curves
