"""A study's frame extraction on Dask: the windows and frames of the sequential run, in parallel.

`extract_study` writes under the output folder exactly what one
`VideoProcessor(...).process_videos_to_frames(VideoMetadata(...).get_filtered_video_dataframe())`
with the same settings writes, file for file, whatever the number of workers.
Unlike the sequential loop it does not stop at the first window that raises:
every other window is extracted, and the failures are reported at the end.
"""
import contextlib
import io
import os
import time
from dataclasses import dataclass, field

import vexo_utils

from vexo_pipeline.engine import TaskFailure, completed, dask_client
from vexo_pipeline.extract_plan import pending_by_camera, recordings_of, windows_of
from vexo_pipeline.extract_tasks import extract_window, first_crop_box, probe_duration
from vexo_pipeline.files import write_text_whole
from vexo_pipeline.progress import ProgressBar


class NothingToExtract(Exception):
    """The catalogue lists no recording for these settings."""


@dataclass(frozen=True)
class ExtractSettings:
    """The catalogue's and the frame extraction's fields, with the module's defaults."""
    recordings: str
    output: str
    folders: tuple = None           # subfolders of `recordings`; None: every one, sorted
    filter_start: str = "06:00:00"
    filter_end: str = "17:00:00"
    sample_step: int = 3
    top_n: int = -1
    camera_number: str = None
    time_step: object = 0.1         # minutes
    resize_dim: tuple = None        # (0, height) to resize
    frame_skip: int = 1
    left_crop: object = False       # True: left of the marker; None: the marker's own box
    crop: bool = True

    def subfolders(self):
        if self.folders is not None:
            return list(self.folders)
        return sorted(entry.name for entry in os.scandir(self.recordings) if entry.is_dir())


@dataclass
class Failure:
    what: str       # a window folder or a recording path
    error: str


@dataclass
class ExtractReport:
    extracted: int = 0
    skipped: int = 0
    frames: int = 0
    failures: list = field(default_factory=list)
    log_path: str = None


def catalogue(settings):
    """(catalogue table, its printed line)."""
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        table = vexo_utils.VideoMetadata(settings.recordings, settings.subfolders(), settings.filter_start,
                                         settings.filter_end, settings.sample_step, settings.top_n,
                                         camera_number=settings.camera_number).get_filtered_video_dataframe()
    return table, printed.getvalue().splitlines()


def extract_study(settings, client=None, scheduler=None, workers=None, progress_stream=None, on_start=None):
    """Extracts every window of the study; returns an ExtractReport.

    Runs on `client` when given, else on the scheduler at `scheduler`, else on
    a LocalCluster of `workers` processes. Raises NothingToExtract when the
    catalogue is empty (before anything is written). `on_start(client)` is
    called once the engine is up.
    """
    table, catalogue_lines = catalogue(settings)
    recordings = recordings_of(table)
    if not recordings:
        raise NothingToExtract(f"no recording catalogued in the subfolders {settings.subfolders()} of "
                               f"{settings.recordings} starting between {settings.filter_start} and "
                               f"{settings.filter_end}")
    with dask_client(client, scheduler, workers, on_start) as engine:
        return _ExtractionRun(engine, settings, recordings, progress_stream).run(catalogue_lines)


class _ExtractionRun:
    def __init__(self, client, settings, recordings, progress_stream):
        self.client = client
        self.settings = settings
        self.recordings = recordings
        self.progress_stream = progress_stream
        self.report = ExtractReport()
        self.blocks = {}          # (row, window number) or (row,) -> printed lines, for the log

    def run(self, catalogue_lines):
        started = time.strftime("%Y%m%d-%H%M%S")
        windows = self._probe_recordings()
        futures = self._submit_windows(windows)
        self._collect(windows, futures)
        self.report.log_path = self._write_log(started, catalogue_lines, windows)
        return self.report

    def _probe_recordings(self):
        """recording row -> its windows; recordings that cannot be opened are failures with no window."""
        futures = {rec.row: self.client.submit(probe_duration, rec.video_path, self.settings, pure=False)
                   for rec in self.recordings}
        windows = {}
        for row, result in completed(futures):
            recording = self.recordings[row]
            windows[row] = []
            if isinstance(result, TaskFailure):
                self.report.failures.append(Failure(recording.video_path, str(result)))
                continue
            minutes, self.blocks[(row,)] = result
            if minutes == 0 and isinstance(minutes, int):
                self.report.failures.append(Failure(recording.video_path, "the recording could not be opened"))
            windows[row] = windows_of(recording, minutes, self.settings)
        return windows

    def _submit_windows(self, windows):
        """window -> future of its extraction; complete windows get none."""
        in_order = [window for row in sorted(windows) for window in windows[row]]
        futures = {}
        for camera, pending in pending_by_camera(in_order).items():
            crop = None
            if self.settings.crop:
                crop = self.client.submit(first_crop_box, camera, pending, self.settings, pure=False)
            for position, window in enumerate(pending):
                futures[window] = self.client.submit(extract_window, window, self.settings, crop, position,
                                                     pure=False)
        return futures

    def _collect(self, windows, futures):
        bar = ProgressBar(len(futures), "windows", self.progress_stream)
        by_window = {}
        for window, result in completed(futures):
            by_window[window] = result
            if isinstance(result, TaskFailure):
                self.report.failures.append(Failure(window.folder, str(result)))
                bar.advance()
            else:
                self.report.extracted += 1
                self.report.frames += result.frames
                bar.advance(result.frames)
        bar.close()
        for row, row_windows in windows.items():
            for number, window in enumerate(row_windows):
                result = by_window.get(window)
                if result is None:
                    self.report.skipped += 1
                    self.blocks[(row, number)] = [f"Skipping {window.folder}, already exists."]
                elif isinstance(result, TaskFailure):
                    self.blocks[(row, number)] = [f"# failed: {result}"]
                else:
                    self.blocks[(row, number)] = result.lines

    def _write_log(self, started, catalogue_lines, windows):
        lines = list(catalogue_lines)
        for row in sorted(windows):
            lines += self.blocks.get((row,), [])
            for number in range(len(windows[row])):
                lines += self.blocks[(row, number)]
        lines.append(f"# {self.report.extracted} windows extracted ({self.report.frames} frames), "
                     f"{self.report.skipped} skipped, {len(self.report.failures)} failed")
        lines += [f"# failed: {failure.what}: {failure.error}" for failure in self.report.failures]
        os.makedirs(self.settings.output, exist_ok=True)
        path = os.path.join(self.settings.output, f"vexo-extract-{started}.log")
        write_text_whole(path, "\n".join(lines) + "\n")
        return path
