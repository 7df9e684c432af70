"""Printed lines of one task, kept apart from every other task's.

The module prints through the host's `print`, that is to `sys.stdout` at call
time. A worker may run several tasks at once in threads, so swapping
`sys.stdout` for one task would mix in another's lines: instead the stream is
replaced once per process by a writer that sends each thread's text to the
buffer that thread opened, and everything else to the original stream.
"""
import contextlib
import io
import sys
import threading


class _PerThreadStream(io.TextIOBase):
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

    def isatty(self):
        return False

    @contextlib.contextmanager
    def collecting(self):
        previous = getattr(self._local, "buffer", None)
        self._local.buffer = buffer = io.StringIO()
        try:
            yield buffer
        finally:
            self._local.buffer = previous


_install_lock = threading.Lock()


def _per_thread(name):
    with _install_lock:
        stream = getattr(sys, name)
        if not isinstance(stream, _PerThreadStream):
            stream = _PerThreadStream(stream)
            setattr(sys, name, stream)
        return stream


@contextlib.contextmanager
def printed_lines(with_stderr=False):
    """Collects what this thread prints inside the block; yields a list filled on exit.

    With `with_stderr`, what it writes to standard error is kept apart from the
    terminal too, and its lines join the list, except the redrawn lines of
    progress bars (those holding a carriage return).
    """
    lines = []
    with contextlib.ExitStack() as stack:
        out = stack.enter_context(_per_thread("stdout").collecting())
        err = stack.enter_context(_per_thread("stderr").collecting()) if with_stderr else None
        try:
            yield lines
        finally:
            lines.extend(out.getvalue().splitlines())
            if err is not None:
                lines.extend(line for line in err.getvalue().split("\n") if line and "\r" not in line)
