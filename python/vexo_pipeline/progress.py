"""One progress line on the terminal: items done, frames, rate and time left."""
import sys
import time


class ProgressBar:
    WIDTH = 28

    def __init__(self, total, noun, stream=None):
        self.total = total
        self.noun = noun
        self.stream = stream or sys.stderr
        self.done = 0
        self.frames = 0
        self.started = time.monotonic()
        self.live = self.stream.isatty()

    def advance(self, frames=0):
        self.done += 1
        self.frames += frames
        if self.live:
            self.stream.write("\r" + self.line())
            self.stream.flush()

    def line(self):
        elapsed = max(time.monotonic() - self.started, 1e-9)
        share = self.done / self.total if self.total else 1.0
        filled = int(self.WIDTH * share)
        bar = "#" * filled + "-" * (self.WIDTH - filled)
        left = elapsed * (1 - share) / share if share else float("nan")
        return (f"[{bar}] {self.done}/{self.total} {self.noun}, {self.frames} frames, "
                f"{self.frames / elapsed:.1f} frames/s, {_clock(left)} left ")

    def close(self):
        if self.live:
            self.stream.write("\n")
        else:
            self.stream.write(self.line().rstrip().replace(" 0:00:00 left", "") + "\n")
        self.stream.flush()


def _clock(seconds):
    if seconds != seconds:  # NaN: nothing done yet
        return "?"
    seconds = int(round(seconds))
    return f"{seconds // 3600}:{seconds // 60 % 60:02d}:{seconds % 60:02d}"
