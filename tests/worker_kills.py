"""Killing a Dask worker process in the middle of a run, as a crash or the out-of-memory killer would."""
import contextlib
import os
import signal
import threading
import time


def has_file(folder, matches):
    """Whether any file below `folder` has a name for which `matches(name)` holds."""
    return any(matches(name) for _, _, names in os.walk(folder) for name in names)


@contextlib.contextmanager
def worker_killed_when(client, key_prefix, ready, seconds=120):
    """SIGKILLs a worker that runs a task whose key starts with `key_prefix`, once `ready()` holds.

    Yields the list that receives the killed worker's address; the block runs the work.
    """
    pids = client.run(os.getpid)
    killed = []

    def watch():
        deadline = time.monotonic() + seconds
        while not killed and time.monotonic() < deadline:
            busy = [address for address, keys in client.processing().items()
                    if any(str(key).startswith(key_prefix) for key in keys)]
            if busy and ready():
                os.kill(pids[busy[0]], signal.SIGKILL)
                killed.append(busy[0])
            time.sleep(0.002)

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        yield killed
    finally:
        watcher.join()
        client.wait_for_workers(len(pids), timeout=60)
