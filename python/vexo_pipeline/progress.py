"""Progress of a run: workers report the windows and frames they finish, the terminal shows one bar.

Nothing polls the study's files: a task sends a small event to the scheduler
(at most a few per second per task), the run's client is subscribed to its
run's topic and advances the bar. Outside a Dask worker (a task function
called directly) nothing is sent.
"""
import sys
import threading
import time

from tqdm import tqdm

SEND_EVERY_SECONDS = 0.5
REDRAW_EVERY_SECONDS = 0.2
TICK_SECONDS = 1.0  # the bar is redrawn at least this often, so its clock runs before the first task reports


class WorkerProgress:
    """What one task has planned and finished, sent to the run's topic in batches.

    `planned` is the number of windows the task has found to do so far (a
    window found done already takes its planned one back): the first plan is
    sent at once, so the bar has a total before the first window finishes.
    """

    def __init__(self, topic):
        self.topic = topic
        self.planned = 0
        self.windows = 0
        self.frames = 0
        self.sent = time.monotonic()
        self.has_planned = False

    def plan(self, windows):
        self.planned += windows
        if not self.has_planned:
            self.has_planned = True
            self.flush()
        else:
            self.add()

    def add(self, windows=0, frames=0):
        self.windows += windows
        self.frames += frames
        if time.monotonic() - self.sent >= SEND_EVERY_SECONDS:
            self.flush()

    def flush(self):
        if self.topic and (self.planned or self.windows or self.frames):
            worker = _current_worker()
            if worker is not None:
                worker.log_event(self.topic, {"planned": self.planned, "windows": self.windows,
                                              "frames": self.frames})
        self.planned = self.windows = self.frames = 0
        self.sent = time.monotonic()


def _current_worker():
    from distributed import get_worker

    try:
        return get_worker()
    except ValueError:  # not running inside a worker
        return None


class RunProgress:
    """The terminal's bar: tasks done out of `total`, with the windows and frames the workers reported.

    The windows show as done/planned once the tasks report what they plan
    (the total known so far: each task plans its own windows).

    On a terminal the bar is redrawn in place, every TICK_SECONDS at least
    (the first window of a chain can take a minute: the workers load their
    models); elsewhere (a log file, a pipe) nothing is drawn. Used as a
    context manager around the run.
    """

    def __init__(self, client, topic, total, unit, stream=None):
        self.client = client
        self.topic = topic
        self.planned = 0
        self.windows = 0
        self.frames = 0
        self.started = time.monotonic()
        self.drawn = 0.0
        self.lock = threading.Lock()
        self.bar = tqdm(total=total, unit=unit, file=stream or sys.stderr, disable=None, dynamic_ncols=True,
                        smoothing=0.1, leave=True)
        self.stopped = threading.Event()
        self.ticker = threading.Thread(target=self._tick, name="vexo-progress", daemon=True)

    def __enter__(self):
        self.client.subscribe_topic(self.topic, self._reported)
        if not self.bar.disable:
            self.ticker.start()
        return self

    def __exit__(self, *exc):
        self.client.unsubscribe_topic(self.topic)
        self.stopped.set()
        if self.ticker.is_alive():
            self.ticker.join()
        self._describe()
        self.bar.close()
        return False

    def _tick(self):
        while not self.stopped.wait(TICK_SECONDS):
            with self.lock:
                self._describe()

    def task_done(self):
        with self.lock:
            self.bar.update(1)

    def _reported(self, event):
        _, message = event
        with self.lock:
            self.planned += message.get("planned", 0)
            self.windows += message.get("windows", 0)
            self.frames += message.get("frames", 0)
            if time.monotonic() - self.drawn >= REDRAW_EVERY_SECONDS:
                self._describe()

    def _describe(self):
        elapsed = max(time.monotonic() - self.started, 1e-9)
        windows = f"{self.windows}/{self.planned}" if self.planned else f"{self.windows}"
        self.bar.set_postfix_str(f"{windows} windows, {self.frames} frames, {self.frames / elapsed:.1f} frames/s")
        self.drawn = time.monotonic()
