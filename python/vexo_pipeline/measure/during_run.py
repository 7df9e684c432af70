"""`vexo run --measure`: a chain's tables measured as its windows are stored, while their frames are in scratch.

The tables are those `vexo measure --motion OUT` writes, byte for byte: the same settings, the same windows in the same order, the
motion score from the same frames. A window stored by an earlier run is
measured from its store with its frames extracted again, but only when the
chain's tables must be written at all: when this run stores a window of the
chain, or when the chain has no tables with these settings yet.
"""
import os

from vexo_pipeline.measure.motion import window_frames
from vexo_pipeline.measure.plan import MeasureSettings, WindowReader
from vexo_pipeline.measure.tasks import ChainMeasured, ChainTables, is_measured, window_timing
from vexo_pipeline.review.plan import ChainWindow
from vexo_pipeline.store import archive_path

RUN_MEASURES = "measures"  # OUT/measures


def run_measures(out):
    return os.path.join(out, RUN_MEASURES)


class RunChainMeasure:
    """Fed each window of a run's chain in time order (`stored` for one stored before, `stored_now` for one this
    run stored); `finish()` writes the tables. A run stopped before leaves a temporary, which the next
    measurement of the chain removes."""

    def __init__(self, out, date, camera, first_video):
        self.settings = MeasureSettings(out, run_measures(out), stored=True, motion=True)
        self.date, self.camera, self.first_video = date, camera, first_video
        self.reader = WindowReader(self.settings)
        self.waiting = []   # ChainWindow of windows stored before, not measured yet
        self.tables = None  # the open ChainTables, once a window of this run came

    def stored(self, video, name):
        self.waiting.append(self._window(video, name))

    def stored_now(self, video, name, frames_folder):
        """A window this run stored, its frames still in `frames_folder`."""
        self._open()
        self._measure(self._window(video, name), lambda document: os.path.join(
            frames_folder, os.path.basename(document["image_path"])))

    def finish(self):
        if self.tables is None and self.waiting and not is_measured(self.settings, self.date, self.camera,
                                                                    self.first_video):
            self._open()
        if self.tables is not None:
            self._catch_up()
            self.tables.__exit__(None, None, None)
            self.tables = None

    def _open(self):
        if self.tables is None:
            self.tables = ChainTables(self.settings, self.date, self.camera, self.first_video, ChainMeasured())
            self.tables.__enter__()
        self._catch_up()

    def _catch_up(self):
        for window in self.waiting:
            with window_frames(self.reader, window) as image_of:
                self._measure(window, image_of)
        self.waiting = []

    def _measure(self, window, image_of):
        files = self.reader.files(window)
        if files:
            self.tables.add(window.name, files, window_timing(self.settings, self.reader, window), image_of)

    def _window(self, video, name):
        return ChainWindow(self.date, video, name, f"{archive_path(self.settings.source, self.date, video)}/{name}",
                           stored=True)
