"""`python3 -m kinfit ...` runs the kinfit command; the installed `kinfit`
script calls run() too."""

import gc
import sys

from .cli import main


def run() -> int:
    """The command, as a process of its own. On its way out the interpreter
    looks for cycles among every object still alive, and matplotlib's
    modules alone hold hundreds of thousands: a tenth of a second after the
    work is done. They are frozen first, out of the collector's reach.
    Exit handlers run as before; what sits in cycles is left to the
    operating system with the rest of the memory (every output file is
    written and closed by then)."""
    status = main()
    gc.freeze()
    return status


if __name__ == "__main__":
    sys.exit(run())
