"""What one Dask worker does for the measurement: a chain's windows read in time order, measured, written whole.

The per-second rows stream into a temporary file beside the chain's
per-second file as the windows are read (a row group per ROWS_PER_GROUP
rows), its per-hour sums are kept as they come, and both files are moved into
place at the end, the per-hour file last: a chain whose per-hour file holds
this run's settings is finished, and a rerun skips it. In between, the
chain's pictures and movement file are drawn from its per-second table. A worker killed in
the middle leaves only temporaries, which the next attempt removes.
"""
import contextlib
import os
import tempfile
from dataclasses import dataclass, field

import pyarrow as pa
import pyarrow.parquet as pq

from vexo_pipeline.extract.tasks import frames_per_second
from vexo_pipeline.files import remove_temporaries, write_whole
from vexo_pipeline.measure.frames import measure_window
from vexo_pipeline.measure.motion import window_frames, window_motion
from vexo_pipeline.measure.movement import movement_path, write_movement
from vexo_pipeline.measure.pictures import write_chain_pictures
from vexo_pipeline.measure.plan import WindowReader, chain_day, chain_name, windows_of, zone_paths
from vexo_pipeline.measure.seconds import SecondRows, Timing
from vexo_pipeline.measure.tables import (PER_HOUR, PER_SECOND, ROWS_PER_GROUP, HourTotals, chain_file,
                                          parquet_writer, second_schema, second_table, written_settings)
from vexo_pipeline.progress import WorkerProgress
from vexo_pipeline.track.plan import window_start


class ChainFailed(Exception):
    """A window of the chain could not be measured; the message names it."""


@dataclass(frozen=True)
class ChainJob:
    chain: object   # a review.plan.ReviewChain
    topic: str = None


@dataclass
class ChainMeasured:
    skipped: bool = False
    windows: int = 0
    frames: int = 0
    rows: int = 0
    lines: list = field(default_factory=list)


def chain_files(settings, date, camera, first_video):
    """(per-second file, per-hour file) of the chain."""
    day, name = chain_day(first_video), chain_name(date, camera)
    return (chain_file(settings.measures, PER_SECOND, camera, day, name),
            chain_file(settings.measures, PER_HOUR, camera, day, name))


def is_measured(settings, date, camera, first_video):
    wanted = settings.chain_settings(camera)
    return all(written_settings(path) == wanted for path in chain_files(settings, date, camera, first_video))


def measure_chain(job, settings):
    """Measures the chain into its two files unless they hold this run's settings already; a ChainMeasured."""
    chain = job.chain
    result = ChainMeasured(lines=[f"# {chain.label}"])
    if is_measured(settings, chain.date, chain.camera, chain.recordings[0]):
        result.skipped = True
        result.lines.append("# measured before with these settings: skipped")
        return result
    reader = WindowReader(settings)
    progress = WorkerProgress(job.topic)
    with ChainTables(settings, chain.date, chain.camera, chain.recordings[0], result) as tables:
        for window in windows_of(settings, chain):
            files = reader.files(window)
            if not files:
                result.lines.append(f"# window {window.name}: no annotation files")
                continue
            with _failing(window.name):
                timing = window_timing(settings, reader, window)
                with _frames(settings, reader, window) as image_of:
                    frames = tables.add(window.name, files, timing, image_of)
            progress.add(windows=1, frames=frames)
    progress.flush()
    return result


@contextlib.contextmanager
def _failing(name):
    """Names the window in what its measurement raised."""
    try:
        yield
    except Exception as error:
        raise ChainFailed(f"the window {name}: {type(error).__name__}: {error}") from error


def _frames(settings, reader, window):
    return window_frames(reader, window) if settings.motion else contextlib.nullcontext()


def window_timing(settings, reader, window):
    """Where the window's frames lie in time: from the settings for a tree, from the store's record for a store."""
    start = window_start(window.window)
    if not settings.stored:
        return Timing(window.recording, window.window, start, settings.fps, settings.frame_skip)
    store = reader.store_of(window)
    return Timing(window.recording, window.window, start, settings.fps or recording_fps(store.record["video_path"]),
                  int(store.record["settings"]["frame_skip"]))


def recording_fps(video_path):
    """The recording's frames per second, whole, as the extraction counts its frames."""
    fps = int(frames_per_second(video_path))
    if fps <= 0:
        raise ValueError(f"the recording {video_path} does not open, so its frame rate is unknown; give it with "
                         "--fps")
    return fps


class ChainTables:
    """A chain's two tables, written as its windows come in time order: used as a context manager.

    The per-second rows stream into a temporary beside the per-second file;
    on a clean exit it is moved into place, the chain's pictures (and movement
    file) are drawn from it, and the per-hour file is written last. On an
    exception the temporary is removed and nothing is moved.
    """

    def __init__(self, settings, date, camera, first_video, result):
        self.settings = settings
        self.camera = camera
        self.day, self.name = chain_day(first_video), chain_name(date, camera)
        self.second_path, self.hour_path = chain_files(settings, date, camera, first_video)
        self.result = result
        zones = [name for name, _ in settings.zones_of(camera)]
        self.wanted = settings.chain_settings(camera)
        self.scale = settings.scale.get(camera)
        self.schema = second_schema(zones, self.scale, self.wanted)
        self.hours = HourTotals(zones)
        self.seconds = SecondRows(zone_paths(settings.zones_of(camera)), settings.huddle_eps)
        self.waiting = []   # row tables not yet written
        self.timing = None  # the first measured window's Timing: the chain's frame rate and frame step

    def __enter__(self):
        for path in (self.second_path, self.hour_path):
            os.makedirs(os.path.dirname(path), exist_ok=True)
            name = os.path.basename(path)
            remove_temporaries(os.path.dirname(path), lambda found: found == name)
        handle, self.temporary = tempfile.mkstemp(dir=os.path.dirname(self.second_path),
                                                  prefix=f".{os.path.basename(self.second_path)}.", suffix=".tmp")
        self.file = os.fdopen(handle, "wb")
        self.writer = parquet_writer(self.file, self.schema)
        return self

    def add(self, name, files, timing, image_of=None):
        """Measures a window's files ((name, bytes) pairs); `image_of` gives a document's frame image for the
        motion score. Returns the frames measured."""
        frames = measure_window(files)
        motion = window_motion(files, timing, image_of) if image_of is not None else None
        self.timing = self.timing or timing
        self.result.windows += 1
        self.result.frames += frames.files
        self.result.lines.append(f"# window {name}: {frames.files} frames, {len(frames.pig)} pig masks")
        self._rows(self.seconds.add(frames, timing, motion))
        return frames.files

    def _rows(self, rows, last=False):
        if rows is not None and len(rows["second"]):
            self.hours.add(rows)
            self.waiting.append(second_table(rows, self.schema, self.scale))
            self.result.rows += len(rows["second"])
        if self.waiting and (last or sum(len(table) for table in self.waiting) >= ROWS_PER_GROUP):
            self.writer.write_table(pa.concat_tables(self.waiting), row_group_size=ROWS_PER_GROUP)
            self.waiting = []

    def __exit__(self, kind, error, trace):
        try:
            if kind is None:
                self._rows(self.seconds.finish(), last=True)
            self.writer.close()
            self.file.flush()
            os.fsync(self.file.fileno())
            self.file.close()
            if kind is None:
                os.chmod(self.temporary, 0o644)
                os.replace(self.temporary, self.second_path)
        finally:
            if os.path.exists(self.temporary):
                os.remove(self.temporary)
        if kind is None:
            self._write_views(pq.read_table(self.second_path))
            write_whole(self.hour_path, lambda file: pq.write_table(self.hours.table(self.wanted), file,
                                                                    compression="zstd"))
        return False

    def _write_views(self, table):
        """The chain's pictures and, when asked for, its movement file, drawn from its per-second table."""
        write_chain_pictures(table, self.settings.measures, self.camera, self.day, self.name)
        if self.settings.movement and self.timing is not None:
            write_movement(table, movement_path(self.settings.measures, self.camera, self.day, self.name),
                           self.timing.fps, self.timing.frame_skip)
