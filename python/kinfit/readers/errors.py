"""The one error type every reader and preparation step raises for bad
input: it names the file and, where there is one, the line and column, so
the command line can print one line and exit with status 2."""

from __future__ import annotations

from typing import Optional


class InputError(Exception):
    """Bad input: a file that does not parse, an unknown unit, a missing
    concentration, a curve too short to fit.

    `str()` gives `file:line:column: message`, leaving out what is unknown.
    """

    def __init__(self, message: str, *, file: Optional[str] = None,
                 line: Optional[int] = None, column: Optional[int] = None) -> None:
        super().__init__(message)
        self.message = message
        self.file = file
        self.line = line
        self.column = column

    def located(self, file: str) -> "InputError":
        """The same error with `file` filled in when it was not known yet."""
        if self.file is None:
            self.file = file
        return self

    def __str__(self) -> str:
        where = []
        if self.file is not None:
            where.append(str(self.file))
        if self.line is not None:
            where.append(f"line {self.line}")
        if self.column is not None:
            where.append(f"column {self.column}")
        return (", ".join(where) + ": " if where else "") + self.message


class InputWarning(UserWarning):
    """Input read, but with a doubt the user should hear of (a last line cut
    off in the middle)."""
