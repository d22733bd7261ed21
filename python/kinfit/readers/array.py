"""The 384-spot array SPR workbook (.xlsx) and its CSV.

Row 1 holds a title; row 2 a label above each X column (ligand spot,
analyte, a dilution label and a running number in brackets); row 3 `X`,
`Y`, `X`, `Y`, …; then the data, each curve on its own time axis, blank
cells where a curve is shorter. The workbook holds no concentrations: they
come from `--conc` (or the run sheet) and are assigned lowest first in the
order of the running numbers.

Workbooks are read with openpyxl; those saved as Strict Open XML (which
openpyxl opens without sheets) are read from the zip's XML directly.
"""

from __future__ import annotations

import csv
import io
import math
import re
import warnings
import zipfile
from pathlib import Path
from posixpath import dirname, join, normpath
from typing import TYPE_CHECKING, Optional

from ..types import Curve
from .native import ZIP_ERRORS, curve, format_error, zip_member

if TYPE_CHECKING:
    import xml.etree.ElementTree as ET

Cell = Optional[object]
_RUNNING = re.compile(r"\[\s*(\d+)\s*\]")


def is_array_csv(head: bytes) -> bool:
    text = head.decode("utf-8-sig", errors="replace")
    lines = text.splitlines()
    if len(lines) < 4:
        return False
    for delimiter in (",", ";", "\t"):
        cells = [c.strip().upper() for c in lines[2].split(delimiter)]
        while cells and cells[-1] == "":
            cells.pop()
        if len(cells) >= 2 and len(cells) % 2 == 0 and all(
                c == ("X" if i % 2 == 0 else "Y") for i, c in enumerate(cells)):
            return True
    return False


def column_letter(index: int) -> str:
    """Spreadsheet column name of 0-based `index` (0 -> A, 26 -> AA)."""
    name = ""
    index += 1
    while index:
        index, rest = divmod(index - 1, 26)
        name = chr(ord("A") + rest) + name
    return name


def _column_index(letters: str) -> int:
    n = 0
    for ch in letters:
        n = n * 26 + ord(ch) - ord("A") + 1
    return n - 1


# --------------------------------------------------------------------------
# the zip's XML (Strict Open XML, or any workbook openpyxl cannot open)


def _local(tag: str) -> str:
    return tag.rpartition("}")[2]


def _children(element: ET.Element, name: str) -> list[ET.Element]:
    return [e for e in element if _local(e.tag) == name]


def _text(element: ET.Element) -> str:
    return "".join(t.text or "" for t in element.iter() if _local(t.tag) == "t")


def read_zip_sheet(path: Path) -> tuple[str, list[list[Cell]]]:
    """(sheet name, rows of cell values) of the first sheet, from the XML of
    the workbook zip; shared and inline strings become str, numbers float."""
    # The XML parser only for these workbooks: the format test of every
    # text file imports this module.
    import xml.etree.ElementTree as ET

    try:
        z = zipfile.ZipFile(path)
    except ZIP_ERRORS as e:
        raise format_error(path, None, f"not a readable workbook: {e}") from None
    with z:
        def xml(name: str) -> ET.Element:
            try:
                return ET.fromstring(zip_member(z, name, path))
            except ET.ParseError as e:
                raise format_error(path, name, f"broken XML: {e}") from None

        workbook = xml("xl/workbook.xml")
        sheets = [s for e in workbook if _local(e.tag) == "sheets" for s in e
                  if _local(s.tag) == "sheet"]
        if not sheets:
            raise format_error(path, "xl/workbook.xml", "the workbook has no sheet")
        first = sheets[0]
        rel_id = next((v for k, v in first.attrib.items() if _local(k) == "id"), None)
        rels = xml("xl/_rels/workbook.xml.rels")
        target = next((r.get("Target") for r in rels if r.get("Id") == rel_id), None)
        if target is None:
            raise format_error(path, "xl/_rels/workbook.xml.rels",
                               f"no target for sheet '{first.get('name')}'")
        sheet_name = target.lstrip("/") if target.startswith("/") else \
            normpath(join(dirname("xl/workbook.xml"), target))
        shared: list[str] = []
        if "xl/sharedStrings.xml" in z.namelist():
            shared = [_text(si) for si in xml("xl/sharedStrings.xml") if _local(si.tag) == "si"]
        rows: dict[int, dict[int, Cell]] = {}
        for row in xml(sheet_name).iter():
            if _local(row.tag) != "row":
                continue
            for c in _children(row, "c"):
                ref = c.get("r", "")
                m = re.fullmatch(r"([A-Z]+)(\d+)", ref)
                if not m:
                    raise format_error(path, f"{sheet_name} cell '{ref}'", "no cell reference")
                col, r = _column_index(m.group(1)), int(m.group(2)) - 1
                kind = c.get("t", "n")
                v = next((e.text for e in c if _local(e.tag) == "v"), None)
                if kind == "s" and v is not None:
                    value: Cell = shared[int(v)]
                elif kind == "inlineStr":
                    value = _text(c)
                elif kind in ("str", "e"):
                    value = v
                elif v is None or v == "":
                    value = None
                else:
                    try:
                        value = float(v)
                    except ValueError:
                        value = v
                rows.setdefault(r, {})[col] = value
    height = max(rows) + 1 if rows else 0
    width = max((max(r) + 1 for r in rows.values() if r), default=0)
    grid = [[rows.get(i, {}).get(j) for j in range(width)] for i in range(height)]
    return str(first.get("name") or "Sheet1"), grid


def _read_xlsx(path: Path) -> tuple[str, list[list[Cell]]]:
    try:
        import openpyxl
    except ImportError:   # the zip's XML holds everything read here
        return read_zip_sheet(path)

    try:
        # A Strict workbook opens without sheets, with a warning for each one
        # openpyxl drops: the zip reader below reads them, so the warning
        # would only be noise on the command line.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            wb = openpyxl.load_workbook(path, read_only=True, data_only=True)
    except Exception:   # openpyxl cannot open it: read the XML itself
        return read_zip_sheet(path)
    try:
        if not wb.worksheets:
            return read_zip_sheet(path)
        ws = wb.worksheets[0]
        return ws.title, [list(r) for r in ws.iter_rows(values_only=True)]
    except Exception:   # a damaged sheet: the zip reader says where
        return read_zip_sheet(path)
    finally:
        wb.close()


def _read_csv(path: Path) -> tuple[str, list[list[Cell]]]:
    text = path.read_bytes().decode("utf-8-sig", errors="replace")
    lines = text[:4096].splitlines()
    axes = lines[2] if len(lines) > 2 else ""
    delimiter = max(("\t", ";", ","), key=axes.count)
    rows = [[c if c.strip() != "" else None for c in row]
            for row in csv.reader(io.StringIO(text), delimiter=delimiter)]
    return "", rows


def _place(sheet: str, row: int, col: int) -> str:
    cell = f"{column_letter(col)}{row + 1}"
    return f"sheet '{sheet}', cell {cell}" if sheet else f"cell {cell} (row {row + 1}, column " \
                                                         f"{col + 1})"


def _number(value: Cell) -> Optional[float]:
    if value is None:
        return None
    if isinstance(value, (int, float)):
        return float(value)
    text = str(value).strip()
    if not text:
        return None
    return float(text.replace(",", ".") if text.count(",") == 1 and "." not in text else text)


def parse_label(label: str) -> dict:
    """The parts of a curve label: the running number in brackets and, when
    the label is split by commas, semicolons or tabs, the ligand spot, the
    analyte and the dilution label."""
    out: dict = {}
    m = list(_RUNNING.finditer(label))
    if m:
        out["running_number"] = int(m[-1].group(1))
    parts = [p.strip() for p in re.split(r"[;,\t]|\s{2,}", _RUNNING.sub("", label)) if p.strip()]
    if len(parts) >= 2:
        out["sensor"] = parts[0]
        out["sample"] = parts[1]
    if len(parts) >= 3:
        out["dilution"] = parts[2]
    return out


def read_array(path: str | Path, *, mw: Optional[float] = None) -> list[Curve]:
    path = Path(path)
    sheet, rows = _read_csv(path) if path.suffix.lower() in (".csv", ".txt") else \
        _read_xlsx(path)
    if len(rows) < 4:
        raise format_error(path, f"sheet '{sheet}'" if sheet else None,
                           "needs a title row, a label row, an X/Y row and data")
    labels, axes = rows[1], rows[2]
    width = max(len(labels), len(axes))
    labels = list(labels) + [None] * (width - len(labels))
    axes = [str(a).strip().upper() if a is not None else "" for a in axes] + \
        [""] * (width - len(axes))
    while width and axes[width - 1] == "" and labels[width - 1] in (None, ""):
        width -= 1
    if width == 0:
        raise format_error(path, _place(sheet, 2, 0), "no X/Y columns in row 3")
    for j in range(width):
        expected = "X" if j % 2 == 0 else "Y"
        if axes[j] != expected:
            raise format_error(path, _place(sheet, 2, j),
                               f"expected '{expected}', found '{axes[j] or 'nothing'}'")
        label = labels[j]
        if expected == "X" and (label is None or str(label).strip() == ""):
            raise format_error(path, _place(sheet, 1, j), "no label above this X column")
        if expected == "Y" and label not in (None, "") and str(label).strip() != "":
            raise format_error(path, _place(sheet, 1, j),
                               f"a label ('{label}') above a Y column: labels and columns "
                               "disagree")
    curves = []
    for j in range(0, width, 2):
        t, y = [], []
        ended = None
        for i in range(3, len(rows)):
            row = rows[i]
            a = row[j] if j < len(row) else None
            b = row[j + 1] if j + 1 < len(row) else None
            try:
                x_value, y_value = _number(a), _number(b)
            except ValueError:
                bad = j if not _is_number(a) else j + 1
                raise format_error(path, _place(sheet, i, bad),
                                   f"'{row[bad]}' is not a number") from None
            if x_value is None and y_value is None:
                ended = ended if ended is not None else i
                continue
            if x_value is None or y_value is None:
                raise format_error(path, _place(sheet, i, j if x_value is None else j + 1),
                                   "an X without its Y (or a Y without its X)")
            if ended is not None:
                raise format_error(path, _place(sheet, i, j), "data after blank cells in "
                                                             "this curve")
            t.append(x_value)
            y.append(y_value)
        label = str(labels[j]).strip()
        if not t:
            raise format_error(path, _place(sheet, 3, j), f"curve '{label}' has no data")
        parts = parse_label(label)
        parts.setdefault("running_number", j // 2 + 1)
        curves.append(curve(t, y, name=label, unit="RU", concentration=math.nan, file=path,
                            cycle=parts["running_number"], order=float(parts["running_number"]),
                            column=column_letter(j), **parts))
    return curves


def _is_number(value: Cell) -> bool:
    try:
        _number(value)
        return True
    except ValueError:
        return False
