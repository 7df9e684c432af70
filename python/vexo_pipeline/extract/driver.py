"""A study's frame extraction on Dask: the windows and frames of the sequential run, in parallel.

`extract_study` writes under the output folder exactly what one
`VideoProcessor(...).process_videos_to_frames(VideoMetadata(...).get_filtered_video_dataframe())`
with the same settings writes, file for file, whatever the number of workers.
Unlike the sequential loop it does not stop at the first window that raises:
every other window is extracted, and the failures are reported at the end.
"""
import contextlib
import io
import logging
import os
import time
from dataclasses import dataclass, field, replace

import vexo_utils

from vexo_pipeline.engine import Task, TaskFailure, dask_client, run_bounded, run_id
from vexo_pipeline.extract.plan import check_time_step, read_record, recording_folders, recordings_of, skipped_lines
from vexo_pipeline.extract.tasks import extract_recording, first_crop_box, frames_per_second
from vexo_pipeline.files import OrderedSpool
from vexo_pipeline.lock import output_lock
from vexo_pipeline.progress import RunProgress


log = logging.getLogger(__name__)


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


def listed_recordings(settings):
    """How many recordings the catalogue lists before its filters (time of day, sample step, camera, top N)."""
    unfiltered = replace(settings, filter_start="", filter_end="\x7f", sample_step=0, top_n=-1, camera_number=None)
    return len(catalogue(unfiltered)[0])


def kept_line(settings, folders):
    """How many recordings the catalogue lists and how many of them its filters keep (those of `folders`)."""
    listed = listed_recordings(settings)
    kept = sum(len(folder.recordings) for folder in folders)
    return (f"the catalogue lists {listed} recording{'s' if listed != 1 else ''}; the filters (time of day "
            f"{settings.filter_start} to {settings.filter_end}, sample step {settings.sample_step}, top N "
            f"{settings.top_n}, camera {settings.camera_number or 'any'}) keep {kept}")


def plan_recordings(settings):
    """(the catalogued recordings grouped by window folder, the catalogue's printed lines).

    Raises NothingToExtract when the catalogue is empty, and TimeStepTooShort
    when a window is shorter than one frame of the first recording.
    """
    table, catalogue_lines = catalogue(settings)
    folders = recording_folders(recordings_of(table))
    if not folders:
        raise NothingToExtract(f"no recording catalogued in the subfolders {settings.subfolders()} of "
                               f"{settings.recordings} starting between {settings.filter_start} and "
                               f"{settings.filter_end}")
    first = folders[0].first.video_path
    check_time_step(settings, first, frames_per_second(first))
    return folders, catalogue_lines


def extract_study(settings, client=None, scheduler=None, workers=None, progress_stream=None, on_start=None):
    """Extracts every window of the study; returns an ExtractReport.

    Runs on `client` when given, else on the scheduler at `scheduler`, else on
    a LocalCluster of `workers` processes. Before anything is written, raises
    NothingToExtract when the catalogue is empty, extract.plan.TimeStepTooShort
    (a ValueError) when a window is shorter than one frame of the first
    recording, and lock.OutputBusy or lock.OutputUnwritable when another run
    writes to the output folder or it cannot be written. `on_start(client)` is
    called once the engine is up.
    """
    folders, catalogue_lines = plan_recordings(settings)
    with output_lock(settings.output), dask_client(client, scheduler, workers, on_start) as engine:
        kept = kept_line(settings, folders)
        log.info(kept)
        return _ExtractionRun(engine, settings, progress_stream).run(folders, [*catalogue_lines, f"# {kept}"])


class _ExtractionRun:
    """One run: recordings known complete from their record are skipped here; the others are tasks."""

    def __init__(self, client, settings, progress_stream):
        self.client = client
        self.settings = settings
        self.progress_stream = progress_stream
        self.report = ExtractReport()
        self.name = run_id()
        self.topic = f"vexo-extract-{self.name}"

    def run(self, folders, catalogue_lines):
        started = time.strftime("%Y%m%d-%H%M%S")
        os.makedirs(self.settings.output, exist_ok=True)
        spool = OrderedSpool(self.settings.output, f"vexo-extract-{started}.log")
        finished = False
        try:
            pending = [folder for folder in folders if not self._skipped_whole(folder, spool)]
            self._extract(pending, spool)
            finished = True
        finally:
            self.report.log_path = self._write_log(started, catalogue_lines, spool, finished)
            spool.discard()
        return self.report

    def _skipped_whole(self, folder, spool):
        """Whether the folder's record says every window is there; its log lines are then written here."""
        probes = read_record(self.settings, folder)
        if probes is None:
            return False
        for recording, probed in zip(folder.recordings, probes):
            lines = list(skipped_lines(self.settings, recording, probed))
            self.report.skipped += len(lines) - len(probed.lines)
            spool.add(recording.row, lines)
        return True

    def _extract(self, folders, spool):
        crops = self._crop_boxes(folders)
        tasks = (Task(folder, extract_recording, (folder, self.settings, crops.get(folder.camera), self.topic))
                 for folder in folders)
        with RunProgress(self.client, self.topic, len(folders), "recordings", self.progress_stream) as progress:
            for folder, result in run_bounded(self.client, tasks, self.name):
                progress.task_done()
                self._record(folder, result, spool)

    def _crop_boxes(self, folders):
        """camera -> the future of its crop box, for the cameras with windows to extract."""
        if not self.settings.crop:
            return {}
        by_camera = {}
        for folder in folders:
            by_camera.setdefault(folder.camera, []).append(folder)
        return {camera: self.client.submit(first_crop_box, camera, camera_folders, self.settings, pure=False,
                                           key=f"first_crop_box-{self.name}-{camera}")
                for camera, camera_folders in by_camera.items()}

    def _record(self, folder, result, spool):
        if isinstance(result, TaskFailure):
            for recording in folder.recordings:
                spool.add(recording.row, [f"# failed: {result}"])
            self.report.failures.append(Failure(folder.first.video_path, str(result)))
            return
        for row, lines in result.blocks.items():
            spool.add(row, lines)
        self.report.extracted += result.extracted
        self.report.skipped += result.skipped
        self.report.frames += result.frames
        self.report.failures += [Failure(what, error) for what, error in result.failures]

    def _write_log(self, started, catalogue_lines, spool, finished):
        tail = [] if finished else ["# interrupted: the blocks above are the recordings finished before; "
                                    "a rerun goes on where this run stopped"]
        tail += [f"# {self.report.extracted} windows extracted ({self.report.frames} frames), "
                 f"{self.report.skipped} skipped, {len(self.report.failures)} failed"]
        tail += [f"# failed: {failure.what}: {failure.error}" for failure in self.report.failures]
        path = os.path.join(self.settings.output, f"vexo-extract-{started}.log")
        spool.write_whole(path, catalogue_lines, tail)
        return path
