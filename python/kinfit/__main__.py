"""`python3 -m kinfit ...` runs the kinfit command; the installed `kinfit`
script calls run() too."""

import gc
import sys

from .cli import main


# Commands of one fit, a few tenths of a second: the cyclic collector's
# passes over the objects the imports made (Matplotlib's above all) would
# take a tenth of that time to free a few cycles the exit frees anyway. A
# batch, which may run for hours, and the other commands keep it.
SHORT_COMMANDS = {"fit", "demo"}


def run() -> int:
    """The command, as a process of its own. On its way out the interpreter
    looks for cycles among every object still alive, and matplotlib's
    modules alone hold hundreds of thousands: a tenth of a second after the
    work is done. They are frozen first, out of the collector's reach.
    Exit handlers run as before; what sits in cycles is left to the
    operating system with the rest of the memory (every output file is
    written and closed by then)."""
    if len(sys.argv) > 1 and sys.argv[1] in SHORT_COMMANDS:
        gc.disable()
    status = main()
    gc.freeze()
    return status


if __name__ == "__main__":
    sys.exit(run())
