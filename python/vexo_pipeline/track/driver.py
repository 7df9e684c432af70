"""Tracking a whole study on Dask: every camera's windows chained with the caller's models, resumable.

`track_study` finds the windows that `vexo extract` wrote, groups them into
chains (one camera, one date, in time order) and runs each chain as one Dask
task; chains run in parallel, and each worker builds the models once (from the
picklable `model_factory`) for every window it tracks. Complete windows are
skipped, so a rerun resumes every chain at its first incomplete window.
"""
import csv
import io
import json
import os
import time
from dataclasses import asdict, dataclass, field, fields

from vexo_pipeline.annotation_files import WINDOW_RECORD
from vexo_pipeline.engine import Task, TaskFailure, dask_client, run_bounded, run_id
from vexo_pipeline.lock import output_lock
from vexo_pipeline.files import OrderedSpool, write_text_whole
from vexo_pipeline.progress import RunProgress
from vexo_pipeline.track.plan import SIDES, chain_windows, chains_of, find_recordings, sides_present
from vexo_pipeline.track.tasks import WindowRow, track_chain

SUMMARY_FILE = "vexo-track-summary.csv"
SIDE_RECORD = ".vexo-track.json"  # which side's frames the annotation folder holds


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
    side: str = "right"              # which of the extraction's <side>_cropped_frames folders to track

    def pen_for(self, camera):
        return dict(self.camera_pens).get(camera, self.pen)


@dataclass
class TrackReport:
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
    """The study's chains, from its date and recording folders; refuses a side ANNOTATIONS was not tracked for."""
    if settings.side not in SIDES:
        raise ValueError(f"side must be one of {SIDES}, got {settings.side!r}")
    chains = chains_of(find_recordings(settings.frames, settings.annotations))
    if not chains:
        raise NothingToTrack(f"no window folder (<date>/<video>/<start>min_to_<end>min/) in {settings.frames}")
    present = sides_present(chains[0].recordings[0])
    if present and settings.side not in present:
        raise NothingToTrack(f"the windows in {settings.frames} hold {present[0]}_cropped_frames, not "
                             f"{settings.side}_cropped_frames: track them with --side {present[0]}")
    tracked = _tracked_side(settings.annotations)
    if tracked not in (None, settings.side):
        raise NothingToTrack(f"{settings.annotations} holds the tracking of the {tracked} side's frames; track "
                             f"the {settings.side} side into another folder")
    return chains


def _tracked_side(annotations):
    try:
        with open(os.path.join(annotations, SIDE_RECORD), encoding="utf-8") as file:
            return json.load(file)["side"]
    except (OSError, ValueError, KeyError, TypeError):
        return None


def track_study(settings, model_factory, client=None, scheduler=None, workers=None, progress_stream=None,
                on_start=None):
    """Tracks every incomplete window of the study; returns a TrackReport.

    `model_factory()` runs on the workers and returns a `vexo_pipeline.models.TrackingModels`.
    The run holds the lock of the annotation folder (lock.output_lock) while it runs.
    """
    with output_lock(settings.annotations):
        chains = plan_chains(settings)
        with dask_client(client, scheduler, workers, on_start) as engine:
            write_text_whole(os.path.join(settings.annotations, SIDE_RECORD), json.dumps({"side": settings.side}))
            return TrackingRun(engine, settings, settings.annotations, progress_stream).run(chains, model_factory)


class TrackingRun:
    """One run: a task per chain, a few in flight; summary rows and log lines go to disk as chains finish.

    The summary and the log `<command>-<time>.log` are written into `folder`.
    """
    command = "vexo-track"

    def __init__(self, client, settings, folder, progress_stream):
        self.client = client
        self.settings = settings
        self.folder = folder
        self.progress_stream = progress_stream
        self.report = TrackReport()
        self.name = run_id()
        self.topic = f"{self.command}-{self.name}"
        self.unfinished = {}  # order -> chain, of the chains handed to the scheduler whose result has not come

    def task(self, order, chain, model_factory):
        return Task(order, track_chain, (chain, self.settings, model_factory, self.topic), name="track-chain")

    def stored_windows(self, chain):
        """The labels of the chain's windows written so far: those whose record is in ANNOTATIONS."""
        return [window.label for window in chain_windows(chain, self.settings.side)
                if os.path.exists(os.path.join(window.annotations, WINDOW_RECORD))]

    def run(self, chains, model_factory):
        started = time.strftime("%Y%m%d-%H%M%S")
        os.makedirs(self.folder, exist_ok=True)
        log_name = f"{self.command}-{started}.log"
        log = OrderedSpool(self.folder, log_name)
        summary = OrderedSpool(self.folder, SUMMARY_FILE)
        finished = False
        try:
            self._track(chains, model_factory, log, summary)
            finished = True
            self.report.summary_path = os.path.join(self.folder, SUMMARY_FILE)
            summary.write_whole(self.report.summary_path, head=[",".join(SUMMARY_COLUMNS)])
        finally:
            self.report.log_path = os.path.join(self.folder, log_name)
            try:
                log.write_whole(self.report.log_path, tail=[] if finished else self._interrupted_lines())
            finally:  # also on a full disk: the spools would hold its space
                log.discard()
                summary.discard()
        return self.report

    def _track(self, chains, model_factory, log, summary):
        with RunProgress(self.client, self.topic, len(chains), "chains", self.progress_stream) as progress:
            for order, result in run_bounded(self.client, self._tasks(chains, model_factory), self.name):
                progress.task_done()
                del self.unfinished[order]
                self._record(order, chains[order], result, log, summary)

    def _tasks(self, chains, model_factory):
        for order, chain in enumerate(chains):
            self.unfinished[order] = chain
            yield self.task(order, chain, model_factory)

    def _interrupted_lines(self):
        """The log's end of an interrupted run: what the chains handed out and not finished had written."""
        lines = []
        for chain in self.unfinished.values():
            try:
                windows = self.stored_windows(chain)
            except Exception as error:  # the log is written in any case
                windows = [f"(not known: {type(error).__name__}: {error})"]
            lines += [f"# {chain.label}: not finished when the run stopped; its windows written so far (by this "
                      f"run or an earlier one):", *(f"## {label}" for label in windows)]
        return lines + ["# interrupted"]

    def _record(self, order, chain, result, log, summary):
        lines = [f"# {chain.label}"]
        if isinstance(result, TaskFailure):
            self.report.failures.append(ChainFailure(chain.label, str(result)))
            log.add(order, lines + [f"# failed: {result}"])
            summary.add_text(order, _csv_text([WindowRow(chain.camera, chain.date, "", "", failure=str(result))]))
            return
        self.report.propagated += result.propagated
        lines += result.loading_lines
        for row in result.rows:
            label = f"{row.date}/{row.recording}/{row.window}"
            if label in result.lines:
                self.report.tracked += 1
                lines += [f"## {label}", *result.lines[label]]
            if row.failure:
                self.report.failures.append(ChainFailure(label, row.failure))
                lines.append(f"# failed: {label}: {row.failure}")
        log.add(order, lines)
        summary.add_text(order, _csv_text(result.rows))


SUMMARY_COLUMNS = [f.name for f in fields(WindowRow)]


def _csv_text(rows):
    text = io.StringIO()
    writer = csv.DictWriter(text, SUMMARY_COLUMNS, lineterminator="\n")
    writer.writerows(asdict(row) for row in rows)
    return text.getvalue()
