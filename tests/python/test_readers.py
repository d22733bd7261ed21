"""Readers on small fixtures written here: each format, the awkward
encodings and separators, and the errors that name file, line and column."""


import numpy as np
import pytest

from kinfit.readers import InputError, detect_format, read, to_molar
from kinfit.readers.units import find_concentration


def write(tmp_path, name, text, encoding="utf-8", newline="\n"):
    path = tmp_path / name
    path.write_bytes(text.replace("\n", newline).encode(encoding))
    return path


INSTRUMENT = (
    "Cycle: 18  Analyte-A  0 µg_X\tCycle: 18  Analyte-A  0 µg_Y\t"
    "Cycle: 19  Analyte-A  25 µg_X\tCycle: 19  Analyte-A  25 µg_Y\n"
    "0\t0.5\t0\t1.25\n"
    "1.5\t0.25\t1.5\t2.5\n"
    "3\t0.125\t\t\n"
)


@pytest.mark.parametrize("encoding,newline,bom", [
    ("utf-8", "\n", b""),
    ("utf-8", "\r\n", b"\xef\xbb\xbf"),
    ("cp1252", "\r\n", b""),
    ("utf-16-le", "\r\n", b"\xff\xfe"),
])
def test_instrument_export_in_every_encoding(tmp_path, encoding, newline, bom):
    path = tmp_path / "export.txt"
    path.write_bytes(bom + INSTRUMENT.replace("\n", newline).encode(encoding))
    assert detect_format(path) == "instrument"
    curves = read(path, mw=50_000)
    assert [c.name for c in curves] == ["Cycle: 18 Analyte-A 0 µg", "Cycle: 19 Analyte-A 25 µg"]
    # the padded cells of the shorter cycle are dropped, not read as zeros
    np.testing.assert_array_equal(curves[0].time, [0, 1.5, 3])
    np.testing.assert_array_equal(curves[1].time, [0, 1.5])
    np.testing.assert_array_equal(curves[1].response, [1.25, 2.5])
    assert curves[0].concentration == 0.0
    # 25 µg/mL = 0.025 g/L over 50 000 g/mol
    assert curves[1].concentration == pytest.approx(0.025 / 50_000, rel=1e-15)


def test_instrument_mass_concentration_without_mw_names_the_column(tmp_path):
    path = write(tmp_path, "export.txt", INSTRUMENT)
    with pytest.raises(InputError) as e:
        read(path)
    assert (e.value.line, e.value.column) == (1, 1)
    assert "--mw" in str(e.value) and "export.txt" in str(e.value)


def test_instrument_pairs_must_be_complete(tmp_path):
    path = write(tmp_path, "bad.txt", "A 1 nM_X\tA 1 nM_Y\tB 2 nM_X\n0\t1\t0\n")
    with pytest.raises(InputError) as e:
        read(path)
    assert (e.value.line, e.value.column) == (1, 4)


def test_instrument_concentration_from_the_list_when_the_header_has_none(tmp_path):
    path = write(tmp_path, "export.txt", "Cycle 1_X\tCycle 1_Y\tCycle 2_X\tCycle 2_Y\n0\t1\t0\t2\n1\t1\t1\t2\n")
    with pytest.raises(InputError) as e:
        read(path)
    assert "--conc" in str(e.value) and e.value.column == 1
    curves = read(path, conc=[10, 20], unit="nM")
    assert [c.concentration for c in curves] == pytest.approx([10e-9, 20e-9])


def test_long_form_with_decimal_commas_semicolons_and_missing_cells(tmp_path):
    path = write(tmp_path, "long.csv",
                 "curve;time;response;concentration (nM)\n"
                 "a;0;1,5;12,5\n"
                 "a;1;NaN;12,5\n"
                 "a;2;2,5;12,5\n"
                 "b;0;0,25;25\n"
                 "b;1;;25\n"
                 "b;2;0,75;\n", encoding="cp1252", newline="\r\n")
    assert detect_format(path) == "long"
    a, b = read(path)
    np.testing.assert_array_equal(a.time, [0, 2])
    np.testing.assert_array_equal(a.response, [1.5, 2.5])
    np.testing.assert_array_equal(b.time, [0, 2])
    assert (a.concentration, b.concentration) == pytest.approx((12.5e-9, 25e-9))


def test_long_form_needs_a_unit_and_a_steady_concentration(tmp_path):
    path = write(tmp_path, "long.csv", "curve,time,response,conc\na,0,1,5\na,1,2,5\n")
    with pytest.raises(InputError, match="--unit") as e:
        read(path)
    assert e.value.column == 4
    assert read(path, unit="uM")[0].concentration == pytest.approx(5e-6)
    path = write(tmp_path, "long.csv", "curve,time,response,conc\na,0,1,5\na,1,2,6\n")
    with pytest.raises(InputError) as e:
        read(path, unit="nM")
    assert (e.value.line, e.value.column) == (3, 4)


def test_wide_form_with_a_shared_time_column(tmp_path):
    path = write(tmp_path, "wide.tsv", "\ufeffTime (s)\t10 nM\t20 nM\t\n0\t1\t2\t\n1\tnan\t4\t\n")
    assert detect_format(path) == "wide"
    c10, c20 = read(path)
    np.testing.assert_array_equal(c10.time, [0])
    np.testing.assert_array_equal(c20.response, [2, 4])
    assert c20.concentration == pytest.approx(20e-9)


def test_wide_form_with_bare_numbers_as_headers_takes_the_unit_option(tmp_path):
    path = write(tmp_path, "wide.csv", "t;0;12,5\n0;1;2\n")
    with pytest.raises(InputError, match="has no unit: give --unit") as e:
        read(path)
    assert e.value.column == 2
    assert [c.concentration for c in read(path, unit="nM")] == pytest.approx([0, 12.5e-9])


def test_wide_form_with_time_response_pairs(tmp_path):
    path = write(tmp_path, "pairs.csv", "time,100 pM,time,0.2 uM\n0,1,0,3\n1,2,,\n2,3,,\n")
    low, high = read(path)
    np.testing.assert_array_equal(low.time, [0, 1, 2])
    np.testing.assert_array_equal(high.response, [3])
    assert (low.concentration, high.concentration) == pytest.approx((1e-10, 2e-7))


@pytest.mark.parametrize("text,line,column", [
    ("time\tA 1 nM\n0\t1\n1\tabc\n", 3, 2),          # not a number
    ("time\tA 1 nM\n0\t1\n2\t1\n1\t1\n", 4, 1),       # times go back, in the time column
    ("curve,time,response\n,0,1\n", 2, 1),           # no curve name
])
def test_parse_errors_name_line_and_column(tmp_path, text, line, column):
    path = write(tmp_path, "bad.txt", text)
    with pytest.raises(InputError) as e:
        read(path)
    assert (e.value.file, e.value.line, e.value.column) == (str(path), line, column)


def test_files_that_are_not_tables(tmp_path):
    empty = write(tmp_path, "empty.txt", "\n\n")
    binary = tmp_path / "image.png"
    binary.write_bytes(b"\x89PNG\r\n\x1a\n\x00\x00\x00")
    for path in (empty, binary, tmp_path / "missing.txt"):
        with pytest.raises(InputError) as e:
            read(path)
        assert str(path) in str(e.value)


@pytest.mark.parametrize("value,unit,mw,molar", [
    (25, "nM", None, 25e-9), (2, "µM", None, 2e-6), (2, "μM", None, 2e-6), (3, "mM", None, 3e-3),
    (1, "M", None, 1.0), (10, "ug/mL", 10_000, 1e-6), (5, "ng/mL", 1000, 5e-9),
])
def test_unit_conversion(value, unit, mw, molar):
    assert to_molar(value, unit, mw) == pytest.approx(molar, rel=1e-14)


def test_unknown_unit_and_bad_molecular_weight():
    with pytest.raises(InputError, match="unknown concentration unit 'nm/s'"):
        to_molar(1, "nm/s")
    with pytest.raises(InputError, match="molecular weight"):
        to_molar(1, "ug/mL", -3)


@pytest.mark.parametrize("text,found", [
    ("Cycle: 19  Analyte-A  25 µg", (25.0, "µg")),
    ("Cycle: 3 Analyte-B 6,25 nM", (6.25, "nM")),
    ("run 2 1.5e-1 uM", (0.15, "uM")),
    ("Cycle: 19 Analyte-A", None),
])
def test_concentration_in_header_text(text, found):
    assert find_concentration(text) == found


@pytest.mark.parametrize("separator,comma,newline,quote", [
    ("\t", False, "\r\n", ""), (";", True, "\n", '"'), (",", False, "\r", ""),
    (",", False, "\n", '"'), (" ", False, "\n", ""),
])
@pytest.mark.parametrize("block", [1 << 20, 37])
def test_numpy_and_cell_by_cell_parsing_agree_in_every_block(tmp_path, monkeypatch, separator,
                                                           comma, newline, quote, block):
    """The same values, the same missing cells, the same line numbers, whichever
    parser reads a block and wherever the blocks end (37 characters: mid-line,
    mid-line-end, lines longer than a block)."""
    from kinfit.readers import table

    monkeypatch.setattr(table, "BLOCK_CHARS", block)
    rng = np.random.default_rng(3)
    values = rng.normal(0, 1e3, (60, 4)).round(6)
    values[rng.random(values.shape) < 0.1] = np.nan
    values[50:, 2:] = np.nan                                  # a shorter cycle, padded
    lines = ["time" + separator + separator.join(f"c{i} 1 nM" for i in range(3))]
    for k, row in enumerate(values):
        cells = ["" if np.isnan(v) else repr(float(v)) for v in row]
        if comma:
            cells = [c.replace(".", ",") for c in cells]
        if separator == " ":
            cells = [c or "nan" for c in cells]
        lines.append(separator.join(quote + c + quote if c else c for c in cells))
        if k in (10, 11, 40):
            lines.append("")                                  # blank lines between rows
    path = tmp_path / "t.txt"
    path.write_bytes(newline.join(lines).encode() + newline.encode())
    fast, slow = table.read_table(path), table.read_table(path, fast=False)
    for t in (fast, slow):
        np.testing.assert_array_equal(t.values, values)
        assert t.decimal_comma == comma
    np.testing.assert_array_equal(fast.lines, slow.lines)
    assert fast.lines[-1] == len(lines)
    assert fast.lines[12] == 16                               # after two blank lines


@pytest.mark.parametrize("block", [1 << 20, 41])
def test_long_tables_read_the_same_by_either_parser(tmp_path, monkeypatch, block):
    from kinfit.readers import table

    monkeypatch.setattr(table, "BLOCK_CHARS", block)
    rows = ["curve;time;response;concentration (nM)"]
    for k in range(40):
        name = "A.1" if k < 20 else "B, second"
        cells = [name, f"{k % 20},5", "" if k == 7 else f"{k * 1.25:.2f}".replace(".", ","), "12,5"]
        rows.append(";".join(cells))
    path = tmp_path / "long.csv"
    path.write_text("\n".join(rows) + "\n")
    texts = lambda header: [0]  # noqa: E731
    fast, slow = table.read_table(path, texts), table.read_table(path, texts, fast=False)
    np.testing.assert_array_equal(fast.values, slow.values)
    np.testing.assert_array_equal(fast.lines, slow.lines)
    assert fast.text[0].cells() == slow.text[0].cells()
    assert fast.text[0].cells()[19:21] == ["A.1", "B, second"]
    assert np.isnan(fast.values[:, 0]).all() and fast.values[1, 1] == 1.5
    a, b = read(path)
    assert (a.name, len(a), b.name, len(b)) == ("A.1", 19, "B, second", 20)


def test_a_file_whose_later_lines_are_shorter_is_read_whole(tmp_path, monkeypatch):
    """The rows are held in an array sized from the first block's lines per
    byte: lines far shorter further down (a second, coarser cycle) make it
    grow, with every row kept in order."""
    from kinfit.readers import table

    monkeypatch.setattr(table, "BLOCK_CHARS", 4096)
    wide = np.round(np.random.default_rng(5).normal(0, 1e3, (200, 2)), 9)
    short = np.tile([[1.0, 2.0]], (20_000, 1))
    rows = ["time\t1 nM"] + [f"{a!r}\t{b!r}" for a, b in wide] + ["1\t2"] * len(short)
    path = tmp_path / "t.txt"
    path.write_text("\n".join(rows) + "\n")
    fast, slow = table.read_table(path), table.read_table(path, fast=False)
    np.testing.assert_array_equal(fast.values, np.vstack([wide, short]))
    np.testing.assert_array_equal(fast.lines, slow.lines)
    assert fast.lines[-1] == len(rows)


def test_a_windows_1252_byte_after_the_first_block_rereads_the_file(tmp_path, monkeypatch):
    """UTF-8 is a guess until the last byte: a name in Windows-1252 far down
    a long table makes the whole file Windows-1252, not a replacement mark."""
    from kinfit.readers import table

    monkeypatch.setattr(table, "BLOCK_CHARS", 64)
    rows = ["curve;time;response;conc (nM)"] + [f"A;{k};{k};5" for k in range(30)] \
        + [f"café;{k};{k};5" for k in range(3)]
    path = tmp_path / "long.csv"
    path.write_bytes("\r\n".join(rows).encode("cp1252"))
    a, b = read(path)
    assert b.name == "café" and len(a) == 30


def test_line_numbers_hold_wherever_the_blocks_end(tmp_path, monkeypatch):
    """Blank lines at the end of a block and CRLF cut in two: every cut of
    the file gives the error at the same line."""
    from kinfit.readers import table

    path = tmp_path / "t.csv"
    path.write_bytes(b"time;c 1 nM\r\n\r\n\r\n0;1\r\n\r\n1;2\r\n2;x\r\n")
    for block in range(3, 40):
        monkeypatch.setattr(table, "BLOCK_CHARS", block)
        with pytest.raises(InputError) as e:
            read(path)
        assert (e.value.line, e.value.column) == (7, 2), block


@pytest.mark.parametrize("text,separator,decimal_comma", [
    ("time 1nM 2nM\n0 78,428 -67,483\n0,5 62,821 -71,719\n", " ", True),
    ("curve time response conc (nM)\na 0 1,5 5\na 1 2,5 5\n", " ", True),
    ("time,10 nM\n0,5,1,25\n1,5,2,5\n", ",", False),      # named as split decimals
    ("time\t10 nM\n0\t1,5\n", "\t", True),
])
def test_the_separator_is_the_one_that_splits_the_lines_alike(tmp_path, text, separator,
                                                              decimal_comma):
    from kinfit.readers import table

    path = tmp_path / "t.txt"
    path.write_text(text)
    t = table.read_table(path, lambda header: [0] if header[0] == "curve" else [],
                         header_only=separator == ",")
    assert t.separator == separator
    if separator != ",":
        assert t.decimal_comma == decimal_comma
