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
import asyncio
import concurrent.futures
import contextlib
import importlib.util
import logging
import os
import signal
import threading
import time
import uuid
from dataclasses import dataclass
from multiprocessing import resource_tracker

from distributed import Client, LocalCluster, WorkerPlugin, as_completed
from distributed.comm import CommClosedError, connect, parse_address
from distributed.comm.registry import get_backend
from distributed.security import Security

CONNECT_TIMEOUT_SECONDS = 10  # the connection, the handshake and the scheduler's first answer together
TASKS_PER_THREAD = 3
MIN_IN_FLIGHT = 4
RECOUNT_SECONDS = 5.0  # a cluster that scales up gets more tasks in flight


log = logging.getLogger(__name__)


class EngineUnavailable(Exception):
    """The scheduler named by the caller cannot be reached, or what answers there is not a Dask scheduler."""


@contextlib.contextmanager
def dask_client(client=None, scheduler=None, workers=None, on_start=None):
    """Yields `client` as given, or one connected to `scheduler`, or to a new LocalCluster.

    What this function starts it also stops; a client passed in is left open.
    `on_start(client)`, when given, is called once the engine is up.
    """
    with contextlib.ExitStack() as stack:
        if client is None and scheduler is not None:
            check_scheduler(scheduler)
            try:
                client = Client(scheduler, timeout=CONNECT_TIMEOUT_SECONDS)
            except (OSError, TimeoutError) as error:
                raise EngineUnavailable(f"cannot reach the Dask scheduler at {scheduler}: {error}") from None
            stack.enter_context(client)
        elif client is None:
            client = _local_client(stack, workers or os.cpu_count() or 1)
        if on_start is not None:
            on_start(client)
        yield client


def check_scheduler(address):
    """Raises EngineUnavailable unless a Dask scheduler at `address` answers within the connect timeout.

    A client's own connection waits without limit for the handshake of
    whatever listens there (a web server never answers it), and reads an
    answer in another protocol as the length of a message to allocate.
    """
    unreachable = f"cannot reach the Dask scheduler at {address}"
    try:
        scheme, _ = parse_address(address)
        backend = get_backend(scheme)
    except ValueError as error:
        raise EngineUnavailable(f"{unreachable}: {_one_line(error)}") from None
    try:
        backend.get_connector()
    except Exception:  # the transport's package is missing or does not fit this installation
        raise EngineUnavailable(f"{unreachable}: {scheme}:// connections are not available here") from None
    with concurrent.futures.ThreadPoolExecutor(1) as pool:  # the caller's thread may be running an event loop
        try:
            identity = pool.submit(asyncio.run, _identity(address)).result()
        except (asyncio.TimeoutError, CommClosedError):  # connected, and no answer came, or it hung up
            identity = None
        except (ValueError, OSError) as error:
            raise EngineUnavailable(f"{unreachable}: {_one_line(error)}") from None
        except Exception:  # connected, and it answers in another protocol
            identity = None
    if not (isinstance(identity, dict) and identity.get("type") == "Scheduler"):
        raise EngineUnavailable(f"what answers at {address} is not a Dask scheduler")


async def _identity(address):
    """The scheduler's identity. The connection gets most of the time: when the whole times out, it was made."""
    async def ask():
        comm = await connect(address, timeout=CONNECT_TIMEOUT_SECONDS * 0.8,
                             **Security().get_connection_args("client"))
        try:
            await comm.write({"op": "identity", "reply": True})
            return await comm.read()
        finally:
            comm.abort()

    return await asyncio.wait_for(ask(), CONNECT_TIMEOUT_SECONDS)


def _one_line(error):
    return " ".join(str(error).split()) or type(error).__name__


def _local_client(stack, workers):
    """A client of a new LocalCluster of `workers` processes, both closed by `stack`.

    The terminal is the run's: the workers never see its Ctrl-C (the run
    stops them itself, without their tracebacks), and neither their log
    records nor anything else they write reach it (a failed task is the run's
    to report). A Ctrl-C or SIGTERM during the start-up is acted on once the
    cluster is up, so that what was started is stopped.
    """
    log.info("starting %d local Dask worker%s...", workers, "s" if workers > 1 else "")
    with _stop_signals_held():
        # Any free port: a second cluster on this machine (another run, a notebook) must not collide.
        cluster = stack.enter_context(LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                                   host="127.0.0.1", dashboard_address=":0",
                                                   silence_logs=logging.CRITICAL))
        client = stack.enter_context(Client(cluster))
        client.register_plugin(_OutputAside())
        client.register_plugin(_ThreadLockedBars())
        return client


class _OutputAside(WorkerPlugin):
    """Points a worker process's standard output and error at the null device (also a restarted worker's)."""
    name = "vexo-output-aside"

    def setup(self, worker):
        null = os.open(os.devnull, os.O_WRONLY)
        os.dup2(null, 1)
        os.dup2(null, 2)
        os.close(null)


class _ThreadLockedBars(WorkerPlugin):
    """Gives a worker's progress bars (a model's loader draws some) a thread lock instead of a process lock.

    tqdm's default lock is a named semaphore, registered with the run's
    resource tracker: a worker stopped on a Ctrl-C does not unregister it, and
    the tracker warns of a leaked semaphore after the prompt.
    """
    name = "vexo-thread-locked-bars"

    def setup(self, worker):
        from tqdm import tqdm

        tqdm.set_lock(threading.RLock())


@contextlib.contextmanager
def _stop_signals_held():
    """Holds Ctrl-C and SIGTERM back until the block ends; what starts inside never takes a Ctrl-C.

    SIGINT is blocked in the threads started inside (the cluster's event loop
    thread, the threads it starts the worker processes from, also for a
    worker's restart) and so in those processes; SIGTERM stays theirs, as
    their nanny stops them with it. A signal received inside the block is
    raised again at its end, with the handler in place before. Outside the
    main thread nothing is changed.
    """
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    # Starting the resource tracker unblocks SIGINT in the thread that starts it: it must not be one of those.
    resource_tracker.ensure_running()
    received = []
    previous = {number: signal.signal(number, lambda number, frame: received.append(number))
                for number in (signal.SIGINT, signal.SIGTERM)}
    mask = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, mask)
        for number, handler in previous.items():
            signal.signal(number, handler)
    for number in dict.fromkeys(received):
        signal.raise_signal(number)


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
