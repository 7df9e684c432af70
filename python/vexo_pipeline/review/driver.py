"""A study's tracking review on Dask: a page per tracked window and per chain, a study index, an attention ranking.

A chain (one camera's windows of one date) is one task (review/tasks.py): it
lists its windows, reviews each into its page and writes the chain's pages. A
bounded number of chains is in flight; the driver lists only dates and
recording folders, keeps the tracking summary and the attention ranking in a
temporary SQLite database (review/study_store.py) and spools the run log to disk, so
its memory follows the tasks in flight, not the study. The study index lists
every chain, the attention pages rank the windows that need attention across
the study, each list paged.

A `vexo run` OUT is reviewed as the annotation folder its stores unpack to:
its chains come from the stores, and each window is unpacked into scratch
space on the worker that reviews it (review/window_files.py).

The review owns only the files its manifests list (review/owned.py): a rerun
replaces its pages and removes the files of the earlier review it no longer
writes, the files of chains that vanished included; anything else is the
user's. A folder that holds files but no earlier review's manifest is refused,
unless the caller allows overwriting.
"""
import itertools
import os
import time
from dataclasses import dataclass, field

from vexo_pipeline.engine import Task, TaskFailure, dask_client, run_bounded, run_id
from vexo_pipeline.extract.driver import Failure
from vexo_pipeline.lock import output_lock
from vexo_pipeline.files import OrderedSpool, write_text_whole
from vexo_pipeline.progress import RunProgress
from vexo_pipeline.review.owned import (TOP_MANIFEST, ForeignFile, OwnedFiles, chain_manifest, earlier_review,
                                        first_file, is_chain_manifest, remove_listed)
from vexo_pipeline.review.pages import (ATTENTION_STEM, ChainCounts, ChainListed, attention_pages, index_page_of,
                                        index_pages, page_name)
from vexo_pipeline.review.plan import find_chains, find_store_chains, is_run_output
from vexo_pipeline.review.study_store import ATTENTION_RANKING, StudyStore
from vexo_pipeline.review.tasks import ChainJob, ReviewSettings, review_chain
from vexo_pipeline.run.survey import StoreSurvey
from vexo_pipeline.store import StoreError, archive_path
from vexo_pipeline.track.driver import SUMMARY_FILE

FAILURES_KEPT = 100  # the report lists the first ones; the run log and the pages list every one


class CannotReview(Exception):
    """Input the review refuses before it writes anything."""


@dataclass
class ReviewReport:
    reviewed: int = 0
    flagged: int = 0
    frames: int = 0
    failed: int = 0                                # windows and chains whose review failed
    failures: list = field(default_factory=list)   # the first FAILURES_KEPT of them, as Failure
    index_path: str = None
    attention_path: str = None
    log_path: str = None
    incomplete_note: str = None                    # of a `vexo run` OUT: the line on the stores a run has not finished


def review_study(annotations, out, image_predictor_factory=None, client=None, scheduler=None, workers=None,
                 max_pictures=200, progress_stream=None, on_start=None, overwrite=False, measures=None):
    """Reviews every chain under `annotations` into pages under `out`; returns a ReviewReport.

    `annotations` is a folder `vexo track` wrote, or a `vexo run` OUT (its
    study record says so): then the windows are read from its stores, and the
    frames of those with flagged frames are extracted again from the
    recordings unless OUT/frames holds them; a recording whose store does
    not read is listed as failed and the others are reviewed, and the
    report's incomplete_note counts the stores a run has not finished.
    With `image_predictor_factory` (for example models.Sam2ImageFromDisk) each
    window with an overlap episode also gets the box most likely swapped; the
    predictor is built once per worker. Runs on `client` when given, else on
    the scheduler at `scheduler`, else on a LocalCluster of `workers`
    processes. Raises CannotReview, before anything is written, when
    `annotations` holds no tracked recording, when `out` is `annotations`, when
    the study record of a `vexo run` OUT does not read, or when `out` holds
    files and no earlier review's manifest (unless `overwrite`: then the
    review's files replace any in their way).
    With `measures`, the MEASURES folder of `vexo measure`, each chain's page
    shows the chain's pictures found there, linked relatively.
    `on_start(client)` is called once the engine is up. The run holds the lock
    of `out` (lock.output_lock) while it runs.
    """
    annotations, out = os.path.abspath(annotations), os.path.abspath(out)
    if os.path.realpath(annotations) == os.path.realpath(out):
        raise CannotReview("the output folder must not be the annotation folder itself")
    stored = _is_run_output(annotations)
    settings = ReviewSettings(annotations, out, image_predictor_factory, max_pictures, overwrite, stored,
                              os.path.abspath(measures) if measures is not None else None)
    with output_lock(out):
        if not overwrite:
            _check_owned(out)
        with StudyStore() as store:
            store.load_summary(os.path.join(annotations, SUMMARY_FILE))
            survey = StoreSurvey(annotations) if stored else None
            chains = _chains(settings, store.summary_chains(), survey)
            if not (chains or (survey and survey.failures)):
                raise CannotReview(f"no tracked recording (<date>/Camera<n>_<n>_<YYYYMMDDhhmmss>/) under "
                                   f"{annotations}")
            with dask_client(client, scheduler, workers, on_start) as engine:
                return _ReviewRun(engine, settings, store, progress_stream, survey).run(chains)


def _is_run_output(annotations):
    try:
        return is_run_output(annotations)
    except StoreError as error:
        raise CannotReview(str(error)) from None


def _chains(settings, summary_chains, survey):
    if not settings.stored:
        return find_chains(settings.annotations, settings.out, summary_chains)
    return find_store_chains(settings.annotations, summary_chains, survey)


def _check_owned(out):
    if not os.path.isdir(out) or earlier_review(out):
        return
    foreign = first_file(out)
    if foreign is not None:
        raise CannotReview(f"the output folder holds files no earlier review wrote (for example {foreign}); "
                           "choose another folder, or pass --overwrite to write over them")


class _ReviewRun:
    def __init__(self, client, settings, store, progress_stream, survey=None):
        self.client = client
        self.settings = settings
        self.store = store
        self.progress_stream = progress_stream
        self.survey = survey  # the stores of a `vexo run` OUT as they were read, or None
        self.report = ReviewReport()
        self.totals = ChainCounts()
        self.listed = []  # the study index's rows: a ChainListed per chain, by its order
        self.name = run_id()
        self.topic = f"vexo-review-{self.name}"

    def run(self, chains):
        started = time.strftime("%Y%m%d-%H%M%S")
        out = self.settings.out
        self.listed = [None] * len(chains)
        os.makedirs(out, exist_ok=True)
        owned = OwnedFiles(out, TOP_MANIFEST, self.settings.overwrite)  # its journal marks the folder as the review's
        spool = OrderedSpool(out, f"vexo-review-{started}.log")
        unreadable = self._unreadable_stores()
        try:
            self._review(chains, owned, spool)
            self.report.reviewed, self.report.flagged = self.totals.reviewed, self.totals.flagged_windows
            self._write_pages(owned)
            owned.finish(top=out, remove=self._remove_vanished_chain)
        finally:
            owned.close()
            self.report.log_path = self._write_log(started, spool, unreadable)
            spool.discard()
        return self.report

    def _review(self, chains, owned, spool):
        tasks = (self._task(chain, owned) for chain in chains)
        with RunProgress(self.client, self.topic, len(chains), "chains", self.progress_stream) as progress:
            for chain, result in run_bounded(self.client, tasks, self.name):
                progress.task_done()
                self._record(chain, result, spool)

    def _task(self, chain, owned):
        owned.record(chain_manifest(chain.date, chain.camera))
        job = ChainJob(chain, self.store.summary_rows(chain.date, chain.camera), self.store.summary_header,
                       self.topic)
        return Task(chain, review_chain, (job, self.settings))

    def _record(self, chain, result, spool):
        if isinstance(result, TaskFailure):
            spool.add(chain.order, [f"# {chain.label}", f"# failed: {result}"])
            self.listed[chain.order] = ChainListed(chain.date, chain.camera, failure=str(result))
            self._failed(Failure(chain.label, str(result)))
            return
        spool.add(chain.order, result.lines)
        self.store.add_attention(result.attention)
        self.listed[chain.order] = ChainListed(chain.date, chain.camera, counts=result.counts)
        self.totals.merge(result.counts)
        self.report.frames += result.frames
        for folder, error in result.failures:
            self._failed(Failure(folder, error))

    def _failed(self, failure):
        self.report.failed += 1
        if len(self.report.failures) < FAILURES_KEPT:
            self.report.failures.append(failure)

    def _write_pages(self, owned):
        attention_total = self.store.attention_count()
        pages = itertools.chain(index_pages(self.settings.annotations, self.listed, self.totals, attention_total),
                                attention_pages(self.store.ranked_attention(), attention_total, ATTENTION_RANKING))
        for name, html in pages:  # one at a time: the attention list can have thousands of pages
            path = os.path.join(self.settings.out, name)
            try:
                owned.claim(path)
            except ForeignFile as error:
                self._failed(Failure(path, str(error)))
                continue
            write_text_whole(path, html)
        self.report.index_path = os.path.join(self.settings.out, index_page_of(0))
        self.report.attention_path = os.path.join(self.settings.out, page_name(ATTENTION_STEM, 1))

    def _remove_vanished_chain(self, name):
        if is_chain_manifest(name):
            remove_listed(self.settings.out, name)

    def _unreadable_stores(self):
        """Lists the recordings whose store does not read as failed; returns their lines of the run log."""
        if self.survey is None:
            return []
        self.report.incomplete_note = self.survey.incomplete_note()
        lines = [f"# {self.report.incomplete_note}"] if self.report.incomplete_note else []
        for recording, error in self.survey.failures:
            archive = archive_path(self.settings.annotations, *recording.split("/"))
            self._failed(Failure(archive, error))
            lines.append(f"# failed: {archive}: {error}")
        return lines

    def _write_log(self, started, spool, unreadable):
        tail = unreadable + [f"# {self.totals.reviewed} windows reviewed ({self.report.frames} frames), "
                f"{self.totals.flagged_windows} with flagged frames, {self.report.failed} failed"]
        path = os.path.join(self.settings.out, f"vexo-review-{started}.log")
        spool.write_whole(path, tail=tail)
        return path
