"""Where the files of a batch are fitted: worker processes on this machine
or a Dask cluster. Files go out in chunks, a few per worker, so that a
worker pays its start-up (imports, the loaded libraries, the reused figure)
once per chunk and the results come back in a few bulk transfers instead of
one message per file. Results keep the order of the files."""

from __future__ import annotations

import contextlib
import math
import os
from typing import Any, Callable, Optional, Sequence

# Chunks per worker: enough that a slow file does not leave the other
# workers idle at the end, few enough that each chunk amortises its
# overhead.
CHUNKS_PER_WORKER = 4
# Forked workers take a chunk for a few bytes from a pipe and send it back
# on their own: smaller chunks cost next to nothing there and even out the
# end of the batch (measured on 384 files of 4 x 600 points: 8 per worker
# left 15 workers idle least).
FORKED_CHUNKS_PER_WORKER = 8
# ... and the last files go out one at a time, this many per worker, so that
# the workers run out of work within about a file of each other.
FORKED_SINGLE_FILES_PER_WORKER = 2


def usable_cores() -> int:
    """The processors this process may run on: its affinity mask where the
    system has one (a container or `taskset` may allow fewer than the
    machine has, and workers beyond them only take turns), else the
    machine's count."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def chunks(items: Sequence[Any], workers: int, per_worker: int = CHUNKS_PER_WORKER,
           singles_per_worker: int = 0) -> list[list[Any]]:
    """`items` in consecutive chunks of nearly equal size, about
    `per_worker` per worker; with `singles_per_worker`, that many of the
    last items per worker in chunks of one."""
    if not items:
        return []
    singles = min(len(items), max(1, workers) * singles_per_worker)
    bulk, tail = items[:len(items) - singles], items[len(items) - singles:]
    parts = []
    if bulk:
        count = min(len(bulk), max(1, workers) * per_worker)
        size = math.ceil(len(bulk) / count)
        parts = [list(bulk[i:i + size]) for i in range(0, len(bulk), size)]
    return parts + [[item] for item in tail]


def fit_chunk(paths: Sequence[str], opts, plot_format: Optional[str],
              html_command: Optional[Sequence[str]]) -> list[dict]:
    """batch_one over a chunk of files, in this worker."""
    from .cli import batch_one

    return [batch_one(p, opts, plot_format, html_command) for p in paths]


class _InOrder:
    """Collects the chunks' results as they finish, in any order, and hands
    each run of them that continues the files' order to `ready` at once."""

    def __init__(self, parts: Sequence[Sequence[str]], progress,
                 ready: Optional[Callable[[list[dict]], None]]) -> None:
        self.parts, self.progress, self.ready = parts, progress, ready
        self.done: dict[int, list[dict]] = {}
        self.next = 0

    def add(self, i: int, results: list[dict]) -> None:
        self.done[i] = results
        self.progress.update(len(self.parts[i]))
        while self.next in self.done:
            if self.ready is not None:
                self.ready(self.done[self.next])
            self.next += 1

    def missing(self) -> list[int]:
        return [i for i in range(len(self.parts)) if i not in self.done]

    def results(self) -> list[dict]:
        return [d for i in range(len(self.parts)) for d in self.done[i]]


def _load_before_forking(plot_format: Optional[str]) -> None:
    """Imports the modules a fit needs and loads the libraries here, so that
    worker processes forked from this one start with them in place rather
    than each importing them again."""
    from . import _library, fitting, readers, report  # noqa: F401

    _library.load()
    if plot_format is not None:
        from . import plotting  # noqa: F401


def run_local(files, opts, plot_format, jobs: Optional[int], progress,
              html_command=None, ready: Optional[Callable[[list[dict]], None]] = None
              ) -> list[dict]:
    """The results of every file, in the files' order. `ready` is given
    each run of results that continues that order as soon as it is in (to
    write them out while the rest are fitted)."""
    from concurrent.futures import ProcessPoolExecutor, as_completed

    workers = max(1, min(jobs or usable_cores(), len(files)))
    _load_before_forking(plot_format)
    forked = hasattr(os, "fork") and workers > 1
    parts = (chunks([str(f) for f in files], workers, FORKED_CHUNKS_PER_WORKER,
                    FORKED_SINGLE_FILES_PER_WORKER) if forked
             else chunks([str(f) for f in files], workers))
    work = lambda part: fit_chunk(part, opts, plot_format, html_command)  # noqa: E731
    order = _InOrder(parts, progress, ready)
    if workers == 1:
        # One worker: no pool, no pickling, the same results.
        for i, part in enumerate(parts):
            order.add(i, work(part))
        return order.results()
    if forked:
        return _run_forked(parts, work, workers, order)
    pool = ProcessPoolExecutor(max_workers=workers)
    try:
        futures = {pool.submit(fit_chunk, part, opts, plot_format, html_command): i
                   for i, part in enumerate(parts)}
        for future in as_completed(futures):
            order.add(futures[future], future.result())
    except BaseException:
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    # Every result is in: the workers wind down while the caller writes
    # them out; `finish` waits for them.
    pool.shutdown(wait=False)
    _winding_down.append(pool)
    return order.results()


_winding_down: list[Any] = []


def finish() -> None:
    """Waits for the worker processes of the pools run_local has finished
    with to end."""
    while _winding_down:
        _winding_down.pop().shutdown(wait=True)


class _Exiting:
    """Forked workers that have sent all their results and are ending: a
    process's exit (its memory given back) takes milliseconds, which the
    caller spends writing the results out. `shutdown` collects them."""

    def __init__(self, pids: Sequence[int]) -> None:
        self.pids = list(pids)

    def shutdown(self, wait: bool = True) -> None:
        while self.pids:
            with contextlib.suppress(OSError):
                os.waitpid(self.pids.pop(), 0)


def _run_forked(parts: list[list[str]], work: Callable[[list[str]], list[dict]],
                workers: int, order: _InOrder) -> list[dict]:
    """`work` over the chunks in `workers` processes forked from this one.
    Each starts on a chunk as soon as it exists, while the next ones are
    forked; it takes the next chunk number from a pipe they all read (reads
    of a few bytes from a pipe are whole), and sends each chunk's results
    back on a pipe of its own, as soon as they are done. Nothing is pickled
    on the way out: the chunks are in the forked memory."""
    import pickle
    import selectors
    import signal
    import struct

    order_out, order_in = os.pipe()
    os.write(order_in, b"".join(struct.pack("<i", i) for i in range(len(parts))))
    os.close(order_in)
    children: dict[int, int] = {}        # result pipe -> process id
    try:
        for _ in range(workers):
            results_out, results_in = os.pipe()
            pid = os.fork()
            if pid == 0:  # pragma: no cover - runs in the worker, which ends in os._exit
                os.close(results_out)
                for fd in children:
                    os.close(fd)
                _forked_worker(parts, work, order_out, results_in)
            os.close(results_in)
            children[results_out] = pid
        os.close(order_out)
        order_out = -1
        results = _gather(children, order, pickle, selectors, struct)
    except BaseException:
        for pid in children.values():
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGTERM)
        raise
    finally:
        if order_out >= 0:
            os.close(order_out)
        for fd in children:
            with contextlib.suppress(OSError):
                os.close(fd)
        if order.missing():
            for pid in children.values():
                with contextlib.suppress(OSError):
                    os.waitpid(pid, 0)
    # Every chunk is in: the workers find no more chunk numbers and end on
    # their own while the caller writes the results out; `finish` waits
    # for them.
    _winding_down.append(_Exiting(children.values()))
    return results


def _forked_worker(parts, work, order_out: int, results_in: int) -> None:  # pragma: no cover
    """The loop of a forked worker: chunk numbers in, pickled results out;
    an exception goes back in place of the results and ends the worker."""
    import pickle
    import struct

    status = 0
    try:
        while True:
            number = os.read(order_out, 4)
            if len(number) < 4:
                break
            i = struct.unpack("<i", number)[0]
            try:
                frame = pickle.dumps((i, work(parts[i]), None), protocol=pickle.HIGHEST_PROTOCOL)
            except BaseException as e:
                status = 1
                try:
                    frame = pickle.dumps((i, None, e), protocol=pickle.HIGHEST_PROTOCOL)
                except Exception:
                    frame = pickle.dumps((i, None, RuntimeError(f"{type(e).__name__}: {e}")))
            _write_all(results_in, struct.pack("<Q", len(frame)) + frame)
            if status:
                break
    except BaseException:
        status = 1
    finally:
        os._exit(status)


def _write_all(fd: int, data: bytes) -> None:
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _gather(children: dict[int, int], order: _InOrder, pickle, selectors, struct
            ) -> list[dict]:
    """The results of every chunk, read from the workers' pipes as they come."""
    buffers = {fd: bytearray() for fd in children}
    with selectors.DefaultSelector() as waiting:
        for fd in children:
            waiting.register(fd, selectors.EVENT_READ)
        while buffers:
            for key, _ in waiting.select():
                fd = key.fd
                data = os.read(fd, 1 << 20)
                buffer = buffers[fd]
                if not data:
                    waiting.unregister(fd)
                    del buffers[fd]
                    if buffer:
                        raise _failure("a worker process ended in the middle of its results")
                    continue
                buffer += data
                while len(buffer) >= 8:
                    size = struct.unpack_from("<Q", buffer)[0]
                    if len(buffer) < 8 + size:
                        break
                    i, results, error = pickle.loads(buffer[8:8 + size])
                    del buffer[:8 + size]
                    if error is not None:
                        raise error
                    order.add(i, results)
                    if order.next == len(order.parts):
                        return order.results()
    missing = order.missing()
    if missing:
        raise _failure(f"a worker process ended before it had fitted "
                       f"{sum(len(order.parts[i]) for i in missing)} of the files")
    return order.results()


def _failure(message: str) -> Exception:
    from .cli import FitFailure

    return FitFailure(message)


def run_dask(client, files, opts, plot_format, progress, html_command=None,
             ready: Optional[Callable[[list[dict]], None]] = None) -> list[dict]:
    """The chunks as tasks on the cluster of `client`; finished chunks are
    gathered together, whatever has finished at each round. `ready` as for
    run_local."""
    from distributed import as_completed

    workers = max(1, sum(client.nthreads().values()))
    parts = chunks([str(f) for f in files], workers)
    futures = client.map(fit_chunk, parts, opts=opts, plot_format=plot_format,
                         html_command=html_command, pure=False)
    index = {f.key: i for i, f in enumerate(futures)}
    order = _InOrder(parts, progress, ready)
    for batch in as_completed(futures).batches():
        for future, result in zip(batch, client.gather(batch)):
            order.add(index[future.key], result)
    return order.results()
