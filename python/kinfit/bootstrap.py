"""Residual bootstrap of a fit.

Each replicate adds to the fitted curve of every curve its own residuals
drawn with replacement (from the fitting window of that curve, inflated by
√(n/(n − p)) for the degrees of freedom the fit took) and refits from the
fitted values. The spread of the refitted values over N replicates gives
percentile intervals that need no linearisation.

Replicates run in parallel, in a pool of worker processes on this machine
or on a Dask cluster. Replicate i draws from the i-th child of one
SeedSequence, so the values do not depend on how the replicates are split
among workers.
"""

from __future__ import annotations

import math
import time
from dataclasses import dataclass, field
from typing import Optional

import numpy as np

from . import refit as rf
from .types import FitResult

REPLICATES = 200
LEVEL = 0.95


@dataclass
class Bootstrap:
    """`values[name]` holds the refitted values of every global parameter
    and derived constant over the replicates that gave a usable fit (NaN
    for the others); `failed` counts the refits that broke down or raised;
    `intervals` the percentile intervals, `sd` the replicates' SD."""

    replicates: int
    seed: int
    values: dict[str, np.ndarray]
    failed: int
    intervals: dict[str, tuple[float, float]]
    sd: dict[str, float]
    seconds: float
    workers: int
    where: str
    level: float = LEVEL
    errors: list[str] = field(default_factory=list)

    @property
    def fits_per_second(self) -> float:
        return self.replicates / self.seconds if self.seconds > 0 else math.nan

    def to_dict(self) -> dict:
        return {"replicates": self.replicates, "seed": self.seed, "failed": self.failed,
                "level": self.level, "workers": self.workers, "where": self.where,
                "seconds": self.seconds,
                "intervals": {k: list(v) for k, v in self.intervals.items()},
                "sd": dict(self.sd), "errors": list(self.errors[:5])}


@dataclass
class _Task:
    """One worker's share: the refit, the fitted curves and residual pools
    in the data's units, and the replicate numbers."""

    refit: rf.Refit
    fitted: list[np.ndarray]
    pools: list[np.ndarray]
    windows: list[np.ndarray]
    seed: int
    replicates: list[int]


def _responses(task: _Task, replicate: int) -> list[np.ndarray]:
    rng = np.random.default_rng(np.random.SeedSequence(task.seed, spawn_key=(replicate,)))
    out = []
    for curve, fitted, pool, window in zip(task.refit.curves, task.fitted, task.pools,
                                           task.windows):
        y = curve.response.copy()
        if pool.size:
            y[window] = fitted[window] + rng.choice(pool, size=int(np.count_nonzero(window)))
        out.append(y)
    return out


def run_task(task: _Task) -> list[tuple[int, Optional[dict[str, float]], str]]:
    """Refits of the task's replicates: (replicate, values or None, error)."""
    out = []
    for i in task.replicates:
        try:
            fitted = task.refit.run(responses=_responses(task, i))
        except Exception as e:  # a replicate that cannot be fitted counts as failed
            out.append((i, None, f"{type(e).__name__}: {e}"))
            continue
        if rf.broke_down(fitted):
            out.append((i, None, "the refit ended on a range limit or broke down"))
            continue
        values = {p.name: p.value for p in fitted.parameters if p.curve is None}
        values.update({k: v[0] for k, v in fitted.derived.items()})
        out.append((i, values, ""))
    return out


def tasks_for(result: FitResult, replicates: int, seed: int, chunks: int) -> list[_Task]:
    base = rf.from_result(result)
    dof = result.statistics.get("dof", 0)
    n = result.statistics.get("n_points", 0)
    inflation = math.sqrt(n / dof) if dof > 0 else 1.0
    fitted, pools, windows = [], [], []
    for f, r in zip(result.fitted, result.residuals):
        window = np.isfinite(r) & np.isfinite(f)
        fitted.append(np.where(window, f, 0.0))
        pools.append(r[window] * inflation)
        windows.append(window)
    numbers = list(range(replicates))
    size = max(1, -(-replicates // max(chunks, 1)))
    return [_Task(base, fitted, pools, windows, seed, numbers[k:k + size])
            for k in range(0, replicates, size)]


def _local(tasks: list[_Task], workers: int) -> list:
    if workers <= 1:
        return [row for task in tasks for row in run_task(task)]
    from concurrent.futures import ProcessPoolExecutor

    with ProcessPoolExecutor(max_workers=workers) as pool:
        return [row for rows in pool.map(run_task, tasks) for row in rows]


def _dask(tasks: list[_Task], address: str, timeout: float) -> tuple[list, int]:
    from .cluster import connect

    client = connect(address, timeout)   # a ClusterError is a RuntimeError
    try:
        workers = max(1, len(client.scheduler_info().get("workers", {})))
        futures = client.map(run_task, tasks, pure=False)
        return [row for rows in client.gather(futures) for row in rows], workers
    finally:
        client.close()


def bootstrap(result: FitResult, replicates: int = REPLICATES, *, seed: int = 0,
              workers: Optional[int] = None, scheduler: Optional[str] = None,
              connect_timeout: float = 20.0, level: float = LEVEL) -> Bootstrap:
    """`replicates` residual-bootstrap refits of `result`, in `workers`
    local processes (default: one per processor this process may use; 1 runs
    them here) or on the Dask cluster at `scheduler`."""
    if isinstance(replicates, bool) or not isinstance(replicates, (int, np.integer)) \
            or replicates < 2:
        raise ValueError(f"a bootstrap needs at least 2 replicates, not {replicates!r}")
    if not 0.0 < level < 1.0:
        raise ValueError(f"the confidence level must lie between 0 and 1, not {level}")
    started = time.perf_counter()
    if scheduler:
        tasks = tasks_for(result, int(replicates), seed, chunks=4 * 16)
        rows, used = _dask(tasks, scheduler, connect_timeout)
        where = f"Dask cluster at {scheduler}"
    else:
        from .batch_run import usable_cores

        used = max(1, min(workers or usable_cores(), int(replicates)))
        tasks = tasks_for(result, int(replicates), seed, chunks=used * 4 if used > 1 else 1)
        rows = _local(tasks, used)
        where = f"{used} local process{'es' if used != 1 else ''}" if used > 1 else "this process"
    seconds = time.perf_counter() - started
    rows.sort(key=lambda row: row[0])
    names = [p.name for p in result.parameters if p.curve is None and p.free]
    names += list(result.derived)
    values = {name: np.array([row[1].get(name, math.nan) if row[1] else math.nan
                              for row in rows]) for name in names}
    failed = sum(1 for row in rows if row[1] is None)
    alpha = (1.0 - level) / 2.0
    intervals, sd = {}, {}
    for name, v in values.items():
        good = v[np.isfinite(v)]
        if good.size >= 2:
            intervals[name] = (float(np.quantile(good, alpha)),
                               float(np.quantile(good, 1.0 - alpha)))
            sd[name] = float(np.std(good, ddof=1))
        else:
            intervals[name] = (math.nan, math.nan)
            sd[name] = math.nan
    return Bootstrap(replicates=int(replicates), seed=seed, values=values, failed=failed,
                     intervals=intervals, sd=sd, seconds=seconds, workers=used, where=where,
                     level=level, errors=[row[2] for row in rows if row[2]])
