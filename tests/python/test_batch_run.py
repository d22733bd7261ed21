"""The local worker processes of a batch: results in the order of the
files, whatever order the chunks finish in, and a worker's failure is the
batch's, never a silent gap."""

import os
import time

import pytest

from kinfit import batch_run
from kinfit.cli import FitFailure


class Progress:
    def __init__(self):
        self.count = 0

    def update(self, n):
        self.count += n


def fake_chunk(fail_on=None, how=None):
    def fit_chunk(paths, opts, plot_format, html_command):
        out = []
        for p in paths:
            if p == fail_on:
                if how == "raise":
                    raise KeyError(f"no such thing: {p}")
                os._exit(9)          # a worker killed half-way
            # later files first: chunks finish out of order
            time.sleep(0.002 * (20 - int(p)) / 20)
            out.append({"file": p, "pid": os.getpid()})
        return out
    return fit_chunk


@pytest.mark.skipif(not hasattr(os, "fork"), reason="workers are forked")
def test_forked_workers_give_every_file_once_in_order(monkeypatch):
    monkeypatch.setattr(batch_run, "fit_chunk", fake_chunk())
    files = [str(k) for k in range(20)]
    progress = Progress()
    done = batch_run.run_local(files, None, None, 3, progress)
    assert [d["file"] for d in done] == files and progress.count == 20
    pids = {d["pid"] for d in done}
    assert os.getpid() not in pids and 1 < len(pids) <= 3


@pytest.mark.skipif(not hasattr(os, "sched_getaffinity") or not hasattr(os, "fork"),
                    reason="a processor mask and forked workers")
def test_workers_default_to_the_processors_this_process_may_use(monkeypatch):
    # Two processors allowed on a machine of many: two workers, not one per core.
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0, 5})
    monkeypatch.setattr(batch_run, "fit_chunk", fake_chunk())
    done = batch_run.run_local([str(k) for k in range(20)], None, None, None, Progress())
    assert batch_run.usable_cores() == 2 and len({d["pid"] for d in done}) <= 2


@pytest.mark.skipif(not hasattr(os, "fork"), reason="workers are forked")
@pytest.mark.parametrize("how,error,message", [
    ("raise", KeyError, "no such thing: 7"),
    ("exit", FitFailure, "a worker process ended before it had fitted"),
])
def test_a_worker_that_fails_fails_the_batch(monkeypatch, how, error, message):
    monkeypatch.setattr(batch_run, "fit_chunk", fake_chunk(fail_on="7", how=how))
    with pytest.raises(error, match=message):
        batch_run.run_local([str(k) for k in range(20)], None, None, 3, Progress())


@pytest.mark.parametrize("count,workers,per_worker,singles", [
    (384, 15, 8, 2), (20, 15, 8, 2), (40, 3, 8, 2), (7, 2, 4, 0), (1, 4, 8, 2),
])
def test_chunks_cover_the_files_in_order_the_last_ones_alone(count, workers, per_worker,
                                                             singles):
    items = list(range(count))
    parts = batch_run.chunks(items, workers, per_worker, singles)
    assert [i for part in parts for i in part] == items
    alone = min(count, workers * singles)
    assert all(len(part) == 1 for part in parts[len(parts) - alone:])
    bulk = parts[:len(parts) - alone]
    assert len({len(part) for part in bulk[:-1]}) <= 1
