"""Text tables as instruments and spreadsheets export them: the encoding
(UTF-8 or Windows-1252, with or without a byte-order mark, UTF-16 with one),
the line ends (CRLF, LF, CR), the separator (tab, semicolon, comma or runs
of spaces) and the decimal mark (point, or comma where the separator is not
a comma). Blank and NaN cells are missing values.

The file is read in blocks of lines. Each block of numbers is parsed by
NumPy's text parser (a long table's curve names cut out first); a block it
refuses (a cell that is not a number, a row of another length, a
missing-value word, a blank line between rows) goes through the parser here
cell by cell, which reads what is valid and names the line and column of
what is not. Both give the same values. Only the numbers are held, in one
array sized from the lines per byte of the first block and the file's size
(grown, rarely, where later lines are shorter), so a file takes about its
own size in memory.

A file never mixes two readings of one mark: the first number that shows a
decimal mark settles the file's style, and a number that would read
otherwise, or that could mean two things in that style ('20.034' where
commas are the decimals: twenty thousand and thirty-four, or twenty?), is
refused with its line and column.
"""

from __future__ import annotations

import codecs
import io
import itertools
import math
import os
import re
import stat
from dataclasses import dataclass
from pathlib import Path
from typing import Callable, Iterable, Iterator, Optional

import numpy as np

from .errors import InputError

MISSING = {"", "nan", "-nan", "+nan", "na", "n/a", "null", "none", "-", "--", "#n/a"}

# Longest line read, in characters: far beyond any export's row, short of
# what exhausts memory when a file has no line ends.
LINE_LIMIT = 1_000_000
# Characters decoded and parsed at a time.
BLOCK_CHARS = 1 << 20

_NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?|[-+]?(?:inf|infinity|nan)",
                     re.IGNORECASE)
_GROUPED = re.compile(r"[-+]?\d{1,3}(?:[.,]\d{3})+")


@dataclass
class _Style:
    """The file's decimal mark, once a number has shown it, and where."""

    mark: Optional[str] = None          # "." or ","
    line: int = 0
    column: int = 0
    cell: str = ""

    def settle(self, mark: str, cell: str, line: int, column: int) -> None:
        if self.mark is None:
            self.mark, self.cell, self.line, self.column = mark, cell, line, column


class TextColumn:
    """The cells of a column read as text: a code per row and the distinct
    texts (stripped) in order of appearance, so a name repeated on every row
    of a long table costs a small integer per row."""

    def __init__(self) -> None:
        self.names: list[str] = []
        self._raw: dict[str, int] = {}        # the cell as written -> its code
        self._code: dict[str, int] = {}       # the stripped text -> its code
        self._parts: list[np.ndarray] = []

    def code(self, cell: str) -> int:
        known = self._raw.get(cell)
        if known is None:
            name = cell.strip()
            known = self._code.get(name)
            if known is None:
                known = self._code[name] = len(self.names)
                self.names.append(name)
            self._raw[cell] = known
        return known

    def add(self, codes: list[int]) -> None:
        self._parts.append(np.asarray(codes, dtype=np.int64))

    @property
    def codes(self) -> np.ndarray:
        if len(self._parts) != 1:
            self._parts = [np.concatenate(self._parts) if self._parts
                           else np.zeros(0, dtype=np.int64)]
        return self._parts[0]

    def cells(self) -> list[str]:
        """The text of every row (for tests and small tables)."""
        return [self.names[c] for c in self.codes]


def _mark_name(mark: str) -> str:
    return "decimal commas" if mark == "," else "decimal points"


class Table:
    """The header cells and the numbers of one file (rows × columns, NaN for
    a missing cell), with the 1-based line number of every row for
    messages; `text` holds the cells of the columns read as text (a long
    table's curve names), per row."""

    def __init__(self, file: str, header: list[str], header_line: int, separator: str,
                 values: np.ndarray, lines: np.ndarray, text: dict[int, "TextColumn"],
                 style: Optional[str], notes: list[str]) -> None:
        self.file = file
        self.header = header
        self.header_line = header_line
        self.separator = separator
        self.decimal_comma = style == ","
        self.values = values
        self.lines = lines
        self.text = text
        self.notes = notes

    @property
    def width(self) -> int:
        return int(self.values.shape[1])

    def error(self, message: str, line: Optional[int] = None,
              column: Optional[int] = None) -> InputError:
        return InputError(message, file=self.file, line=line, column=column)

    def column(self, index: int) -> tuple[np.ndarray, np.ndarray]:
        """Column `index` (0-based) as values (a view, not a copy) and line
        numbers; cells past a row's end are missing."""
        if index < self.width:
            return self.values[:, index], self.lines
        return np.full(self.lines.size, np.nan), self.lines

    def column_used(self, index: int) -> bool:
        if index < len(self.header) and self.header[index]:
            return True
        return index < self.width and not np.isnan(self.values[:, index]).all()


# --------------------------------------------------------------------------
# cells


def _split(line: str, separator: str) -> list[str]:
    if separator == " ":
        return line.split()
    cells = line.split(separator)
    if separator == "," and '"' in line:
        # Quoted fields with commas inside are rare in exports; rejoin them.
        merged: list[str] = []
        for cell in cells:
            if merged and merged[-1].count('"') % 2 == 1:
                merged[-1] += "," + cell
            else:
                merged.append(cell)
        cells = merged
    return [c.strip().strip('"') for c in cells]


def parse_number(text: str, style: _Style, line: int, column: int, file: str,
                 separator: str) -> float:
    """The value of one cell; NaN for a missing value. Raises InputError for
    a cell that is no number or whose decimal mark is ambiguous or against
    the file's style."""
    s = text.strip().strip('"').strip()
    if s.lower() in MISSING:
        return math.nan
    s = s.replace("\u2212", "-")
    point, comma = "." in s, "," in s

    def refuse(message: str) -> InputError:
        return InputError(message, file=file, line=line, column=column)

    if point and comma:
        # Both marks: the last is the decimal, the other groups thousands.
        mark = "." if s.rfind(".") > s.rfind(",") else ","
        group = "," if mark == "." else "."
        whole, _, fraction = s.rpartition(mark)
        if not _GROUPED.fullmatch(whole) or group not in whole:
            raise refuse(f"'{text.strip()}' is not a number")
        _against_style(style, mark, text, line, column, file)
        style.settle(mark, text.strip(), line, column)
        s = whole.replace(group, "") + "." + fraction
    elif comma or point:
        mark = "," if comma else "."
        if mark == "," and separator == ",":
            raise refuse(f"'{text.strip()}' has a decimal comma in a comma-separated file")
        if style.mark is not None and style.mark != mark:
            if _GROUPED.fullmatch(s) and s.count(mark) >= 1:
                raise refuse(
                    f"'{text.strip()}' is ambiguous: this file writes "
                    f"{_mark_name(style.mark)} (line {style.line}, column {style.column}: "
                    f"'{style.cell}'), so the '{mark}' could group thousands or be a "
                    f"decimal {'point' if mark == '.' else 'comma'}; write the number "
                    "without it")
            _against_style(style, mark, text, line, column, file)
        if s.count(mark) > 1:
            raise refuse(f"'{text.strip()}' is not a number")
        style.settle(mark, text.strip(), line, column)
        s = s.replace(",", ".")
    if not _NUMBER.fullmatch(s):
        raise refuse(f"'{text.strip()}' is not a number")
    return float(s)


def _against_style(style: _Style, mark: str, text: str, line: int, column: int,
                   file: str) -> None:
    if style.mark is not None and style.mark != mark:
        raise InputError(
            f"'{text.strip()}' has a decimal {'point' if mark == '.' else 'comma'}, but "
            f"this file writes {_mark_name(style.mark)} (line {style.line}, column "
            f"{style.column}: '{style.cell}'): a file must write its numbers one way",
            file=file, line=line, column=column)


# --------------------------------------------------------------------------
# blocks of lines


@dataclass
class _Block:
    text: str               # whole lines joined by "\n", the last without one
    first: int              # line number of the first line
    last: bool = False      # the file's last block
    ends_with_newline: bool = True

    def lines(self) -> list[str]:
        return self.text.split("\n") if self.text else []


def _fast_text(text: str, separator: str, mark: Optional[str]) -> str:
    """The block rewritten for NumPy's parser: empty cells as nan, decimal
    commas as points."""
    if separator != " ":
        s = separator
        double = s + s
        if double in text:
            text = text.replace(double, s + "nan" + s).replace(double, s + "nan" + s)
        text = text.replace("\n" + s, "\nnan" + s).replace(s + "\n", s + "nan\n")
        if text.startswith(s):
            text = "nan" + text
        if text.endswith(s):
            text += "nan"
    if mark == ",":
        text = text.replace(",", ".")
    return text


def _loadtxt(text: str, separator: str) -> Optional[np.ndarray]:
    """The rows of `text` by NumPy's parser; None where it refuses them."""
    try:
        return np.loadtxt(text.split("\n"), delimiter=None if separator == " " else separator,
                          comments=None, dtype=np.float64, ndmin=2,
                          quotechar='"' if '"' in text else None)
    except ValueError:
        return None


def _parse_fast(block: _Block, separator: str, style: _Style
                ) -> Optional[tuple[np.ndarray, int]]:
    """The block's numbers by NumPy's parser and the line of its first row,
    or None where the block needs the parser here: a blank line between
    rows, a cell NumPy does not take, a row of another length, a decimal
    mark against the file's style."""
    text = block.text.rstrip("\n")
    first = block.first
    if text.startswith("\n"):
        stripped = text.lstrip("\n")
        first += len(text) - len(stripped)
        text = stripped
    if not text or "\n\n" in text:
        return None
    point = "." in text
    comma = separator != "," and "," in text
    if point and comma:
        return None
    mark = "," if comma else ("." if point else None)
    if mark is not None and style.mark not in (None, mark):
        return None
    # Most blocks have no empty cell: they are parsed as they stand, and
    # only a block NumPy refuses is searched for empty cells (written as
    # nan) and parsed again.
    values = _loadtxt(text.replace(",", ".") if mark == "," else text, separator)
    if values is None and separator != " ":
        values = _loadtxt(_fast_text(text, separator, mark), separator)
    if values is None:
        return None
    if mark is not None and style.mark is None:
        style.mark = mark
        _locate_style(style, block, separator)
    return values, first


def _parse_fast_text_columns(block: _Block, separator: str, style: _Style,
                             text: dict[int, TextColumn]
                             ) -> Optional[tuple[np.ndarray, int, list[int]]]:
    """`_parse_fast` for a table with one text column (a long table's curve
    names): the text cells are cut out of the block by one regular
    expression, the numbers go through NumPy's parser; returns the values,
    the line of the first row and the text cells' codes. None where the
    block needs the parser here."""
    if len(text) != 1:
        return None
    ((index, column),) = text.items()
    text = block.text.rstrip("\n")
    if not text or text.startswith("\n") or "\n\n" in text or '"' in text \
            or separator == " ":
        return None
    sep = re.escape(separator)
    cell = f"[^{sep}\\n]*"
    pattern = re.compile(f"^((?:{cell}{sep}){{{index}}})({cell})(?:{sep}|$)", re.MULTILINE)
    found = pattern.findall(text)
    count = text.count("\n") + 1
    if len(found) != count:
        return None
    numeric = pattern.sub(lambda m: m.group(1), text) if index else pattern.sub("", text)
    settled = style.mark is not None
    got = _parse_fast(_Block(numeric, block.first), separator, style)
    if got is None:
        return None
    values, first = got
    if values.shape[0] != count:
        return None
    if not settled and style.mark is not None and style.column - 1 >= index:
        style.column += 1           # the cell's column in the file
    values = np.insert(values, index, np.nan, axis=1)
    code = column.code
    return values, first, [code(n) for _, n in found]


def _locate_style(style: _Style, block: _Block, separator: str) -> None:
    """The cell that settled the style, for messages."""
    at = block.text.find(style.mark or "")
    start = block.text.rfind("\n", 0, at) + 1
    end = block.text.find("\n", at)
    line = block.text[start:end if end >= 0 else None]
    for c, cell in enumerate(_split(line, separator)):
        if style.mark in cell:
            style.line = block.first + block.text.count("\n", 0, start)
            style.column, style.cell = c + 1, cell.strip()
            return


def _parse_slow(block: _Block, separator: str, style: _Style, file: str,
                text: dict[int, TextColumn]) -> tuple[np.ndarray, np.ndarray, dict[int, list[int]]]:
    rows: list[list[float]] = []
    numbers: list[int] = []
    text_columns = set(text)
    codes: dict[int, list[int]] = {i: [] for i in text_columns}
    for k, line in enumerate(block.lines()):
        if not line.strip():
            continue
        n = block.first + k
        cells = _split(line, separator)
        row = []
        for c, cell in enumerate(cells):
            if c in text_columns:
                row.append(math.nan)
                codes[c].append(text[c].code(cell))
            else:
                row.append(parse_number(cell, style, n, c + 1, file, separator))
        for c in text_columns:
            if c >= len(cells):
                codes[c].append(text[c].code(""))
        rows.append(row)
        numbers.append(n)
    width = max([len(r) for r in rows] + [0])
    values = np.full((len(rows), width), np.nan)
    for i, r in enumerate(rows):
        values[i, :len(r)] = r
    return values, np.asarray(numbers, dtype=np.int64), codes


# --------------------------------------------------------------------------
# the file


def _open(path: str | Path) -> io.BufferedReader:
    file = str(path)
    try:
        mode = os.stat(path).st_mode
    except OSError as e:
        raise InputError(f"cannot read the file: {e.strerror or e}", file=file) from None
    if stat.S_ISDIR(mode):
        raise InputError("this is a folder, not a file", file=file)
    if not stat.S_ISREG(mode):
        raise InputError("not a regular file (a device, a pipe or a socket): "
                         "give a file saved on disk", file=file)
    try:
        return open(path, "rb")
    except OSError as e:
        raise InputError(f"cannot read the file: {e.strerror or e}", file=file) from None


def _codec(start: bytes, file: str) -> tuple[str, int]:
    """The codec of a file from its first bytes and the length of its
    byte-order mark."""
    for bom, codec in ((codecs.BOM_UTF8, "utf-8"), (codecs.BOM_UTF16_LE, "utf-16-le"),
                       (codecs.BOM_UTF16_BE, "utf-16-be")):
        if start.startswith(bom):
            return codec, len(bom)
    if b"\x00" in start:
        even, odd = start[0::2], start[1::2]
        zeros = sorted((odd.count(0) / max(1, len(odd)), even.count(0) / max(1, len(even))))
        if len(start) >= 4 and zeros[1] > 0.7 and zeros[0] < 0.1:
            raise InputError("UTF-16 without a byte-order mark: save the file as UTF-8, or "
                             "as UTF-16 with a byte-order mark", file=file)
        raise InputError("binary file: not a text table", file=file)
    if len(start.translate(None, _CONTROL)) != len(start):
        raise InputError("binary file: not a text table", file=file)
    return "utf-8", 0


# Bytes no text export holds (tab, line ends and form feed aside).
_CONTROL = bytes([*range(0x00, 0x09), 0x0b, *range(0x0e, 0x20), 0x7f])


def _text_blocks(raw: io.BufferedReader, codec: str, skip: int, file: str,
                 size: Optional[int] = None) -> Iterator[_Block]:
    """The file's text in blocks of whole lines; line ends are CRLF, LF or
    CR. Raises InputError for a line longer than LINE_LIMIT. `size` (the
    bytes after `skip`, where known) sizes the reads of a small file."""
    raw.seek(skip)
    left = size
    # UTF-8 without a byte-order mark is a guess that a stray byte undoes
    # (then the file is read again as Windows-1252).
    decoder = codecs.getincrementaldecoder(codec)(
        errors="strict" if codec == "utf-8" and not skip else "replace")
    carry = ""
    line_number = 1
    while True:
        # A byte more than the file holds: a short read is its end, and the
        # rest comes as the last block at once (a small file is one block).
        want = BLOCK_CHARS if left is None else min(BLOCK_CHARS, left + 1)
        data = raw.read(want)
        final = len(data) < want
        if left is not None:
            left -= len(data)
            if left < 0:
                left = None     # the file grew while it was read: whole blocks again
        text = carry + decoder.decode(data, final=final)
        carry = ""
        if not final and text.endswith("\r"):
            carry, text = "\r", text[:-1]      # its "\n" may start the next read
        if "\r" in text:
            text = text.replace("\r\n", "\n").replace("\r", "\n")
        if final:
            ends = text.endswith("\n")
            yield _Block(text[:-1] if ends else text, line_number, last=True,
                         ends_with_newline=ends)
            return
        cut = text.rfind("\n")
        body, rest = ("", text) if cut < 0 else (text[:cut], text[cut + 1:])
        if len(rest) > LINE_LIMIT:
            lines_before = body.count("\n") + 1 if cut >= 0 else 0
            raise InputError(f"line {line_number + lines_before} is longer than "
                             f"{LINE_LIMIT:,} characters: not a table", file=file)
        if body:
            yield _Block(body, line_number)
        if cut >= 0:
            line_number += body.count("\n") + 1
        carry = rest + carry


# Lines looked at to settle the separator: the header and this many rows.
SAMPLE_ROWS = 40


def _cell_count(line: str, separator: str) -> int:
    """len(_split(line, separator)), without making the cells."""
    if separator == " ":
        return len(line.split())
    if separator == "," and '"' in line:
        return len(_split(line, separator))
    return line.count(separator) + 1


def _separator(lines: list[str]) -> str:
    """The separator of a header and the rows after it: the first of tab,
    semicolon, comma and spaces that splits the header and nearly every
    row into the same number of cells; else spaces where the rows split
    alike and the header into more (names with spaces, "conc (nM)"); else
    the first of tab, semicolon and comma found at all (a comma-separated
    file whose decimal commas split its rows is named as such later)."""
    header, rows = lines[0], lines[1:]
    joined = "\n".join(lines)
    present = [sep for sep in ("\t", ";", ",") if sep in joined]

    def split_alike(sep: str) -> tuple[int, int, bool]:
        if sep == " " or (sep == "," and '"' in joined):
            counts = [_cell_count(line, sep) for line in rows]
        else:
            counts = [line.count(sep) + 1 for line in rows]
        mode = max(set(counts), key=counts.count) if counts else 0
        alike = bool(counts) and mode > 1 and counts.count(mode) >= 0.9 * len(counts)
        return _cell_count(header, sep), mode, alike

    for sep in present + [" "]:
        cells, mode, alike = split_alike(sep)
        if alike and cells == mode:
            return sep
    cells, mode, alike = split_alike(" ")
    if alike and cells > mode:
        return " "
    return present[0] if present else " "


def _looks_numeric(cell: str) -> bool:
    s = cell.strip().replace(",", ".").replace("\u2212", "-")
    if s.lower() in MISSING:
        return True
    return bool(_NUMBER.fullmatch(s))


def _cut_last_line(block: _Block, before: str, separator: str, notes: list[str]) -> None:
    """A last line without a line end that has fewer cells than the line
    before it (`before` where the block holds no other) was cut off in the
    middle (a transfer that stopped, a disk that filled): it is left out,
    and said so."""
    if not block.last or block.ends_with_newline:
        return
    lines = block.lines()
    filled = [i for i in range(len(lines) - 1, max(-1, len(lines) - 50), -1)
              if lines[i].strip()][:2]
    if not filled or (len(filled) < 2 and not before.strip()):
        return
    last = lines[filled[0]]
    if len(filled) == 2:
        before = lines[filled[1]]
    have, want = len(_split(last, separator)), len(_split(before, separator))
    if have < want:
        notes.append(f"line {block.first + filled[0]}, the last line, has {have} of {want} "
                     "cells and no line end: it looks cut off and is left out")
        lines[filled[0]] = ""
        block.text = "\n".join(lines)


def read_table(path: str | Path, text_columns: Optional[Callable[[list[str]], Iterable[int]]]
               = None, *, fast: bool = True, header_only: bool = False) -> Table:
    """Reads and splits a delimited text file. Lines starting with '#' before
    the header and blank lines are skipped. `text_columns(header)` names the
    columns (0-based) kept as text rather than numbers. `fast=False` parses
    every cell here (the results are the same; for tests); `header_only`
    stops after the header (the table then holds no rows)."""
    file = str(path)
    with _open(path) as raw:
        start = raw.read(4096)
        codec, skip = _codec(start, file)
        try:
            return _read(raw, codec, skip, file, text_columns, fast, header_only)
        except UnicodeDecodeError:
            # Not UTF-8 after all: an 8-bit export.
            return _read(raw, "cp1252", 0, file, text_columns, fast, header_only)


def _head_lines(text: str) -> list[str]:
    """The first lines of `text`, enough for the header and the rows that
    settle the separator; the last item is the rest of the text."""
    return text.split("\n", 2 * SAMPLE_ROWS + 64)


def _header_index(lines: list[str]) -> int:
    """The index of the first line that is neither blank nor a comment."""
    k = 0
    while k < len(lines) and (not lines[k].strip() or lines[k].lstrip().startswith("#")):
        k += 1
    return k


def _expected_rows(lines: int, read: int, size: int) -> int:
    """The lines of a file of `size` bytes whose first `read` bytes held
    `lines` lines, with a little to spare: the rows one array is sized for."""
    if read >= size or read <= 0:
        return lines
    return int(lines * (size / read) * 1.02) + 64


class _Rows:
    """The numbers of the rows as they are parsed, in one array that grows
    only where a count was short or a row wider than those before."""

    def __init__(self, capacity: int) -> None:
        self.values = np.empty((capacity, 0))
        self.lines = np.empty(capacity, dtype=np.int64)
        self.count = 0

    @property
    def capacity(self) -> int:
        return self.values.shape[0]

    def reserve(self, rows: int) -> None:
        """Room for at least `rows` rows in all."""
        if rows > self.capacity:
            self._grow(rows, self.values.shape[1])

    def _grow(self, rows: int, width: int) -> None:
        if not self.values.shape[1]:
            grown = np.full((rows, width), np.nan) if width else np.empty((rows, 0))
        else:
            grown = np.full((rows, width), np.nan)
            grown[:self.count, :self.values.shape[1]] = self.values[:self.count]
        self.values = grown
        lines_grown = np.empty(rows, dtype=np.int64)
        lines_grown[:self.count] = self.lines[:self.count]
        self.lines = lines_grown

    def adopt(self, values: np.ndarray, lines: np.ndarray) -> None:
        """The rows of the whole file, parsed at once: kept, not copied."""
        self.values, self.lines, self.count = values, lines, values.shape[0]

    def add(self, values: np.ndarray, lines: np.ndarray) -> None:
        n, w = values.shape
        need = self.count + n
        if need > self.capacity or w > self.values.shape[1]:
            rows = self.capacity
            if need > rows:
                rows = max(need, 2 * rows)
            self._grow(rows, max(w, self.values.shape[1]))
        target = self.values[self.count:need]
        target[:, :w] = values
        if w < target.shape[1]:
            target[:, w:] = np.nan
        self.lines[self.count:need] = lines
        self.count = need

    def finish(self) -> tuple[np.ndarray, np.ndarray]:
        """The values and line numbers of the rows added, the room to spare
        given back (in place: the arrays are shortened, not copied)."""
        if self.count < self.capacity:
            self.values.resize((self.count, self.values.shape[1]), refcheck=False)
            self.lines.resize(self.count, refcheck=False)
        return self.values, self.lines


def _read(raw, codec: str, skip: int, file: str, text_columns, fast: bool,
          header_only: bool) -> Table:
    size = os.fstat(raw.fileno()).st_size - skip
    blocks = _text_blocks(raw, codec, skip, file, size)
    first = next(blocks)
    # The separator is settled on the same lines however the file is cut
    # into blocks.
    while not first.last and first.text.count("\n") < 2 * SAMPLE_ROWS + 50:
        more = next(blocks)
        # Blank lines between the blocks are kept, so line numbers hold.
        gap = more.first - (first.first + first.text.count("\n"))
        first = _Block(first.text + "\n" * gap + more.text, first.first, more.last,
                       more.ends_with_newline)
    lines = _head_lines(first.text)
    k = _header_index(lines)
    if k + 2 * SAMPLE_ROWS >= len(lines) - 1 and "\n" in lines[-1]:
        lines = first.lines()       # many lines before the header
        k = _header_index(lines)
    if k == len(lines):
        for more in blocks:       # a file of comments and blank lines only
            if more.text.strip():
                raise InputError("the header is not near the start of the file", file=file)
        raise InputError("the file holds no data", file=file)
    separator = _separator(list(itertools.islice(
        (line for line in lines[k:k + 2 * SAMPLE_ROWS] if line.strip()), SAMPLE_ROWS + 1)))
    header_line = first.first + k
    header = _split(lines[k], separator)
    if all(_looks_numeric(c) for c in header if c):
        # A header made only of numbers is the first data row of a file without one.
        body = _Block("\n".join(lines[k:]), header_line, first.last, first.ends_with_newline)
        header = []
    else:
        body = _Block("\n".join(lines[k + 1:]), header_line + 1, first.last,
                      first.ends_with_newline)
    del lines
    while header and header[-1] == "":
        header.pop()
    if header_only:
        return Table(file, header, header_line, separator, np.zeros((0, 0)),
                     np.zeros(0, dtype=np.int64), {}, None, [])
    texts = set(text_columns(header)) if text_columns else set()
    style = _Style()
    notes: list[str] = []
    # The lines and bytes of the first block stand for the whole file's.
    rows = _Rows(_expected_rows(first.text.count("\n") + 1, raw.tell() - skip, size)
                 if not first.last else 0)

    def add(values: np.ndarray, lines: np.ndarray) -> None:
        if not rows.count and block.last:
            rows.adopt(values, lines)       # the whole file in one block
            return
        if rows.count + values.shape[0] > rows.capacity:
            # Later lines shorter than the first block's: room for the rest
            # of the file at the rate of the lines read so far.
            rows.reserve(_expected_rows(rows.count + values.shape[0], raw.tell() - skip, size))
        rows.add(values, lines)

    text = {i: TextColumn() for i in texts}
    tail = ""      # the last line of the block before, for a last block of one line
    for block in _chain(body, blocks):
        _cut_last_line(block, tail, separator, notes)
        tail = block.text[block.text.rfind("\n") + 1:]
        if not block.text.strip():
            continue
        if fast and not texts:
            got = _parse_fast(block, separator, style)
            if got is not None:
                values, start = got
                add(values, np.arange(start, start + values.shape[0]))
                continue
        elif fast:
            long = _parse_fast_text_columns(block, separator, style, text)
            if long is not None:
                values, start, found = long
                text[next(iter(texts))].add(found)
                add(values, np.arange(start, start + values.shape[0]))
                continue
        values, numbers, found_codes = _parse_slow(block, separator, style, file, text)
        for i in texts:
            text[i].add(found_codes[i])
        if values.shape[0]:
            add(values, numbers)
    values, lines_of = rows.finish()
    # Curves are views of these where no point is missing: read-only, so an
    # edit of one curve in place cannot change another that shares its times.
    values.flags.writeable = False
    lines_of.flags.writeable = False
    table = Table(file, header, header_line, separator, values, lines_of, text, style.mark,
                  notes)
    _check_split_decimals(table)
    _check_finite(table)
    return table


def _check_finite(table: Table) -> None:
    """An infinite number (`inf`, or `1e999`) is no measurement: named where
    it stands. One pass over the whole table, which is contiguous."""
    if not table.values.size:
        return
    bad = np.isinf(table.values)
    if bad.any():
        row, column = (int(i[0]) for i in np.nonzero(bad))
        raise table.error("an infinite number is no measurement", int(table.lines[row]),
                          column + 1)


def _chain(first: _Block, rest: Iterator[_Block]) -> Iterator[_Block]:
    yield first
    yield from rest


def _check_split_decimals(table: Table) -> None:
    """In a comma-separated file, decimal commas cut every number in two:
    the rows then hold more cells than the header names."""
    if table.separator != "," or not table.header or table.width <= len(table.header):
        return
    extra = ~np.isnan(table.values[:, len(table.header):]).all(axis=1)
    wide = np.nonzero(extra)[0]
    if not wide.size:
        return
    if 2 * wide.size < len(extra):
        # A few rows too wide are rows with a cell too many, not decimal
        # commas: those split nearly every row.
        raise table.error(f"this row has more cells than the header's {len(table.header)}",
                          int(table.lines[wide[0]]))
    raise table.error(f"this row has more cells than the header's {len(table.header)}: "
                      "the decimal commas split the cells of this comma-separated file "
                      "(save it with semicolons or tabs between the cells)",
                      int(table.lines[wide[0]]))
