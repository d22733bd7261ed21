"""Readers of the second BLI family's run folder, the 384-spot array workbook
(transitional and Strict Open XML, and its CSV) and the per-sensor text
export (folder or zip), on small files written here."""

import csv
import warnings
import zipfile

import numpy as np
import pytest

from instrument_files import one_site
from kinfit.readers import InputError, detect_format, read
from kinfit.readers.array import read_array, read_zip_sheet

# --------------------------------------------------------------------------
# the second BLI family's run folder


def write_run_folder(folder, concs=(50e-9, 100e-9, 0.0), dt=0.2):
    """One assay: baseline 0-20 s, association 20-80 s, dissociation 80-140 s,
    plate column 2 (0-based 1) for the analyte, one channel per row."""
    folder.mkdir(exist_ok=True)
    wells = []
    for channel, conc in enumerate(concs, start=1):
        number = 1 * 8 + channel     # column index 1, down the columns
        if channel == 2:   # given as a mass concentration with the MW in kDa
            wells.append(f"Well{number}=Sample,{conc * 150000 * 1e3:g},150,,,mAb")
        else:
            kind = "Buffer" if conc == 0 else "Sample"
            wells.append(f"Well{number}={kind},,,{conc * 1e9:g},,mAb")
    (folder / "Setting.ini").write_text(
        "[BasicInformation]\nFrequency=5\n[SampleKinetics]\n" + "\n".join(wells)
        + "\nMassConcUnit=ug/ml\nMolarConcUnit=nM\n", encoding="utf-8")
    (folder / "ExperimentStep.ini").write_text(
        "[Experiment1]\nStep1=0,0,20,0\nStep2=1,20,80,2\nStep3=0,80,140,3\n", encoding="utf-8")
    t = np.round(np.arange(dt, 140 + dt / 2, dt), 6)
    for channel, conc in enumerate(concs, start=1):
        y = 0.1 + 5.0 * one_site(t - 20, conc, td=60.0) + 0.01 * (t > 20)
        rows = ["Time,Value,Extra"] + [f"{v:.6f},{s:.6f},0" for v, s in zip(y, t)]
        (folder / f"Assay_1_Channel{channel}.csv").write_text("\n".join(rows) + "\n")
    return folder


def test_run_folder_reads_wells_steps_and_channels(tmp_path):
    folder = write_run_folder(tmp_path / "run")
    assert detect_format(folder) == "runfolder"
    curves = read(folder, all_curves=True)
    assert [c.info["sensor"] for c in curves] == ["Channel1", "Channel2", "Channel3"]
    assert [c.info["well"] for c in curves] == ["A2", "B2", "C2"]
    assert [c.concentration for c in curves] == pytest.approx([50e-9, 100e-9, 0.0])
    assert curves[2].info["role"] == "blank"
    first = curves[0]
    assert first.marks == (20.0, 80.0)
    # a step owns start < t <= end: the baseline starts after 0 s
    assert first.time[0] == pytest.approx(0.2) and first.time[-1] == pytest.approx(140.0)
    assert first.response[0] == pytest.approx(0.1)


def test_run_folder_step_without_data_names_the_step(tmp_path):
    folder = write_run_folder(tmp_path / "run")
    (folder / "ExperimentStep.ini").write_text(
        "[Experiment1]\nStep1=0,0,20,0\nStep2=1,20,80,2\nStep3=0,200,260,3\n")
    with pytest.raises(InputError, match=r"Assay_1_Channel1.csv: dissociation step "
                                         r"\[Experiment1\] Step3 \(200 to 260 s\)"):
        read(folder)


# --------------------------------------------------------------------------
# the array workbook and its CSV

LABELS = ["Spot 12, Analyte B, 1:4 [3]", "Spot 12, Analyte B, 1:16 [1]",
          "Spot 12, Analyte B, 1:8 [2]"]


def array_rows():
    """Title, labels, X/Y and the data of three curves of 4, 3 and 4 points."""
    lengths = (4, 3, 4)
    rows = [["Array run 7"], [], []]
    for label in LABELS:
        rows[1] += [label, None]
        rows[2] += ["X", "Y"]
    for i in range(max(lengths)):
        row = []
        for k, n in enumerate(lengths):
            row += [0.5 * i + k, 10.0 * k + i] if i < n else [None, None]
        rows.append(row)
    return rows


def write_xlsx(path, rows):
    import openpyxl

    wb = openpyxl.Workbook()
    ws = wb.active
    ws.title = "Curves"
    for row in rows:
        ws.append(row)
    wb.save(path)
    return path


def write_strict_xlsx(path, rows):
    """A Strict Open XML workbook: the strict namespaces, inline strings."""
    main = "http://purl.oclc.org/ooxml/spreadsheetml/main"
    rel = "http://purl.oclc.org/ooxml/officeDocument/relationships"
    from kinfit.readers.array import column_letter

    cells = []
    for i, row in enumerate(rows, start=1):
        out = []
        for j, v in enumerate(row):
            ref = f"{column_letter(j)}{i}"
            if v is None:
                continue
            if isinstance(v, str):
                out.append(f'<c r="{ref}" t="inlineStr"><is><t>{v}</t></is></c>')
            else:
                out.append(f'<c r="{ref}"><v>{v!r}</v></c>')
        cells.append(f'<row r="{i}">{"".join(out)}</row>')
    with zipfile.ZipFile(path, "w") as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.'
                   'openxmlformats.org/package/2006/content-types"/>')
        z.writestr("xl/workbook.xml", f'<?xml version="1.0"?><workbook xmlns="{main}" '
                   f'xmlns:r="{rel}"><sheets><sheet name="Strict" sheetId="1" r:id="rId1"/>'
                   "</sheets></workbook>")
        z.writestr("xl/_rels/workbook.xml.rels", '<?xml version="1.0"?><Relationships xmlns='
                   '"http://schemas.openxmlformats.org/package/2006/relationships">'
                   '<Relationship Id="rId1" Type="http://purl.oclc.org/ooxml/officeDocument/'
                   'relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>')
        z.writestr("xl/worksheets/sheet1.xml", f'<?xml version="1.0"?><worksheet xmlns="{main}">'
                   f'<sheetData>{"".join(cells)}</sheetData></worksheet>')
    return path


def write_strict_from_openpyxl(path, rows):
    """openpyxl's workbook with its parts moved to the Strict namespaces, as
    a spreadsheet program saves it: openpyxl opens it without sheets."""
    transitional = path.with_name("transitional-" + path.name)
    write_xlsx(transitional, rows)
    strict = {"http://schemas.openxmlformats.org/spreadsheetml/2006/main":
              "http://purl.oclc.org/ooxml/spreadsheetml/main",
              "http://schemas.openxmlformats.org/officeDocument/2006/relationships":
              "http://purl.oclc.org/ooxml/officeDocument/relationships"}
    with zipfile.ZipFile(transitional) as src, zipfile.ZipFile(path, "w") as dst:
        for name in src.namelist():
            text = src.read(name).decode()
            for old, new in strict.items():
                text = text.replace(old, new)
            dst.writestr(name, text)
    return path


def write_csv(path, rows):
    with open(path, "w", newline="") as f:
        csv.writer(f).writerows([["" if v is None else v for v in row] for row in rows])
    return path


@pytest.mark.parametrize("writer, name", [(write_xlsx, "run.xlsx"),
                                          (write_strict_xlsx, "strict.xlsx"),
                                          (write_strict_from_openpyxl, "saved-strict.xlsx"),
                                          (write_csv, "run.csv")])
def test_array_workbook_reads_each_curve_on_its_own_axis(tmp_path, writer, name):
    path = writer(tmp_path / name, array_rows())
    assert detect_format(path) == "array"
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        curves = read_array(path)
    assert not caught       # nothing reaches the command line's stderr
    assert [c.name for c in curves] == LABELS
    assert [len(c) for c in curves] == [4, 3, 4]
    assert curves[1].time.tolist() == [1.0, 1.5, 2.0]
    assert curves[2].response.tolist() == [20.0, 21.0, 22.0, 23.0]
    assert curves[0].info["sensor"] == "Spot 12" and curves[0].info["dilution"] == "1:4"
    # no concentrations in the workbook: --conc, assigned lowest first in the
    # order of the running numbers [3], [1], [2]
    with pytest.raises(InputError, match="give --conc and --unit"):
        read(path)
    got = read(path, conc=[100, 25, 50], unit="nM")
    assert [c.concentration for c in got] == pytest.approx([100e-9, 25e-9, 50e-9])


def test_openpyxl_and_the_zip_reader_agree(tmp_path):
    path = write_xlsx(tmp_path / "run.xlsx", array_rows())
    sheet, rows = read_zip_sheet(path)
    assert sheet == "Curves"
    assert rows[1][0] == LABELS[0] and rows[3][:2] == [0.0, 0.0] and rows[6][2:4] == [None, None]


@pytest.mark.parametrize("change, place", [
    (lambda r: r[1].__setitem__(1, "stray"), "sheet 'Curves', cell B2"),
    (lambda r: r[2].__setitem__(3, "X"), "sheet 'Curves', cell D3"),
    (lambda r: r[4].__setitem__(1, None), "sheet 'Curves', cell B5"),
    (lambda r: r[5].__setitem__(0, "n/a"), "sheet 'Curves', cell A6"),
])
def test_broken_array_workbook_names_the_cell(tmp_path, change, place):
    rows = array_rows()
    change(rows)
    path = write_xlsx(tmp_path / "bad.xlsx", rows)
    with pytest.raises(InputError) as e:
        read_array(path)
    assert str(e.value).startswith(str(path)) and place in str(e.value)


# --------------------------------------------------------------------------
# the per-sensor text export


def sensor_text(conc="5.000E-08", rows=None):
    t = np.arange(0.0, 5.0, 1.0)
    rows = rows or [f"{a:g}\t{0.1 * a:g}\t{0.1 * a:g}" for a in t]
    return ("Sample ID\tmAb\nConcentration (M)\t" + conc + "\nStep start\t20\nStep stop\t80\n"
            "kon\t1.2E5\nkdis\t3.4E-3\n\nTime1\tData1\tFit1\n" + "\n".join(rows) + "\n")


def test_sensor_text_folder_and_zip_give_the_same_curves(tmp_path):
    folder = tmp_path / "export"
    folder.mkdir()
    (folder / "A1Results.txt").write_text(sensor_text())
    (folder / "H1Results.txt").write_text(sensor_text(conc="0"))
    archive = tmp_path / "export.zip"
    with zipfile.ZipFile(archive, "w") as z:
        for f in sorted(folder.iterdir()):
            z.write(f, f"export/{f.name}")
    for path in (folder, archive):
        assert detect_format(path) == "sensortext"
        curves = read(path, all_curves=True)
        assert [c.info["sensor"] for c in curves] == ["A1", "H1"]
        assert [c.concentration for c in curves] == [5e-8, 0.0]
        assert curves[0].marks == (20.0, 80.0)
        assert curves[0].response.tolist() == pytest.approx([0, 0.1, 0.2, 0.3, 0.4])
        assert curves[0].info["instrument_fit"]["kon"] == "1.2E5"


def test_sensor_text_bad_cell_names_line_and_column(tmp_path):
    path = tmp_path / "B2Results.txt"
    path.write_text(sensor_text(rows=["0\t0.1\t0", "1\toops\t0"]))
    with pytest.raises(InputError, match=r"B2Results.txt: line 10, column 2: 'oops'"):
        read(path)


@pytest.mark.parametrize("name, damage", [
    ("run.xlsx", lambda d: d[: len(d) * 2 // 3]),                          # truncated
    ("export.zip", lambda d: d[:200] + b"\0" * 40 + d[240:]),              # member data
])
def test_damaged_zip_is_an_input_error(tmp_path, name, damage):
    path = tmp_path / name
    if name.endswith(".xlsx"):
        write_xlsx(path, array_rows())
    else:
        with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as z:
            z.writestr("export/A1Results.txt", sensor_text() * 50)
    path.write_bytes(damage(path.read_bytes()))
    with pytest.raises(InputError) as e:
        read(path, conc=[1, 2, 3], unit="nM")
    assert str(e.value).startswith(str(path))
