"""One run at a time in an output folder: a lock file in it names the run that holds it.

Two runs writing one folder would extract, track or review the same windows
at once. A run takes the lock before any work and removes it at its end; the
lock file holds the host name and process id of its run, so a second run
names the first, and a lock left by a run that was killed (same host, its
process gone) is taken over. Taking the lock is also the check that the folder
can be created and written; a folder made only for the lock is removed again
when the run writes nothing into it.

The lock also fences the run's tasks: a task that outlives its run (a driver
killed while its tasks go on on a scheduler's workers) asks `HeldLock.check()`
before each commit, and stops without writing once another run has taken the
lock over.
"""
import contextlib
import json
import os
import socket
import time
import uuid
from dataclasses import dataclass

from vexo_pipeline.files import remove_empty_folders

LOCK_FILE = ".vexo-lock"
TAKE_OVER_ATTEMPTS = 3  # more only when other runs take over the same stale lock at the same moment


class OutputBusy(Exception):
    """Another run holds the output folder's lock."""


class OutputUnwritable(Exception):
    """The output folder cannot be created or written."""


class LockLost(Exception):
    """The run no longer holds its output folder's lock: another run took it over."""


@dataclass(frozen=True)
class HeldLock:
    """A run's hold on its output folder's lock, as its tasks carry it to the workers."""
    path: str
    run: str  # the id in the lock file

    def check(self):
        """Raises LockLost unless the lock file still names this run."""
        holder = _lock_id(_read(self.path))
        if holder != self.run:
            raise LockLost(f"{os.path.dirname(self.path)} was taken over by another run; this run's tasks stop "
                           f"without writing")


@contextlib.contextmanager
def output_lock(folder):
    """Holds the lock of `folder` (created when missing) for the block; yields its HeldLock."""
    folder = os.path.abspath(folder)
    existing = _existing_ancestor(folder)
    path = os.path.join(folder, LOCK_FILE)
    try:
        os.makedirs(folder, exist_ok=True)
        ours = _acquire(path)
    except BaseException as error:
        _remove_made(folder, existing)
        if isinstance(error, OSError):
            raise OutputUnwritable(f"cannot write to the output folder {folder}: {error.strerror}") from None
        raise
    try:
        yield HeldLock(path, _lock_id(ours))
    finally:
        _release(path, ours)
        _remove_made(folder, existing)


def _existing_ancestor(folder):
    while not os.path.lexists(folder):
        folder = os.path.dirname(folder)
    return folder


def _remove_made(folder, existing):
    """Removes the folders made below `existing` on the way to `folder`, as long as they are empty."""
    if folder != existing and os.path.isdir(folder):
        remove_empty_folders(folder, existing)


def _acquire(path):
    ours = json.dumps({"host": socket.gethostname(), "pid": os.getpid(),
                       "started": time.strftime("%Y-%m-%d %H:%M:%S"), "id": uuid.uuid4().hex})
    for _ in range(TAKE_OVER_ATTEMPTS):
        try:
            descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
        except FileExistsError:
            held = _read(path)
            if held is not None and not _is_stale(held):
                raise OutputBusy(_busy_message(path, held)) from None
            if held is not None:
                _remove_stale(path, held)
            continue
        with os.fdopen(descriptor, "w", encoding="utf-8") as file:
            file.write(ours)
        return ours
    raise OutputBusy(f"{os.path.dirname(path)} is locked by another run, which could not be told apart "
                     f"from a stale lock; if no run is writing there, remove {path}")


def _read(path):
    """The lock file's text, or None when it is gone."""
    try:
        with open(path, encoding="utf-8") as file:
            return file.read()
    except FileNotFoundError:
        return None


def _holder(text):
    """(host, pid, started) of a lock file's text; None for a lock whose writer has not finished it."""
    try:
        held = json.loads(text)
        return held["host"], int(held["pid"]), held["started"]
    except (ValueError, KeyError, TypeError):
        return None


def _lock_id(text):
    try:
        return json.loads(text)["id"]
    except (ValueError, KeyError, TypeError):
        return None


def _is_stale(text):
    holder = _holder(text)
    return holder is not None and holder[0] == socket.gethostname() and not process_exists(holder[1])


def process_exists(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # it exists, as another user's
        return True
    return True


def _busy_message(path, text):
    holder = _holder(text)
    if holder is None:
        return f"{os.path.dirname(path)} is being locked by another run; if no run is writing there, remove {path}"
    host, pid, started = holder
    return (f"{os.path.dirname(path)} is in use by another run (process {pid} on {host}, started {started}); "
            f"if that run is gone, remove {path}")


def _remove_stale(path, text):
    """Removes the stale lock `text`, and nothing else: a run that took it over a moment ago keeps its own."""
    aside = f"{path}.{uuid.uuid4().hex}.stale"
    try:
        os.rename(path, aside)
    except FileNotFoundError:  # another run removed it first
        return
    if _read(aside) == text:
        os.remove(aside)
    else:
        os.rename(aside, path)


def _release(path, ours):
    if _read(path) == ours:
        os.remove(path)
