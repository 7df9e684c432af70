"""Printed lines of one task, kept apart from every other task's.

The module prints through the host's `print`, that is to `sys.stdout` at call
time. A worker may run several tasks at once in threads, so swapping
`sys.stdout` for one task would mix in another's lines: instead `sys.stdout` is
replaced once per process by a writer that sends each thread's text to the
buffer that thread opened, and everything else to the original stream.
"""
import contextlib
import io
import sys
import threading


class _PerThreadStdout(io.TextIOBase):
    def __init__(self, fallback):
        self._fallback = fallback
        self._local = threading.local()

    def _target(self):
        return getattr(self._local, "buffer", None) or self._fallback

    def write(self, text):
        return self._target().write(text)

    def flush(self):
        self._target().flush()

    def writable(self):
        return True

    @contextlib.contextmanager
    def collecting(self):
        previous = getattr(self._local, "buffer", None)
        self._local.buffer = buffer = io.StringIO()
        try:
            yield buffer
        finally:
            self._local.buffer = previous


_install_lock = threading.Lock()


def _per_thread_stdout():
    with _install_lock:
        if not isinstance(sys.stdout, _PerThreadStdout):
            sys.stdout = _PerThreadStdout(sys.stdout)
        return sys.stdout


@contextlib.contextmanager
def printed_lines():
    """Collects what this thread prints inside the block; yields a list filled on exit."""
    lines = []
    with _per_thread_stdout().collecting() as buffer:
        try:
            yield lines
        finally:
            lines.extend(buffer.getvalue().splitlines())
