"""What one Dask worker does for the measurement: a chain's windows read in time order, measured, written whole.

The per-second rows stream into a temporary file beside the chain's
per-second file as the windows are read (a row group per ROWS_PER_GROUP
rows), its per-hour sums are kept as they come, and both files are moved into
place at the end, the per-hour file last: a chain whose per-hour file holds
this run's settings is finished, and a rerun skips it. In between, the
chain's pictures and movement file are drawn from its per-second table. A worker killed in
the middle leaves only temporaries, which the next attempt removes.
"""
import os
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


def chain_files(settings, chain):
    """(per-second file, per-hour file) of the chain."""
    day, name = chain_day(chain), chain_name(chain)
    return (chain_file(settings.measures, PER_SECOND, chain.camera, day, name),
            chain_file(settings.measures, PER_HOUR, chain.camera, day, name))


def is_measured(settings, chain):
    wanted = settings.chain_settings(chain.camera)
    return all(written_settings(path) == wanted for path in chain_files(settings, chain))


def measure_chain(job, settings):
    """Measures the chain into its two files unless they hold this run's settings already; a ChainMeasured."""
    chain = job.chain
    result = ChainMeasured(lines=[f"# {chain.label}"])
    if is_measured(settings, chain):
        result.skipped = True
        result.lines.append("# measured before with these settings: skipped")
        return result
    second_path, hour_path = chain_files(settings, chain)
    for path in (second_path, hour_path):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        name = os.path.basename(path)
        remove_temporaries(os.path.dirname(path), lambda found: found == name)
    wanted = settings.chain_settings(chain.camera)
    scale = settings.scale.get(chain.camera)
    schema = second_schema([name for name, _ in settings.zones_of(chain.camera)], scale, wanted)
    hours = HourTotals(name for name, _ in settings.zones_of(chain.camera))
    measuring = _ChainMeasuring(job, settings, schema, scale, hours, result)
    write_whole(second_path, measuring.write)
    _write_views(settings, chain, pq.read_table(second_path), measuring.timing)
    write_whole(hour_path, lambda file: pq.write_table(hours.table(wanted), file, compression="zstd"))
    return result


def _write_views(settings, chain, table, timing):
    """The chain's pictures and, when asked for, its movement file, drawn from its per-second table."""
    day, name = chain_day(chain), chain_name(chain)
    write_chain_pictures(table, settings.measures, chain.camera, day, name)
    if settings.movement and timing is not None:
        write_movement(table, movement_path(settings.measures, chain.camera, day, name), timing.fps,
                       timing.frame_skip)


class _ChainMeasuring:
    def __init__(self, job, settings, schema, scale, hours, result):
        self.job = job
        self.settings = settings
        self.schema = schema
        self.scale = scale
        self.hours = hours
        self.result = result
        self.reader = WindowReader(settings)
        self.seconds = SecondRows(zone_paths(settings.zones_of(job.chain.camera)), settings.huddle_eps)
        self.waiting = []  # row tables not yet written
        self.fps = {}      # recording -> frames per second
        self.timing = None  # the first measured window's Timing: the chain's frame rate and frame step

    def write(self, file):
        progress = WorkerProgress(self.job.topic)
        with parquet_writer(file, self.schema) as writer:
            for window in windows_of(self.settings, self.job.chain):
                frames = self._window(window, writer)
                progress.add(windows=1, frames=frames)
            self._rows(self.seconds.finish(), writer, last=True)
        progress.flush()

    def _window(self, window, writer):
        files = self.reader.files(window)
        if not files:
            self.result.lines.append(f"# window {window.name}: no annotation files")
            return 0
        try:
            frames = measure_window(files)
            timing = self._timing(window)
            motion = self._motion(window, files, timing)
        except Exception as error:
            raise ChainFailed(f"the window {window.name}: {type(error).__name__}: {error}") from error
        self.timing = self.timing or timing
        self.result.windows += 1
        self.result.frames += frames.files
        self.result.lines.append(f"# window {window.name}: {frames.files} frames, {len(frames.pig)} pig masks")
        self._rows(self.seconds.add(frames, timing, motion), writer)
        return frames.files

    def _motion(self, window, files, timing):
        if not self.settings.motion:
            return None
        with window_frames(self.reader, window) as image_of:
            return window_motion(files, timing, image_of)

    def _timing(self, window):
        start = window_start(window.window)
        if not self.settings.stored:
            return Timing(window.recording, window.window, start, self.settings.fps, self.settings.frame_skip)
        store = self.reader.store_of(window)
        return Timing(window.recording, window.window, start, self._fps(store, window.recording),
                      int(store.record["settings"]["frame_skip"]))

    def _fps(self, store, recording):
        if self.settings.fps is not None:
            return self.settings.fps
        if recording not in self.fps:
            fps = int(frames_per_second(store.record["video_path"]))  # whole, as the extraction counts frames
            if fps <= 0:
                raise ValueError(f"the recording {store.record['video_path']} does not open, so its frame rate is "
                                 "unknown; give it with --fps")
            self.fps[recording] = fps
        return self.fps[recording]

    def _rows(self, rows, writer, last=False):
        if rows is not None and len(rows):
            self.hours.add(rows)
            self.waiting.append(second_table(rows, self.schema, self.scale))
            self.result.rows += len(rows)
        if self.waiting and (last or sum(len(table) for table in self.waiting) >= ROWS_PER_GROUP):
            writer.write_table(pa.concat_tables(self.waiting), row_group_size=ROWS_PER_GROUP)
            self.waiting = []
