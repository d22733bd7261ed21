"""Text tables as instruments and spreadsheets export them: the encoding
(UTF-8 or Windows-1252, with or without a byte-order mark, UTF-16 with one),
the line ends (CRLF, LF, CR), the separator (tab, semicolon, comma or runs
of spaces) and the decimal mark (point, or comma where the separator is not
a comma). Blank and NaN cells are missing values."""

from __future__ import annotations

import codecs
import math
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Optional

import numpy as np

from .errors import InputError

MISSING = {"", "nan", "-nan", "na", "n/a", "null", "none", "-", "--", "#n/a"}


def decode(data: bytes) -> str:
    """Text of a file's bytes: a byte-order mark decides where there is one,
    else UTF-8 if the bytes are valid UTF-8, else Windows-1252."""
    for bom, codec in ((codecs.BOM_UTF8, "utf-8"), (codecs.BOM_UTF16_LE, "utf-16-le"),
                       (codecs.BOM_UTF16_BE, "utf-16-be")):
        if data.startswith(bom):
            return data[len(bom):].decode(codec, errors="replace")
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("cp1252", errors="replace")


@dataclass
class Table:
    """The header cells and the data rows of one file, with the 1-based line
    number of each row for error messages."""

    file: str
    header: list[str]
    header_line: int
    rows: list[tuple[int, list[str]]]
    separator: str
    decimal_comma: bool

    def error(self, message: str, line: Optional[int] = None,
              column: Optional[int] = None) -> InputError:
        return InputError(message, file=self.file, line=line, column=column)

    def number(self, text: str, line: int, column: int) -> float:
        """The cell's value; NaN for a missing value."""
        s = text.strip().strip('"').strip()
        if s.lower() in MISSING:
            return math.nan
        s = s.replace("\u2212", "-")
        if self.decimal_comma:
            s = s.replace(",", ".")
        try:
            return float(s)
        except ValueError:
            raise self.error(f"'{text.strip()}' is not a number", line, column) from None

    def column(self, index: int) -> tuple[np.ndarray, np.ndarray]:
        """Column `index` (0-based) as values and line numbers; cells past a
        row's end are missing."""
        values = np.full(len(self.rows), np.nan)
        lines = np.zeros(len(self.rows), dtype=np.int64)
        for k, (line, cells) in enumerate(self.rows):
            lines[k] = line
            if index < len(cells):
                values[k] = self.number(cells[index], line, index + 1)
        return values, lines


def _split(line: str, separator: str) -> list[str]:
    if separator == " ":
        return line.split()
    cells = line.split(separator)
    if separator == ",":
        # Quoted fields with commas inside are rare in exports; rejoin them.
        merged: list[str] = []
        for cell in cells:
            if merged and merged[-1].count('"') % 2 == 1:
                merged[-1] += "," + cell
            else:
                merged.append(cell)
        cells = merged
    return [c.strip().strip('"') for c in cells]


def _separator(lines: list[str]) -> str:
    sample = lines[:20]
    for sep in ("\t", ";", ","):
        if any(sep in line for line in sample):
            return sep
    return " "


_DECIMAL_COMMA = re.compile(r"^\s*[-+]?\d+,\d+(?:[eE][-+]?\d+)?\s*$")


def read_table(path: str | Path) -> Table:
    """Reads and splits a delimited text file. Lines starting with '#' before
    the header and blank lines are skipped."""
    file = str(path)
    try:
        data = Path(path).read_bytes()
    except OSError as e:
        raise InputError(f"cannot read the file: {e.strerror or e}", file=file) from None
    if b"\x00" in data[:4096] and not data.startswith((codecs.BOM_UTF16_LE, codecs.BOM_UTF16_BE)):
        raise InputError("this is not a text file", file=file)
    text = decode(data)
    numbered = [(i + 1, line) for i, line in enumerate(text.splitlines())]
    content = [(n, line) for n, line in numbered if line.strip()]
    while content and content[0][1].lstrip().startswith("#"):
        content.pop(0)
    if not content:
        raise InputError("the file holds no data", file=file)
    separator = _separator([line for _, line in content])
    header_line, first = content[0]
    header = _split(first, separator)
    rows = [(n, _split(line, separator)) for n, line in content[1:]]
    # A header made only of numbers is the first data row of a file without one.
    if all(_looks_numeric(c) for c in header if c):
        rows.insert(0, (header_line, header))
        header = []
    decimal_comma = separator != "," and any(
        _DECIMAL_COMMA.match(c) for _, cells in rows[:50] for c in cells)
    while header and header[-1] == "":
        header.pop()
    return Table(file, header, header_line, rows, separator, decimal_comma)


def _looks_numeric(cell: str) -> bool:
    s = cell.strip().replace(",", ".").replace("\u2212", "-")
    if s.lower() in MISSING:
        return True
    try:
        float(s)
        return True
    except ValueError:
        return False
