"""Tracking a whole study on Dask: every camera's windows chained with the caller's models, resumable.

`track_study` finds the windows that `vexo extract` wrote, groups them into
chains (one camera, one date, in time order) and runs each chain as one Dask
task; chains run in parallel, and each worker builds the models once (from the
picklable `model_factory`) for every window it tracks. Complete windows are
skipped, so a rerun resumes every chain at its first incomplete window.
"""
import csv
import io
import os
import time
from dataclasses import asdict, dataclass, field, fields

from vexo_pipeline.engine import TaskFailure, completed, dask_client
from vexo_pipeline.files import write_text_whole
from vexo_pipeline.progress import ProgressBar
from vexo_pipeline.track_plan import chains_of, find_windows
from vexo_pipeline.track_tasks import WindowRow, read_window_record, track_chain

SUMMARY_FILE = "vexo-track-summary.csv"
POLL_SECONDS = 0.5


class NothingToTrack(Exception):
    """FRAMES holds no window folder."""


@dataclass(frozen=True)
class TrackSettings:
    frames: str
    annotations: str
    pigs: int = 10
    seed_step: int = 10
    pen: str = None                  # the pen file of every camera without one of its own
    camera_pens: tuple = ()          # (camera, pen file) pairs
    stack_min_frame: int = 500       # find_boxes_with_small_area_from_last_video's settings
    stack_area: int = 100
    stack_min_count: int = 100

    def pen_for(self, camera):
        return dict(self.camera_pens).get(camera, self.pen)


@dataclass
class TrackReport:
    rows: list = field(default_factory=list)     # WindowRow per window, chains in order
    tracked: int = 0                             # windows tracked by this run
    propagated: int = 0                          # frames propagated by this run
    failures: list = field(default_factory=list)
    summary_path: str = None
    log_path: str = None


@dataclass
class ChainFailure:
    what: str
    error: str


def plan_chains(settings):
    chains = chains_of(find_windows(settings.frames, settings.annotations))
    if not chains:
        raise NothingToTrack(f"no window folder (<date>/<video>/<start>min_to_<end>min/) in {settings.frames}")
    return chains


def track_study(settings, model_factory, client=None, scheduler=None, workers=None, progress_stream=None,
                on_start=None):
    """Tracks every incomplete window of the study; returns a TrackReport.

    `model_factory()` runs on the workers and returns a `vexo_pipeline.models.TrackingModels`.
    """
    chains = plan_chains(settings)
    with dask_client(client, scheduler, workers, on_start) as engine:
        return _TrackingRun(engine, settings, chains, progress_stream).run(model_factory)


class _TrackingRun:
    def __init__(self, client, settings, chains, progress_stream):
        self.client = client
        self.settings = settings
        self.chains = chains
        self.progress_stream = progress_stream
        self.report = TrackReport()

    def run(self, model_factory):
        started = time.strftime("%Y%m%d-%H%M%S")
        futures = {chain: self.client.submit(track_chain, chain, self.settings, model_factory, pure=False,
                                             key=f"track-chain-{chain.date}-{chain.camera}-{started}")
                   for chain in self.chains}
        self._follow(futures)
        lines = self._collect(futures)
        os.makedirs(self.settings.annotations, exist_ok=True)
        self.report.summary_path = self._write_summary()
        self.report.log_path = os.path.join(self.settings.annotations, f"vexo-track-{started}.log")
        write_text_whole(self.report.log_path, "\n".join(lines) + "\n")
        return self.report

    def _follow(self, futures):
        """The progress bar: windows completed and frames propagated, as their records appear."""
        pending = [window for chain in self.chains for window in chain.windows
                   if read_window_record(window) is None]
        bar = ProgressBar(len(pending), "windows", self.progress_stream)
        while True:
            finished = all(future.done() for future in futures.values())
            still = []
            for window in pending:
                row = read_window_record(window)
                if row is None:
                    still.append(window)
                else:
                    bar.advance(row.frames if row.pigs_seeded else 0)
            pending = still
            if finished or not pending:
                break
            time.sleep(POLL_SECONDS)
        bar.close()

    def _collect(self, futures):
        """Summary rows and the run log's lines, chains in order."""
        results = dict(completed(futures))
        lines = []
        for chain in self.chains:
            result = results[chain]
            lines.append(f"# {chain.label}")
            if isinstance(result, TaskFailure):
                self.report.failures.append(ChainFailure(chain.label, str(result)))
                lines.append(f"# failed: {result}")
                self.report.rows += [read_window_record(window) or _unfinished_row(window, result)
                                     for window in chain.windows]
                continue
            self.report.propagated += result.propagated
            lines += result.loading_lines
            for window, row in zip(chain.windows, result.rows):
                self.report.rows.append(row)
                if window.label in result.lines:
                    self.report.tracked += 1
                    lines += [f"## {window.label}", *result.lines[window.label]]
                if row.failure:
                    self.report.failures.append(ChainFailure(window.label, row.failure))
        return lines

    def _write_summary(self):
        text = io.StringIO()
        writer = csv.DictWriter(text, [f.name for f in fields(WindowRow)], lineterminator="\n")
        writer.writeheader()
        writer.writerows(asdict(row) for row in self.report.rows)
        path = os.path.join(self.settings.annotations, SUMMARY_FILE)
        write_text_whole(path, text.getvalue())
        return path


def _unfinished_row(window, failure):
    return WindowRow(window.camera, window.date, window.recording, window.window, failure=str(failure))
