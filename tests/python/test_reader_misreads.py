"""Files that were once read wrongly without a word, and the files a reader
must refuse at once: each now gives the right curves, a warning, or one
line naming the place and the cause."""

import os
import warnings

import numpy as np
import pytest

from kinfit.readers import InputError, InputWarning, read, read_file
from kinfit.readers.table import read_table


def write(tmp_path, text, name="data.txt", encoding="utf-8"):
    path = tmp_path / name
    path.write_bytes(text.encode(encoding))
    return path


def refused(path, **kwargs):
    with pytest.raises(InputError) as e:
        read(path, **kwargs)
    return e.value


def test_a_header_with_two_concentrations_is_refused_unless_conc_gives_them(tmp_path):
    path = write(tmp_path, "time\tblank 0 nM\t25 nM in 150 mM NaCl\n0\t0\t1\n1\t0\t2\n")
    e = refused(path)
    assert (e.line, e.column) == (1, 3)
    assert "'25 nM in 150 mM NaCl'" in e.message and "25 nM, 150 mM" in e.message
    blank, sample = read(path, conc=[0, 25], unit="nM")
    assert sample.concentration == pytest.approx(25e-9)
    # the same in an instrument export's cycle header
    path = write(tmp_path, "Cycle 3  25 nM in 150 mM NaCl_X\tCycle 3  25 nM in 150 mM NaCl_Y\n"
                           "0\t1\n1\t2\n")
    assert "more than one concentration" in refused(path).message


@pytest.mark.parametrize("header,named", [
    ("time\t10 nK\t20 nK", "'nK' is not a concentration unit"),
    ("time\tCycle 3 Analyte-A\tCycle 4 Analyte-A", "the file holds none"),
])
def test_a_header_without_a_known_concentration_says_what_it_holds(tmp_path, header, named):
    e = refused(write(tmp_path, header + "\n0\t1\t2\n1\t1\t2\n"))
    assert (e.line, e.column) == (1, 2) and named in e.message and "give --conc" in e.message


@pytest.mark.parametrize("header,molar", [
    # a power of ten written out: its exponent was once read as the number
    ("2.5x10^-8 M", 2.5e-8), ("1 × 10-9 M", 1e-9), ("2.5*10^-8 M", 2.5e-8), ("25x10^3 pM", 2.5e-8),
    ("Analyte-25 nM", 2.5e-8), ("Fc2-1 25 nM", 2.5e-8), ("1e-8M", 1e-8),
    ("10^-8 M", None),  # no number before the power: no concentration, never 8 M or -8 M
])
def test_a_header_concentration_is_the_whole_number_before_its_unit(tmp_path, header, molar):
    path = write(tmp_path, f"time\t{header}\n0\t1\n1\t2\n")
    if molar is None:
        assert "no concentration" in refused(path).message
    else:
        assert read(path)[0].concentration == pytest.approx(molar, rel=1e-12)


@pytest.mark.parametrize("header,column,words", [
    # the _Y beside the _X is another cycle's: never paired by place
    ("A 10 nM_X\tA 10nM_Y\tB 20 nM_X\tB 20 nM_Y", 2, ("'A 10 nM_X'", "'A 10nM_Y'")),
    ("A 10 nM_X\tA 10 nM_Y\tB 20 nM_X\tC 20 nM_Y", 4, ("'B 20 nM_X'", "'C 20 nM_Y'")),
])
def test_instrument_columns_pair_by_name_only(tmp_path, header, column, words):
    path = write(tmp_path, header + "\n0\t1\t0\t2\n1\t1\t1\t2\n")
    e = refused(path)
    assert (e.line, e.column) == (1, column) and all(w in e.message for w in words)


def test_instrument_pairs_in_another_order_are_matched_by_name(tmp_path):
    path = write(tmp_path, "A 10 nM_X\tB 20 nM_X\tB 20 nM_Y\tA 10 nM_Y\n0\t5\t2\t1\n1\t6\t4\t3\n")
    a, b = read(path)
    assert (a.name, b.name) == ("A 10 nM", "B 20 nM")
    np.testing.assert_array_equal(a.response, [1, 3])
    np.testing.assert_array_equal(b.time, [5, 6])
    np.testing.assert_array_equal(b.response, [2, 4])


@pytest.mark.parametrize("body,line,column,words", [
    # decimal commas settle the style: a point can only be a thousands mark or a mistake
    ("0,5;1,25\n1;20.034\n", 3, 2, ("'20.034' is ambiguous", "line 2, column 1: '0,5'")),
    ("0,5;1,25\n1;2.5\n", 3, 2, ("'2.5' has a decimal point", "decimal commas")),
    # and the other way round
    ("0.5;1.25\n1;2,5\n", 3, 2, ("'2,5' has a decimal comma", "decimal points")),
    ("0.5;1.25\n1;20,034\n", 3, 2, ("'20,034' is ambiguous",)),
])
def test_a_number_read_two_ways_is_refused_where_it_stands(tmp_path, body, line, column, words):
    path = write(tmp_path, "time;A 1 nM\n" + body)
    for fast in (True, False):
        with pytest.raises(InputError) as e:
            read_table(path, fast=fast)
        assert (e.value.line, e.value.column) == (line, column)
        assert all(w in e.value.message for w in words), e.value.message


def test_grouped_thousands_with_the_other_mark_as_decimal_are_certain(tmp_path):
    path = write(tmp_path, "time;A 1 nM\n0,5;1.234,5\n1;20.034,25\n")
    (c,) = read(path)
    np.testing.assert_array_equal(c.response, [1234.5, 20034.25])


def test_a_wide_table_without_its_time_column_is_not_read_as_times(tmp_path):
    e = refused(write(tmp_path, "25 nM\t50 nM\n0.1\t0.2\n0.3\t0.4\n"))
    assert (e.line, e.column) == (1, 1) and "'25 nM' names a concentration" in e.message


def test_decimal_commas_in_a_comma_separated_file_are_named(tmp_path):
    path = write(tmp_path, "time,10 nM\n0,5,1,25\n1,5,2,5\n")
    e = refused(path)
    assert e.line == 2 and "decimal commas split the cells" in e.message
    # One row with a cell too many in a file of decimal points is just that.
    path = write(tmp_path, "time,10 nM\n0,1.5\n1,2.5\n2,3.5,7\n3,4.5\n")
    e = refused(path)
    assert e.line == 4 and "more cells than the header's 2" in e.message
    assert "decimal commas" not in e.message


def test_a_last_line_cut_off_is_left_out_with_a_warning(tmp_path):
    path = write(tmp_path, "time\t10 nM\t20 nM\n0\t1\t2\n1\t3\t4\n2\t5")
    with pytest.warns(InputWarning, match="line 4, the last line, has 2 of 3 cells"):
        a, b = read(path)
    np.testing.assert_array_equal(a.time, [0, 1])
    # a last line that is whole but lacks its line end is kept without a word
    path = write(tmp_path, "time\t10 nM\n0\t1\n1\t3")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        (c,) = read(path)
    np.testing.assert_array_equal(c.time, [0, 1])


@pytest.mark.parametrize("header,option,factor,source", [
    ("Time (min)", None, 60.0, "header 'Time (min)'"),
    ("t [ms]", None, 1e-3, "header 't [ms]'"),
    ("time_h", None, 3600.0, "header 'time_h'"),
    ("Time", None, 1.0, "default"),
    ("Time", "min", 60.0, "--time-unit"),
    ("Time (s)", "ms", 1e-3, "--time-unit, over the header 'Time (s)'"),  # the option wins
    ("Time (ms)", "ms", 1e-3, "--time-unit"),
])
def test_times_come_in_seconds_from_the_unit_the_file_states(tmp_path, header, option,
                                                            factor, source):
    path = write(tmp_path, f"{header}\t10 nM\n0\t1\n1.5\t2\n")
    got = read_file(path, time_unit=option)
    np.testing.assert_array_equal(got.curves[0].time, np.array([0, 1.5]) * factor)
    assert got.time.source == source


def test_an_unknown_time_unit_is_named(tmp_path):
    e = refused(write(tmp_path, "Time (fortnights)\t10 nM\n0\t1\n"))
    assert "unknown time unit 'fortnights'" in e.message and e.column == 1


def test_conc_takes_over_the_file_concentrations_and_their_units(tmp_path):
    path = write(tmp_path, "Cycle 1  0 µg_X\tCycle 1  0 µg_Y\tCycle 2  25 µg_X\tCycle 2  25 µg_Y\n"
                           "0\t1\t0\t2\n1\t1\t1\t2\n")
    assert "--mw" in refused(path).message
    curves = read(path, conc=[0, 2e-8], unit="M")
    assert [c.concentration for c in curves] == [0, 2e-8]


@pytest.mark.parametrize("data,words", [
    ("time\t10 nM\n0\t1\n".encode("utf-16-le"), "UTF-16 without a byte-order mark"),
    (b"PK\x03\x04\x14\x00\x06\x00" + bytes(range(256)) * 4, "binary file"),
    (b"\x89PNG\r\n\x1a\n" + bytes(200), "binary file"),
    (b"curve,time,response,conc (nmol/L)\na,0,1,5\n",
     "unknown concentration unit 'nmol/L' (known: M, mM"),
    (b"time\t10 nM\n" + b"1" * 1_100_000 + b"\n", "line 2 is longer than 1,000,000 characters"),
])
def test_the_real_cause_is_named(tmp_path, data, words):
    path = tmp_path / "data.txt"
    path.write_bytes(data)
    e = refused(path)
    assert words in str(e) and str(path) in str(e)
    assert "\ufffd" not in str(e) and "\x00" not in str(e)


@pytest.mark.parametrize("make", [
    lambda d: (os.mkfifo(d / "pipe"), d / "pipe")[1],
    lambda d: "/dev/zero",
    lambda d: d,
])
def test_devices_pipes_and_folders_are_refused_at_once(tmp_path, make):
    e = refused(make(tmp_path))
    assert "not a regular file" in e.message or "folder" in e.message


def test_positions_are_the_file_own_lines(tmp_path):
    path = write(tmp_path, "# exported by hand\n\n# second comment\ntime\t10 nM\n0\t1\n\n\n1\tx\n",
                 encoding="utf-8")
    e = refused(path)
    assert (e.line, e.column) == (8, 2)
