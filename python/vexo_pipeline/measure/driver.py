"""A study's measurements on Dask: a row per pig per second, and per hour, of every tracked chain.

A chain (one camera's windows of one date) is one task (measure/tasks.py),
which reads its windows from a `vexo track` tree or from the stores of a
`vexo run` OUT, in memory, and writes its two Parquet files whole. A bounded
number of chains is in flight; the driver lists only dates and recordings and
spools the run log to disk, so its memory follows the tasks in flight, not
the study. A chain measured before with the same settings is skipped.
"""
import os
import time
from dataclasses import dataclass, field

from vexo_pipeline.engine import Task, TaskFailure, dask_client, run_bounded, run_id
from vexo_pipeline.extract.driver import Failure
from vexo_pipeline.files import OrderedSpool
from vexo_pipeline.lock import output_lock
from vexo_pipeline.measure.index import write_index
from vexo_pipeline.measure.plan import (BadZones, MeasureSettings, first_frame_size, read_zones, zone_outside)
from vexo_pipeline.measure.seconds import HUDDLE_EPS
from vexo_pipeline.measure.tasks import ChainJob, measure_chain
from vexo_pipeline.options import within
from vexo_pipeline.progress import RunProgress
from vexo_pipeline.review.plan import find_chains, find_store_chains, is_run_output
from vexo_pipeline.store import StoreError

FAILURES_KEPT = 100  # the report lists the first ones; the run log lists every one


class CannotMeasure(Exception):
    """Input the measurement refuses before it writes anything."""


@dataclass
class MeasureReport:
    chains: int = 0
    skipped: int = 0
    windows: int = 0
    frames: int = 0
    rows: int = 0
    failed: int = 0
    failures: list = field(default_factory=list)  # the first FAILURES_KEPT, as Failure
    log_path: str = None


def measure_study(source, measures, zones=None, scale=None, fps=None, frame_skip=1, huddle_eps=HUDDLE_EPS,
                  motion=False, movement=False, client=None, scheduler=None, workers=None, progress_stream=None,
                  on_start=None):
    """Measures every chain of `source` into MEASURES/per_second and MEASURES/per_hour; returns a MeasureReport.

    `source` is a folder `vexo track` wrote or a `vexo run` OUT. `zones` maps a
    camera number (text) to a zones file, the key "" to the file of every other
    camera; `scale` maps a camera number to its pixels per centimetre. `fps` is
    the recordings' frame rate: needed for a tree (with `frame_skip`, the
    extraction's frame step); a store's recordings give their own unless it is
    given. With `movement`, each chain's tracks are also written to
    MEASURES/movement/ as a netCDF file. Raises CannotMeasure, before
    anything is written, for a zones file that does not read or has a zone
    outside the frames, a scale of a camera the study does not have,
    `measures` inside `source`, or a `source` that is neither a store nor a
    tracked tree.
    """
    source, measures = os.path.abspath(source), os.path.abspath(measures)
    stored = _is_run_output(source)
    if within(measures, source):
        raise CannotMeasure(f"the measures folder {measures} must not be inside {source}")
    settings = MeasureSettings(source, measures, stored, _read_zones(zones or {}), dict(scale or {}), fps,
                               frame_skip, huddle_eps, motion, movement)
    chains = _chains(settings)
    if not chains:
        raise CannotMeasure(f"no tracked recording (<date>/Camera<n>_<n>_<YYYYMMDDhhmmss>/) under {source}")
    if not stored and fps is None:
        raise CannotMeasure("a tree vexo track wrote does not record the recordings' frame rate: give it (--fps)")
    _check_cameras(settings, chains)
    with output_lock(measures):
        with dask_client(client, scheduler, workers, on_start) as engine:
            return _MeasureRun(engine, settings, progress_stream).run(chains)


def _is_run_output(source):
    try:
        return is_run_output(source)
    except StoreError as error:
        raise CannotMeasure(str(error)) from None


def _read_zones(zones):
    try:
        return {camera: read_zones(path) for camera, path in zones.items()}
    except BadZones as error:
        raise CannotMeasure(str(error)) from None


def _chains(settings):
    if not settings.stored:
        return find_chains(settings.source, settings.measures)
    try:
        return find_store_chains(settings.source)
    except StoreError as error:
        raise CannotMeasure(str(error)) from None


def _check_cameras(settings, chains):
    """Refuses a scale or zones of a camera the study lacks, and a zone outside the frames of its camera."""
    cameras = {chain.camera for chain in chains}
    for what, given in (("a scale", settings.scale), ("zones", settings.zones)):
        unknown = sorted(set(given) - cameras - {""})
        if unknown:
            raise CannotMeasure(f"{what} for camera {unknown[0]}, which no recording of the study shows "
                                f"(cameras: {', '.join(sorted(cameras, key=int))})")
    checked = set()
    for chain in chains:
        if chain.camera in checked or not settings.zones_of(chain.camera):
            continue
        size = _frame_size(settings, chain)
        if size is None:
            continue
        outside = zone_outside(settings.zones_of(chain.camera), size)
        if outside is not None:
            raise CannotMeasure(f"the zone {outside} of camera {chain.camera} reaches outside its frames "
                                f"({size[0]} x {size[1]} pixels)")
        checked.add(chain.camera)


def _frame_size(settings, chain):
    try:
        return first_frame_size(settings, chain)
    except (StoreError, ValueError, TypeError, KeyError) as error:
        raise CannotMeasure(f"the first windows of {chain.label} do not read: {error}") from None


class _MeasureRun:
    def __init__(self, client, settings, progress_stream):
        self.client = client
        self.settings = settings
        self.progress_stream = progress_stream
        self.report = MeasureReport()
        self.name = run_id()
        self.topic = f"vexo-measure-{self.name}"

    def run(self, chains):
        started = time.strftime("%Y%m%d-%H%M%S")
        spool = OrderedSpool(self.settings.measures, f"vexo-measure-{started}.log")
        try:
            tasks = (Task(chain, measure_chain, (ChainJob(chain, self.topic), self.settings)) for chain in chains)
            with RunProgress(self.client, self.topic, len(chains), "chains", self.progress_stream) as progress:
                for chain, result in run_bounded(self.client, tasks, self.name):
                    progress.task_done()
                    self._record(chain, result, spool)
            write_index(self.settings.measures)
        finally:
            self.report.log_path = self._write_log(started, spool)
            spool.discard()
        return self.report

    def _record(self, chain, result, spool):
        if isinstance(result, TaskFailure):
            spool.add(chain.order, [f"# {chain.label}", f"# failed: {result}"])
            self.report.failed += 1
            if len(self.report.failures) < FAILURES_KEPT:
                self.report.failures.append(Failure(chain.label, str(result)))
            return
        spool.add(chain.order, result.lines)
        self.report.chains += 1
        self.report.skipped += result.skipped
        self.report.windows += result.windows
        self.report.frames += result.frames
        self.report.rows += result.rows

    def _write_log(self, started, spool):
        tail = [f"# {self.report.chains} chains measured ({self.report.skipped} skipped, measured before), "
                f"{self.report.windows} windows, {self.report.frames} frames, {self.report.rows} rows; "
                f"{self.report.failed} failed"]
        path = os.path.join(self.settings.measures, f"vexo-measure-{started}.log")
        spool.write_whole(path, tail=tail)
        return path
