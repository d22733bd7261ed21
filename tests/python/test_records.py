"""The ctypes records against the C header, checked independently: a small C
program compiled against include/kinfit.h prints sizeof and offsetof of
every record and field, and every number must equal the ctypes one."""

import ctypes
import shutil
import subprocess

import pytest

from conftest import ROOT
from kinfit import _records


def _compiler():
    for name in ("cc", "gcc", "clang"):
        path = shutil.which(name)
        if path:
            return path
    pytest.skip("no C compiler to read the header's layout")


@pytest.fixture(scope="module")
def header_layout(tmp_path_factory):
    """{(record, field): (offset, size)} and {record: size} from the C side."""
    lines = ["#include <stddef.h>", "#include <stdio.h>", '#include "kinfit_eval.h"',
             '#include "kinfit_single_cycle.h"',
             "int main(void) {"]
    for record in _records.ALL_RECORDS:
        name = record.__name__
        lines.append(f'printf("{name} - %zu\\n", sizeof({name}));')
        for field, _ in record._fields_:
            lines.append(f'printf("{name} {field} %zu %zu\\n", offsetof({name}, {field}), '
                         f'sizeof((({name} *)0)->{field}));')
    lines += ["return 0;", "}"]
    work = tmp_path_factory.mktemp("layout")
    source = work / "layout.c"
    source.write_text("\n".join(lines))
    binary = work / "layout"
    subprocess.run([_compiler(), "-std=c11", "-I", str(ROOT / "include"), str(source), "-o",
                    str(binary)], check=True)
    output = subprocess.run([str(binary)], check=True, capture_output=True, text=True).stdout
    fields, sizes = {}, {}
    for line in output.splitlines():
        parts = line.split()
        if parts[1] == "-":
            sizes[parts[0]] = int(parts[2])
        else:
            fields[(parts[0], parts[1])] = (int(parts[2]), int(parts[3]))
    return fields, sizes


@pytest.mark.parametrize("record", _records.ALL_RECORDS, ids=lambda r: r.__name__)
def test_record_matches_header(record, header_layout):
    fields, sizes = header_layout
    name = record.__name__
    assert ctypes.sizeof(record) == sizes[name]
    for field, ctype in record._fields_:
        offset, size = fields[(name, field)]
        assert (getattr(record, field).offset, ctypes.sizeof(ctype)) == (offset, size), field
    # Every byte is accounted for by the declared fields (no field missing).
    assert sum(ctypes.sizeof(t) for _, t in record._fields_) == sizes[name]


def test_sizes_stated_in_header():
    """The byte sizes the header documents for hosts in other languages."""
    expected = {"CurvePoint": 8, "FittingCurveModel": 70, "FittingParametersModel": 120,
                "FittingProcessVisualizationModel": 69,
                "FittingBiExponentialModelParameters": 85,
                "HeterogenousFittingModelParameters": 153,
                "HeterogenousFittingProcessVizualizationModel": 76,
                "KinfitEvalFitOutcome": 52, "SingleCycleInjection": 40,
                "SingleCycleSchedule": 12, "SingleCycleParameters": 107, "SingleCycleProgress": 36}
    assert {r.__name__: ctypes.sizeof(r) for r in _records.ALL_RECORDS} == expected
