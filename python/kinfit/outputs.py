"""Writing output files so that nothing is ever lost or half-written.

Every file kinfit writes — reports (JSON, CSV, HTML), plots, batch
summaries, anything added later — goes through this module:

- `check_outputs` runs once before any work: every output path must lie in
  an existing folder, must not name a folder or a device, must not be one of
  the input files (compared by resolved path, so `./a.csv`, a symbolic link
  to it and its absolute path are the same file) and must not be given
  twice. A bad path stops the command with one line before the first fit,
  not after it.
- `atomic_write` (and `write_bytes`/`write_text` over it) writes to a
  temporary file in the target's folder, flushes and fsyncs it, then renames
  it over the target. A full disk or a crash half-way leaves the previous
  file as it was and no truncated one; the temporary file is removed.
"""

from __future__ import annotations

import contextlib
import os
import stat
from pathlib import Path
from typing import IO, Iterator, Optional, Sequence, Union

from .readers.errors import InputError

PathLike = Union[str, "os.PathLike[str]"]


class OutputError(Exception):
    """An output could not be written (a full disk, a folder that went away);
    the file it would have replaced is unchanged."""


def resolved(path: PathLike) -> Path:
    """The path with symbolic links, '..' and the current folder resolved;
    the same file gives the same value however it was named."""
    return Path(os.path.realpath(os.fspath(path)))


def check_output(path: PathLike, inputs: Sequence[PathLike] = (), *,
                 what: str = "output") -> None:
    """Raises InputError (one line naming `path` and the cause) when `path`
    cannot be written safely: its folder is missing or not writable, it is a
    folder or not a regular file, or it is one of `inputs`."""
    _check_output(path, {resolved(i) for i in inputs}, what)


class _Inputs:
    """Input files for `target in inputs`, the target a resolved path: the
    same answer as against the set of the inputs' resolved paths. Only the
    inputs that are the target's file (its device and inode), or that do not
    exist as it does not, are resolved; a batch checks its outputs against
    hundreds of inputs, and one stat is much cheaper than resolving a path.
    With `existing` (the inputs were just listed as files of a folder), a
    target that does not exist is none of them, and no input is looked at
    for it."""

    def __init__(self, inputs: Sequence[PathLike], existing: bool = False) -> None:
        self._inputs = inputs
        self._existing = existing
        self._by_file: Optional[dict[tuple[int, int], list[PathLike]]] = None
        self._missing: list[PathLike] = []

    def _index(self) -> dict[tuple[int, int], list[PathLike]]:
        if self._by_file is None:
            self._by_file = {}
            for i in self._inputs:
                try:
                    st = os.stat(i)
                except (OSError, ValueError):
                    self._missing.append(i)
                    continue
                self._by_file.setdefault((st.st_dev, st.st_ino), []).append(i)
        return self._by_file

    def __contains__(self, target: object) -> bool:
        try:
            st = os.stat(target)  # type: ignore[arg-type]
        except (OSError, ValueError):
            if self._existing:
                return False
            self._index()
            candidates = self._missing
        else:
            candidates = self._index().get((st.st_dev, st.st_ino), []) + self._missing
        return any(resolved(i) == target for i in candidates)


def _check_output(path: PathLike, inputs: "set[Path] | _Inputs", what: str) -> None:
    """check_output with the inputs already resolved."""
    name = os.fspath(path)
    if not name:
        raise InputError(f"the {what} path is empty")
    try:
        _check_target(name, resolved(path), inputs, what)
    except OSError as e:  # a name too long, a folder that cannot be searched
        raise InputError(f"the {what} path cannot be used: {e.strerror}", file=name) from None


def _check_target(name: str, target: Path, inputs: set[Path], what: str) -> None:
    if name.endswith(("/", os.sep)) or target.is_dir():
        raise InputError(f"the {what} path names a folder, not a file", file=name)
    if target.exists() and not stat.S_ISREG(target.stat().st_mode):
        raise InputError(f"the {what} path is not a regular file", file=name)
    if target in inputs:
        raise InputError(f"the {what} would overwrite an input file", file=name)
    folder = target.parent
    if not folder.is_dir():
        raise InputError(f"the folder of the {what} does not exist: {folder}", file=name)
    if not os.access(folder, os.W_OK | os.X_OK):
        raise InputError(f"the folder of the {what} is not writable: {folder}", file=name)


def check_outputs(outputs: Sequence[tuple[Optional[PathLike], str]],
                  inputs: Sequence[PathLike] = (), *, listed: bool = False) -> None:
    """`check_output` for each (path, what) pair whose path is not None, and
    no two of them the same file. `listed`: the inputs are files a folder's
    listing has just given (none of them is missing or a broken link)."""
    seen: dict[Path, str] = {}
    resolved_inputs = _Inputs(inputs, existing=listed)
    for path, what in outputs:
        if path is None:
            continue
        _check_output(path, resolved_inputs, what)
        target = resolved(path)
        if target in seen:
            raise InputError(f"the {what} and the {seen[target]} are the same file",
                             file=os.fspath(path))
        seen[target] = what


def _fsync_folder(folder: Path) -> None:
    """Makes the rename itself durable; folders cannot be opened on Windows."""
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _new_file_mode(target: Path) -> int:
    """The permissions the written file gets: those of the file it replaces,
    else what the umask allows (mkstemp's 0600 would hide reports from the
    group that reads them)."""
    try:
        return stat.S_IMODE(target.stat().st_mode)
    except OSError:
        mask = os.umask(0)
        os.umask(mask)
        return 0o666 & ~mask


@contextlib.contextmanager
def atomic_write(path: PathLike, mode: str = "w", *, encoding: Optional[str] = "utf-8",
                 newline: Optional[str] = None) -> Iterator[IO]:
    """A file object to write `path` through: the data go to a temporary file
    beside it, which replaces `path` only when the block ends without an
    exception. A symbolic link is written through, not replaced."""
    if mode not in ("w", "wb"):
        raise ValueError(f"atomic_write writes whole files ('w' or 'wb'), not '{mode}'")
    # Imported here: a command that writes nothing should not pay for it.
    import tempfile

    target = resolved(path)
    try:
        fd, temp = tempfile.mkstemp(prefix=f".{target.name}.", suffix=".part",
                                    dir=target.parent)
    except OSError as e:
        raise OutputError(f"cannot write {os.fspath(path)}: {e.strerror or e}") from None
    try:
        os.chmod(temp, _new_file_mode(target))
        binary = mode == "wb"
        with os.fdopen(fd, mode, encoding=None if binary else encoding,
                       newline=None if binary else newline) as out:
            yield out
            out.flush()
            os.fsync(out.fileno())
        os.replace(temp, target)
    except BaseException as e:
        with contextlib.suppress(OSError):
            os.unlink(temp)
        if isinstance(e, OSError):
            raise OutputError(f"cannot write {os.fspath(path)}: {e.strerror or e} "
                              "(any earlier file of that name is unchanged)") from None
        raise
    _fsync_folder(target.parent)


def write_bytes(path: PathLike, data: bytes) -> None:
    with atomic_write(path, "wb") as out:
        out.write(data)


def write_text(path: PathLike, text: str, *, encoding: str = "utf-8") -> None:
    with atomic_write(path, "w", encoding=encoding) as out:
        out.write(text)
