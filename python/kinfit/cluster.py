"""The connection to a Dask cluster for batches, run sheets and bootstraps.

A worker that cannot import kinfit dies on the first task it is sent, and
a cluster without workers never runs one: either way the job would wait for
ever. `connect` checks both before any task leaves.
"""
from __future__ import annotations

import importlib
from typing import Any


class ClusterError(RuntimeError):
    """The cluster cannot run kinfit's tasks; the message says why in one line."""


def connect(address: str, timeout: float) -> Any:
    """A client of the scheduler at `address` with at least one worker, all
    of whose workers import kinfit; waits at most `timeout` seconds for the
    scheduler and as long again for a worker."""
    try:
        from distributed import Client
    except ImportError:
        raise ClusterError("a Dask scheduler needs Dask's distributed package "
                           "(Debian: python3-distributed)") from None
    try:
        client = Client(address, timeout=f"{timeout}s")
    except (OSError, TimeoutError) as e:
        raise ClusterError(f"cannot reach the Dask scheduler at {address}: {e}") from None
    try:
        try:
            client.wait_for_workers(1, timeout=timeout)
        except TimeoutError:
            raise ClusterError(f"the Dask scheduler at {address} has no workers "
                               f"(waited {timeout:g} s)") from None
        try:
            # By name: unpickling a function of kinfit would kill such a worker.
            client.run(importlib.import_module, "kinfit")
        except ImportError as e:
            raise ClusterError(f"the workers of the Dask scheduler at {address} cannot "
                               f"import kinfit ({e}): start them with the package "
                               "installed or on their PYTHONPATH") from None
    except BaseException:
        client.close()
        raise
    return client
