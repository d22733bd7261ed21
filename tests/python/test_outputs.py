"""Outputs never destroy: a failed write leaves the previous file as it was,
and a path that cannot be written, or that is an input, is refused before
any work."""

import errno
import os

import pytest

from kinfit import cli, outputs
from kinfit.outputs import OutputError, check_outputs, write_text
from kinfit.readers import InputError
from cli_support import instrument_file


def leftovers(folder):
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".part"))


def test_a_write_that_fails_leaves_the_previous_file_whole(tmp_path, monkeypatch):
    report = tmp_path / "fit.json"
    write_text(report, "previous report\n")

    def disk_full(fd):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(outputs.os, "fsync", disk_full)
    with pytest.raises(OutputError, match="No space left on device"):
        write_text(report, "x" * 100_000)
    assert report.read_text() == "previous report\n" and leftovers(tmp_path) == []
    # an exception of the writer itself also leaves nothing behind
    monkeypatch.undo()
    with pytest.raises(RuntimeError):
        with outputs.atomic_write(report) as out:
            out.write("half")
            raise RuntimeError("the writer failed")
    assert report.read_text() == "previous report\n" and leftovers(tmp_path) == []


def test_the_new_file_keeps_the_permissions_and_links_of_the_old(tmp_path):
    real = tmp_path / "real.csv"
    real.write_text("old")
    real.chmod(0o640)
    link = tmp_path / "link.csv"
    link.symlink_to(real)
    write_text(link, "new")
    assert link.is_symlink() and real.read_text() == "new"
    assert real.stat().st_mode & 0o777 == 0o640


@pytest.mark.parametrize("make,message", [
    (lambda d: d / "missing" / "fit.json", "the folder of the report does not exist"),
    (lambda d: d, "names a folder"),
    (lambda d: d / "data.txt", "would overwrite an input file"),
    (lambda d: d / "sub" / ".." / "data.txt", "would overwrite an input file"),
    (lambda d: d / "alias.txt", "would overwrite an input file"),      # a link to the input
    (lambda d: "/dev/null", "not a regular file"),
    (lambda d: d / ("x" * 300 + ".json"), "cannot be used: File name too long"),
])
def test_unsafe_output_paths_are_refused(tmp_path, make, message):
    (tmp_path / "sub").mkdir()
    data = tmp_path / "data.txt"
    data.write_text("input")
    (tmp_path / "alias.txt").symlink_to(data)
    with pytest.raises(InputError, match=message):
        check_outputs([(make(tmp_path), "report")], inputs=[os.path.relpath(data)])
    assert data.read_text() == "input"


def test_inputs_that_cannot_even_be_looked_at_are_one_line(tmp_path, capsys):
    # A name too long for the file system fails every stat (as a folder
    # one may not search does): the command says so, with no traceback.
    folder = tmp_path / "runs"
    folder.mkdir()
    for argv in (["fit", str(tmp_path / ("x" * 300 + ".csv"))],
                 ["batch", str(folder / ("x" * 300))]):
        assert cli.main(argv) == 2
        err = capsys.readouterr().err
        assert len(err.strip().splitlines()) == 1 and "unexpected" not in err


def test_two_outputs_on_one_file_are_refused(tmp_path):
    with pytest.raises(InputError, match="the plot and the report are the same file"):
        check_outputs([(tmp_path / "a.json", "report"), (tmp_path / "." / "a.json", "plot")])


@pytest.mark.parametrize("flag,target", [
    ("--report", lambda d, data: data),                      # the input itself
    ("--report", lambda d, data: d / "nowhere" / "fit.json"),
    ("--plot", lambda d, data: d / "plot.png"),              # made a folder below
])
def test_fit_refuses_a_bad_output_before_fitting(tmp_path, monkeypatch, capsys, flag, target):
    import kinfit

    monkeypatch.setattr(kinfit, "fit_standard", lambda *a, **k: pytest.fail("fitted"),
                        raising=False)
    data = instrument_file(tmp_path, "data.csv")
    before = data.read_bytes()
    (tmp_path / "plot.png").mkdir()
    path = str(target(tmp_path, data))
    assert cli.main(["fit", str(data), flag, path]) == 2
    err = capsys.readouterr().err
    assert len(err.strip().splitlines()) == 1 and path in err
    assert data.read_bytes() == before



@pytest.mark.parametrize("model", ["one-to-one", "steady-state"])
def test_a_figure_that_cannot_be_written_leaves_the_previous_one(tmp_path, monkeypatch, model):
    # Figures written to a path from Python go through the output module too,
    # the steady-state isotherm as well as the sensorgrams.
    from kinfit.plotting import plot_result

    data = instrument_file(tmp_path, "data.txt")
    opts = cli.options_from(cli.build_parser().parse_args(
        ["fit", str(data), "--model", model, "--association-start", "20",
         "--dissociation-start", "80"]))
    result, _ = cli.analyse([str(data)], opts)
    plot = tmp_path / "fit.png"
    plot.write_bytes(b"previous figure")

    def disk_full(fd):
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))

    monkeypatch.setattr(outputs.os, "fsync", disk_full)
    with pytest.raises(OutputError, match="No space left on device"):
        plot_result(result, str(plot))
    assert plot.read_bytes() == b"previous figure" and leftovers(tmp_path) == []


def test_inputs_are_matched_by_their_file_then_by_their_resolved_path(tmp_path):
    # An input's hard link is another name, not the input: writing it
    # replaces the link and leaves the input whole, so it may be an output.
    # A path that is neither there nor readable is compared by name alone.
    data = tmp_path / "data.txt"
    data.write_text("input")
    os.link(data, tmp_path / "linked.txt")
    inputs = [tmp_path / f"other{k}.txt" for k in range(3)] + [data, tmp_path / "gone.txt"]
    for p in inputs[:3]:
        p.write_text("another input")
    check_outputs([(tmp_path / "linked.txt", "report"), (tmp_path / "new.json", "summary")],
                  inputs=inputs)
    for target in (tmp_path / "." / "data.txt", tmp_path / "sub" / ".." / "gone.txt"):
        with pytest.raises(InputError, match="would overwrite an input file"):
            check_outputs([(target, "report")], inputs=inputs)


@pytest.mark.parametrize("failing,named", [
    (("summary.csv",), "summary.csv"),
    (("summary.json",), "summary.json"),
    # both: the first opened (the JSON) or the first synced is named
    (("summary.json", "summary.csv"),
     {"open": "summary.json", "sync": "summary.csv", "background": "summary.json"}),
])
@pytest.mark.parametrize("when", ["open", "sync", "background"])
def test_a_batch_summary_that_cannot_be_written_fails_the_batch(tmp_path, monkeypatch, capsys,
                                                                failing, named, when):
    # The summaries are written while the files are fitted and replace the
    # old ones at the end: a failure of either, when it is opened or when it
    # is synced to disk, fails the command and leaves the old summaries.
    folder = tmp_path / "runs"
    folder.mkdir()
    for name in ("run1.txt", "run2.txt", "run3.txt"):
        instrument_file(folder, name)
    out = tmp_path / "out"
    out.mkdir()
    for name in ("summary.csv", "summary.json"):
        (out / name).write_text("old")
    real = outputs.atomic_write

    def atomic_write(path, *args, **kwargs):
        if os.path.basename(path) in failing:
            if when == "open":
                raise OutputError(f"cannot write {path}: No space left on device")
            monkeypatch.setattr(outputs.os, "fsync", disk_full_for(path))
        return real(path, *args, **kwargs)

    def disk_full_for(path):
        synced = os.fsync
        failed = []

        def fsync(fd):
            # In the background the first sync alone fails: the system may
            # report a lost write once only, and the later syncs succeed.
            if os.path.basename(os.readlink(f"/proc/self/fd/{fd}")).startswith(
                    "." + os.path.basename(path)) and not (when == "background" and failed):
                failed.append(fd)
                raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
            synced(fd)
        return fsync

    from kinfit import report

    monkeypatch.setattr(report, "atomic_write", atomic_write)
    if when == "background":    # the JSON synced as it grows, in a thread
        monkeypatch.setattr(report._Syncer, "SYNC_BYTES", 1)
    status = cli.main(["batch", str(folder), "--output", str(out), "--no-progress",
                       "--jobs", "2", "--association-start", "20", "--dissociation-start", "80"])
    err = capsys.readouterr().err.strip().splitlines()
    named = named[when] if isinstance(named, dict) else named
    assert status == 1 and len(err) == 1 and named in err[0] and "No space" in err[0]
    assert sorted(p.name for p in out.iterdir()) == ["summary.csv", "summary.json"]
    if when == "open" or "summary.csv" in failing or when == "background":
        assert (out / "summary.csv").read_text() == (out / "summary.json").read_text() == "old"
