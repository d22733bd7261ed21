"""Instrument files read as the instrument wrote them: recognition by
content, and what the readers of these formats share.

Every reader returns all the curves the file holds, each with its `info`:
`file`, `cycle` (1-based, in run order), `sensor` (sensor, flow cell or
channel), `role` ("sample", "blank", "reference" or "other"), `fit` (part of
the default selection) and `order` (a number that sorts the curves in the
order they were measured). A concentration the file holds but that cannot
be made molar (a mass concentration without a molecular weight) is NaN with
the reason in `info["concentration_missing"]`; the check comes when the
curves to fit are chosen, so curves that are never fitted need none.
"""

from __future__ import annotations

import math
import os
import stat
import zipfile
from pathlib import Path
from typing import Callable, Optional

import numpy as np

from ..types import Curve
from .errors import InputError
from .units import to_molar

OLE2_MAGIC = b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"


def format_error(file: str | Path, place: Optional[str], message: str) -> InputError:
    """An InputError naming the file and the place inside it (an element,
    a stream, a sheet cell)."""
    return InputError(f"{place}: {message}" if place else message, file=str(file))


def molar_or_missing(value: Optional[float], unit: Optional[str], mw: Optional[float],
                     what: str) -> tuple[float, Optional[str]]:
    """(concentration in M, None) or (NaN, why it is missing). A value that
    is absent stays NaN without a reason: the curve simply has none."""
    if value is None or unit is None or not math.isfinite(value):
        return math.nan, None
    try:
        return to_molar(value, unit, mw), None
    except InputError as e:
        return math.nan, f"{what}: {e.message}"


def curve(time, response, *, name: str, unit: str, concentration: float, file: str | Path,
          marks: Optional[tuple[float, float]] = None, **info) -> Curve:
    """A curve of an instrument file; float32 data is promoted before any
    arithmetic on it."""
    meta = {"file": str(file), "fit": True, "role": "sample"}
    meta.update(info)
    return Curve(time=np.asarray(time, dtype=np.float64),
                 response=np.asarray(response, dtype=np.float64),
                 concentration=concentration, name=name, unit=unit, marks=marks, info=meta)


# The errors a damaged zip raises while a member is read.
ZIP_ERRORS = (zipfile.BadZipFile, zipfile.LargeZipFile, NotImplementedError, OSError,
              EOFError, ValueError, RuntimeError)


def zip_member(z: zipfile.ZipFile, name: str, path: str | Path) -> bytes:
    """The bytes of member `name`, or an InputError naming it."""
    import zlib

    try:
        return z.read(name)
    except KeyError:
        raise format_error(path, name, "missing from the zip") from None
    except ZIP_ERRORS + (zlib.error,) as e:
        raise format_error(path, name, f"damaged in the zip: {e}") from None


# --------------------------------------------------------------------------
# recognition


def _head(path: Path, size: int = 4096) -> bytes:
    with open(path, "rb") as f:
        return f.read(size)


def _xml_root_is(head: bytes, root: str) -> bool:
    text = head.lstrip(b"\xef\xbb\xbf").lstrip()
    if not text.startswith(b"<"):
        return False
    return f"<{root}".encode() in text[:2048]


def _zip_names(path: Path) -> list[str]:
    """The members of a zip; a damaged one is an error when its name says
    it is a workbook or a zip, else just not recognised here."""
    try:
        with zipfile.ZipFile(path) as z:
            return z.namelist()
    except ZIP_ERRORS as e:
        if path.suffix.lower() in (".xlsx", ".zip"):
            raise format_error(path, None, f"a damaged zip (workbook or zipped export): {e}") \
                from None
        return []


def detect_native(path: str | Path) -> Optional[str]:
    """The instrument format of `path` from its content: "frd", "blr",
    "runfolder", "array", "sensortext"; None for anything else (the text
    readers take over)."""
    # Each reader's test is imported where it is asked: a text file needs
    # neither the folder readers nor the workbook's XML parser.
    from . import sensortext

    p = Path(path)
    try:
        mode = os.stat(p).st_mode
    except (OSError, ValueError):
        return None     # the text reader names why the file cannot be read
    if stat.S_ISDIR(mode):
        from . import runfolder

        try:
            entries = list(p.iterdir())
        except OSError as e:
            raise InputError(f"cannot read the folder: {e.strerror}", file=str(p)) from None
        if any(q.suffix.lower() == ".frd" for q in entries):
            return "frd"
        if runfolder.is_run_folder(p):
            return "runfolder"
        if sensortext.is_sensor_folder(p):
            return "sensortext"
        return None
    if not stat.S_ISREG(mode):
        return None
    try:
        head = _head(p)
    except OSError:
        return None     # the text reader names why the file cannot be read
    if head.startswith(OLE2_MAGIC):
        return "blr"
    if _xml_root_is(head, "ExperimentResults") or _xml_root_is(head, "MethodFileDescription"):
        return "frd"    # a method file alone is refused by the .frd reader, by name
    if head.startswith(b"PK"):
        names = _zip_names(p)
        if any(n.startswith("xl/") for n in names):
            return "array"
        if sensortext.zip_holds_sensor_files(names):
            return "sensortext"
        return None
    if p.suffix.lower() in (".csv", ".txt"):
        from . import array

        if array.is_array_csv(head):
            return "array"
    if sensortext.is_sensor_text(head):
        return "sensortext"
    return None


def read_native(path: str | Path, kind: str, *, mw: Optional[float] = None) -> list[Curve]:
    """All curves of an instrument file or folder of format `kind`."""
    from . import array, blr, frd, runfolder, sensortext

    readers: dict[str, Callable[..., list[Curve]]] = {
        "frd": frd.read_frd, "blr": blr.read_blr, "runfolder": runfolder.read_run_folder,
        "array": array.read_array, "sensortext": sensortext.read_sensor_text,
    }
    curves = readers[kind](path, mw=mw)
    if not curves:
        raise format_error(path, None, "the file holds no curves")
    return curves
