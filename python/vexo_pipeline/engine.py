"""The Dask side: which cluster runs the tasks, how many are in flight, and collecting what they return.

Without a scheduler address the work runs on a `LocalCluster` of worker
processes on this machine (one per core by default); with one, on that
scheduler's workers, which must see the study's folders at the same paths. A
caller of the API may hand in any `distributed.Client` instead (a SLURM or
Kubernetes cluster of their own).

A study is millions of windows: the commands hand the scheduler tasks of a
recording or a chain each, and only a few per worker thread at a time, topped
up as they finish, so neither the scheduler nor this process holds the study.
"""
import contextlib
import importlib.util
import logging
import os
import time
import uuid
from dataclasses import dataclass

from distributed import Client, LocalCluster, as_completed

CONNECT_TIMEOUT_SECONDS = 10
TASKS_PER_THREAD = 3
MIN_IN_FLIGHT = 4
RECOUNT_SECONDS = 5.0  # a cluster that scales up gets more tasks in flight


class EngineUnavailable(Exception):
    """The scheduler named by the caller cannot be reached."""


@contextlib.contextmanager
def dask_client(client=None, scheduler=None, workers=None, on_start=None):
    """Yields `client` as given, or one connected to `scheduler`, or to a new LocalCluster.

    What this function starts it also stops; a client passed in is left open.
    `on_start(client)`, when given, is called once the engine is up.
    """
    with contextlib.ExitStack() as stack:
        if client is None and scheduler is not None:
            try:
                client = Client(scheduler, timeout=CONNECT_TIMEOUT_SECONDS)
            except (OSError, TimeoutError, ValueError) as error:  # ValueError: not an address
                raise EngineUnavailable(f"cannot reach the Dask scheduler at {scheduler}: {error}") from None
            stack.enter_context(client)
        elif client is None:
            cluster = stack.enter_context(_local_cluster(workers))
            client = stack.enter_context(Client(cluster))
        if on_start is not None:
            on_start(client)
        yield client


def _local_cluster(workers):
    # Any free port: a second cluster on this machine (another run, a notebook) must not collide.
    return LocalCluster(n_workers=workers or os.cpu_count() or 1, threads_per_worker=1, processes=True,
                        host="127.0.0.1", dashboard_address=":0", silence_logs=logging.ERROR)


def dashboard_link(client, local):
    """The dashboard's address, or None when there is none to see.

    The scheduler serves its web pages in any case; they show the dashboard only
    where bokeh is installed, which for a local cluster is this environment.
    """
    services = client.scheduler_info().get("services", {})
    if "dashboard" not in services or (local and importlib.util.find_spec("bokeh") is None):
        return None
    return client.dashboard_link


class TaskFailure:
    """What a task raised, as the run reports it."""

    def __init__(self, error):
        self.error = error

    def __str__(self):
        return f"{type(self.error).__name__}: {self.error}"


@dataclass(frozen=True)
class Task:
    """One call to run on a worker; `tag` is what the caller gets back beside its result."""
    tag: object
    function: object
    args: tuple = ()
    name: str = None  # the key's prefix, shown on the dashboard; the function's name by default

    def key(self, run):
        return f"{self.name or self.function.__name__}-{run}-{uuid.uuid4().hex}"


def run_id():
    """A name no other run shares, even two started in the same second on one scheduler."""
    return uuid.uuid4().hex[:12]


def run_bounded(client, tasks, run=None):
    """Yields (tag, result) for each Task of the iterable `tasks` as it finishes.

    At most a few tasks per worker thread are submitted at a time; the next
    ones are taken from `tasks` as earlier ones finish, and each result is
    released as soon as it is yielded. The result of a task that raised (or
    whose worker died too often) is a TaskFailure: one failed task never stops
    the others.
    """
    run = run or run_id()
    pending = iter(tasks)
    tags = {}
    queue = as_completed()
    limit = _InFlightLimit(client)

    def top_up():
        while len(tags) < limit.value():
            task = next(pending, None)
            if task is None:
                return
            future = client.submit(task.function, *task.args, key=task.key(run), pure=False)
            tags[future] = task.tag
            queue.add(future)

    top_up()
    for future in queue:
        tag = tags.pop(future)
        result = TaskFailure(future.exception()) if future.status == "error" else future.result()
        future.release()
        top_up()
        yield tag, result


class _InFlightLimit:
    def __init__(self, client):
        self.client = client
        self.counted = None
        self.limit = MIN_IN_FLIGHT

    def value(self):
        now = time.monotonic()
        if self.counted is None or now - self.counted > RECOUNT_SECONDS:
            threads = sum(self.client.nthreads().values())
            self.limit = max(MIN_IN_FLIGHT, TASKS_PER_THREAD * threads)
            self.counted = now
        return self.limit
