"""Where the files of a batch are fitted: worker processes on this machine
or a Dask cluster. Files go out in chunks, a few per worker, so that a
worker pays its start-up (imports, the loaded libraries, the reused figure)
once per chunk and the results come back in a few bulk transfers instead of
one message per file. Results keep the order of the files."""

from __future__ import annotations

import math
import os
from typing import Any, Callable, Optional, Sequence

# Chunks per worker: enough that a slow file does not leave the other
# workers idle at the end, few enough that each chunk amortises its
# overhead.
CHUNKS_PER_WORKER = 4


def chunks(items: Sequence[Any], workers: int) -> list[list[Any]]:
    """`items` in consecutive chunks of nearly equal size, about
    CHUNKS_PER_WORKER per worker."""
    if not items:
        return []
    count = min(len(items), max(1, workers) * CHUNKS_PER_WORKER)
    size = math.ceil(len(items) / count)
    return [list(items[i:i + size]) for i in range(0, len(items), size)]


def fit_chunk(paths: Sequence[str], opts, plot_format: Optional[str],
              html_command: Optional[Sequence[str]]) -> list[dict]:
    """batch_one over a chunk of files, in this worker."""
    from .cli import batch_one

    return [batch_one(p, opts, plot_format, html_command) for p in paths]


def _load_before_forking(plot_format: Optional[str]) -> None:
    """Imports the modules a fit needs and loads the libraries here, so that
    worker processes forked from this one start with them in place rather
    than each importing them again."""
    from . import _library, fitting, readers, report  # noqa: F401

    _library.load()
    if plot_format is not None:
        from . import plotting  # noqa: F401


def run_local(files, opts, plot_format, jobs: Optional[int], progress,
              html_command=None) -> list[dict]:
    from concurrent.futures import ProcessPoolExecutor, as_completed

    workers = max(1, min(jobs or os.cpu_count() or 1, len(files)))
    _load_before_forking(plot_format)
    parts = chunks([str(f) for f in files], workers)
    if workers == 1:
        # One worker: no pool, no pickling, the same results.
        return _in_order(parts, lambda part: fit_chunk(part, opts, plot_format, html_command),
                         progress)
    done: dict[int, list[dict]] = {}
    pool = ProcessPoolExecutor(max_workers=workers)
    try:
        futures = {pool.submit(fit_chunk, part, opts, plot_format, html_command): i
                   for i, part in enumerate(parts)}
        for future in as_completed(futures):
            i = futures[future]
            done[i] = future.result()
            progress.update(len(parts[i]))
    except BaseException:
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    # Every result is in: the workers wind down while the caller writes
    # them out; `finish` waits for them.
    pool.shutdown(wait=False)
    _winding_down.append(pool)
    return [d for i in range(len(parts)) for d in done[i]]


_winding_down: list[Any] = []


def finish() -> None:
    """Waits for the worker processes of the pools run_local has finished
    with to end."""
    while _winding_down:
        _winding_down.pop().shutdown(wait=True)


def _in_order(parts, work: Callable[[list[str]], list[dict]], progress) -> list[dict]:
    out = []
    for part in parts:
        out += work(part)
        progress.update(len(part))
    return out


def run_dask(client, files, opts, plot_format, progress, html_command=None) -> list[dict]:
    """The chunks as tasks on the cluster of `client`; finished chunks are
    gathered together, whatever has finished at each round."""
    from distributed import as_completed

    workers = max(1, sum(client.nthreads().values()))
    parts = chunks([str(f) for f in files], workers)
    futures = client.map(fit_chunk, parts, opts=opts, plot_format=plot_format,
                         html_command=html_command, pure=False)
    index = {f.key: i for i, f in enumerate(futures)}
    done: dict[int, list[dict]] = {}
    for batch in as_completed(futures).batches():
        for future, result in zip(batch, client.gather(batch)):
            i = index[future.key]
            done[i] = result
            progress.update(len(parts[i]))
    return [d for i in range(len(parts)) for d in done[i]]
