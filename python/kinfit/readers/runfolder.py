"""The run folder of the second BLI family: `Setting.ini`, `ExperimentStep.ini`
and one `Assay_K_ChannelC.csv` per assay and channel.

* `Setting.ini`: `[BasicInformation]` with `Frequency`; `[SampleKinetics]`
  with `WellN=type,mass concentration,MW in kDa,molar concentration,,name`,
  wells numbered down the columns of an 8-row plate (Well1 = A1, Well2 = B1,
  Well9 = A2), and the units (keys naming a unit: a mass unit for the mass
  concentrations, a molar one for the molar).
* `ExperimentStep.ini`: `[ExperimentK]` with `StepJ=plate column (0-based),
  start s,end s,kind`, kind 0 baseline, 1 loading, 2 association,
  3 dissociation.
* `Assay_K_ChannelC.csv`: after one header line (whose names do not line up
  with the data), the first field of a row is the response in nm, the second
  the time in s.

A step owns the points with start < t <= end. Channel C reads the plate row
C (channel 1 row A). Each association is a cycle: the baseline before it, the
association and the dissociation after it; its marks are the association's
start and end.
"""

from __future__ import annotations

import configparser
import math
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import numpy as np

from ..types import Curve
from .native import curve, format_error, molar_or_missing
from .units import check_unit, is_mass_unit

PLATE_ROWS = 8
KINDS = {0: "baseline", 1: "loading", 2: "association", 3: "dissociation"}
_ASSAY = re.compile(r"^Assay_(\d+)_Channel(\d+)\.csv$", re.IGNORECASE)


def is_run_folder(folder: Path) -> bool:
    names = {p.name.lower() for p in folder.iterdir()}
    return "setting.ini" in names and "experimentstep.ini" in names


@dataclass
class RunStep:
    name: str
    column: int
    start: float
    end: float
    kind: int


@dataclass
class WellEntry:
    key: str
    kind: str
    mass: Optional[float]
    mw_kda: Optional[float]
    molar: Optional[float]
    name: str


def _ini(path: Path) -> configparser.ConfigParser:
    parser = configparser.ConfigParser(interpolation=None, strict=False)
    parser.optionxform = str
    try:
        text = path.read_bytes().decode("utf-8-sig", errors="replace")
        parser.read_string(text, source=str(path))
    except configparser.Error as e:
        raise format_error(path, None, f"not a valid INI file: {e.message.splitlines()[0]}") \
            from None
    except OSError as e:
        raise format_error(path, None, f"cannot read the file: {e.strerror}") from None
    return parser


def _value(text: str) -> Optional[float]:
    try:
        v = float(text.strip())
    except ValueError:
        return None
    return v if math.isfinite(v) and v >= 0 else None


def _find(folder: Path, name: str) -> Path:
    for p in folder.iterdir():
        if p.name.lower() == name.lower():
            return p
    raise format_error(folder, None, f"{name} is missing from the run folder")


def read_steps(path: Path) -> dict[int, list[RunStep]]:
    parser = _ini(path)
    experiments: dict[int, list[RunStep]] = {}
    for section in parser.sections():
        m = re.fullmatch(r"Experiment\s*(\d+)", section.strip(), re.IGNORECASE)
        if not m:
            continue
        steps = []
        for key, value in parser.items(section):
            if not re.fullmatch(r"Step\s*\d+", key.strip(), re.IGNORECASE):
                continue
            fields = [f.strip() for f in value.split(",")]
            place = f"[{section}] {key}"
            try:
                column, start, end, kind = int(fields[0]), float(fields[1]), float(fields[2]), \
                    int(fields[3])
            except (ValueError, IndexError):
                raise format_error(path, place, f"expected 'plate column,start,end,kind', "
                                                f"found '{value}'") from None
            if kind not in KINDS or not end > start:
                raise format_error(path, place, f"kind must be 0 to 3 and end after start: "
                                                f"'{value}'")
            steps.append(RunStep(key.strip(), column, start, end, kind))
        steps.sort(key=lambda s: s.start)
        experiments[int(m.group(1))] = steps
    if not experiments:
        raise format_error(path, None, "no [ExperimentK] section with steps")
    return experiments


def read_wells(path: Path) -> tuple[dict[int, WellEntry], Optional[str], Optional[str],
                                    Optional[float]]:
    """(wells by number, mass unit, molar unit, sampling frequency in Hz)."""
    parser = _ini(path)
    wells: dict[int, WellEntry] = {}
    mass_unit = molar_unit = None
    for section in parser.sections():
        for key, value in parser.items(section):
            if "unit" in key.lower() and value.strip():
                unit = value.strip().replace("µ", "u")
                try:
                    check_unit(unit)
                except Exception:
                    continue
                if is_mass_unit(unit):
                    mass_unit = mass_unit or unit
                else:
                    molar_unit = molar_unit or unit
    if parser.has_section("SampleKinetics"):
        for key, value in parser.items("SampleKinetics"):
            m = re.fullmatch(r"Well\s*(\d+)", key.strip(), re.IGNORECASE)
            if not m:
                continue
            fields = [f.strip() for f in value.split(",")] + [""] * 6
            wells[int(m.group(1))] = WellEntry(
                key=f"[SampleKinetics] {key.strip()}", kind=fields[0], mass=_value(fields[1]),
                mw_kda=_value(fields[2]), molar=_value(fields[3]), name=fields[5])
    frequency = None
    if parser.has_option("BasicInformation", "Frequency"):
        frequency = _value(parser.get("BasicInformation", "Frequency"))
    return wells, mass_unit, molar_unit, frequency


def read_assay(path: Path) -> tuple[np.ndarray, np.ndarray]:
    """(times, responses) of an Assay_K_ChannelC.csv file."""
    try:
        lines = path.read_bytes().decode("utf-8-sig", errors="replace").splitlines()
    except OSError as e:
        raise format_error(path, None, f"cannot read the file: {e.strerror}") from None
    t, y = [], []
    for number, line in enumerate(lines[1:], start=2):
        if not line.strip():
            continue
        fields = line.replace(";", ",").split(",")
        try:
            y.append(float(fields[0]))
            t.append(float(fields[1]))
        except (ValueError, IndexError):
            raise format_error(path, f"line {number}", f"expected the response and the time, "
                                                       f"found '{line.strip()}'") from None
    return np.asarray(t, dtype=np.float64), np.asarray(y, dtype=np.float64)


def _well_number(column: int, channel: int) -> int:
    return column * PLATE_ROWS + channel


def _well_name(column: int, channel: int) -> str:
    return f"{chr(ord('A') + channel - 1)}{column + 1}"


def read_run_folder(folder: str | Path, *, mw: Optional[float] = None) -> list[Curve]:
    folder = Path(folder)
    settings_path = _find(folder, "Setting.ini")
    steps_path = _find(folder, "ExperimentStep.ini")
    wells, mass_unit, molar_unit, frequency = read_wells(settings_path)
    experiments = read_steps(steps_path)
    assays = sorted((int(m.group(1)), int(m.group(2)), p) for p in folder.iterdir()
                    if (m := _ASSAY.match(p.name)))
    if not assays:
        raise format_error(folder, None, "no Assay_K_ChannelC.csv file in the run folder")
    curves = []
    cycle_of: dict[tuple[int, int], int] = {}
    for assay, channel, path in assays:
        if assay not in experiments:
            raise format_error(steps_path, f"[Experiment{assay}]",
                               f"missing, but {path.name} holds its data")
        steps = experiments[assay]
        t, y = read_assay(path)
        for i, step in enumerate(steps):
            if step.kind != 2:
                continue
            parts = [s for s in (steps[i - 1] if i > 0 and steps[i - 1].kind == 0 else None,
                                 step,
                                 steps[i + 1] if i + 1 < len(steps) and steps[i + 1].kind == 3
                                 else None) if s is not None]
            keep = np.zeros(t.size, dtype=bool)
            for s in parts:
                inside = (t > s.start) & (t <= s.end)
                if not inside.any():
                    raise format_error(path, f"{KINDS[s.kind]} step [Experiment{assay}] "
                                             f"{s.name} ({s.start:g} to {s.end:g} s)",
                                       "no data points in the step")
                keep |= inside
            key = (assay, i)
            cycle_of.setdefault(key, len(cycle_of) + 1)
            number = _well_number(step.column, channel)
            well = wells.get(number)
            place = f"{settings_path.name} [SampleKinetics] Well{number}"
            molar, why = _well_concentration(well, mass_unit, molar_unit, mw, place)
            kind = (well.kind if well else "").lower()
            blank = molar == 0 or "buffer" in kind or "reference" in kind
            role = "blank" if blank else "sample"
            info = {"concentration_missing": why} if why and not blank else {}
            name = f"Channel{channel} assay {assay} {_well_name(step.column, channel)}"
            if well and well.name:
                name += f" {well.name}"
            curves.append(curve(
                t[keep], y[keep], name=name, unit="nm",
                concentration=0.0 if blank and math.isnan(molar) else molar, file=path,
                marks=(step.start, step.end), cycle=cycle_of[key], sensor=f"Channel{channel}",
                role=role, order=float(assay) * 1e6 + step.start, run=str(folder),
                well=_well_name(step.column, channel), frequency=frequency, **info))
    return curves


def _well_concentration(well: Optional[WellEntry], mass_unit: Optional[str],
                        molar_unit: Optional[str], mw: Optional[float], place: str
                        ) -> tuple[float, Optional[str]]:
    if well is None:
        return math.nan, f"{place}: the well is not in the plate map"
    if well.molar is not None:
        if molar_unit is None:
            return math.nan, f"{place}: Setting.ini names no molar concentration unit"
        return molar_or_missing(well.molar, molar_unit, mw, place)
    if well.mass is not None:
        if mass_unit is None:
            return math.nan, f"{place}: Setting.ini names no mass concentration unit"
        weight = mw if mw is not None else (well.mw_kda * 1000 if well.mw_kda else None)
        return molar_or_missing(well.mass, mass_unit, weight, place)
    return math.nan, f"{place}: no concentration for the well"
