"""A study's tracking review on Dask: one static page per tracked window and a study index.

Every folder under the annotation folder that holds frame annotation files is
one window, reviewed by one task (review_tasks.py). The study index lists
them, those that need attention first, beside the tracking run's summary when
the annotation folder holds one. A rerun replaces the pages and removes the
files an earlier review wrote that the new one no longer links: the review
keeps the list of its files in its output folder and touches no other file.
"""
import csv
import os
import time
from dataclasses import dataclass, field

from vexo_pipeline.engine import TaskFailure, completed, dask_client
from vexo_pipeline.extract import Failure
from vexo_pipeline.files import remove_empty_folders, write_text_whole
from vexo_pipeline.progress import ProgressBar
from vexo_pipeline.review_pages import PAGE_FILE, IndexEntry, TrackingSummary, study_page
from vexo_pipeline.review_tasks import ANNOTATION_FILE, ReviewSettings, Window, WindowFailed, review_window
from vexo_pipeline.track import SUMMARY_FILE

MANIFEST_FILE = ".vexo-review-files"


class CannotReview(Exception):
    """Input the review refuses before it writes anything."""


@dataclass
class ReviewReport:
    reviewed: int = 0
    flagged: int = 0
    frames: int = 0
    failures: list = field(default_factory=list)
    index_path: str = None
    log_path: str = None


def find_windows(annotations, out):
    """The windows under `annotations`, in sorted walk order; `out` and its subfolders are skipped.

    A window's subfolders belong to it (the clip loader reads them with it),
    so they are not walked for windows of their own.
    """
    skipped = os.path.realpath(out)
    windows = []
    for folder, subfolders, files in os.walk(annotations):
        subfolders[:] = sorted(name for name in subfolders
                               if os.path.realpath(os.path.join(folder, name)) != skipped)
        if any(ANNOTATION_FILE.fullmatch(name) for name in files):
            relative = os.path.relpath(folder, annotations)
            name = os.path.basename(annotations) if relative == "." else relative.replace(os.sep, "/")
            windows.append(Window(folder, name))
            subfolders.clear()
    return windows


def read_tracking_summary(annotations):
    """The tracking run's summary table lying in `annotations`, or None."""
    path = os.path.join(annotations, SUMMARY_FILE)
    if not os.path.isfile(path):
        return None
    with open(path, newline="", encoding="utf-8", errors="replace") as file:
        reader = csv.DictReader(file)
        rows = list(reader)
    header = list(reader.fieldnames or [])
    return TrackingSummary(header, [{column: row.get(column) for column in header} for row in rows])


def review_study(annotations, out, image_predictor_factory=None, client=None, scheduler=None, workers=None,
                 max_pictures=200, progress_stream=None, on_start=None):
    """Reviews every window under `annotations` into pages under `out`; returns a ReviewReport.

    With `image_predictor_factory` (for example models.Sam2ImageFromDisk) each
    window with an overlap episode also gets the box most likely swapped; the
    predictor is built once per worker. Runs on `client` when given, else on
    the scheduler at `scheduler`, else on a LocalCluster of `workers`
    processes. Raises CannotReview, before anything is written, when
    `annotations` holds no frame annotation file or `out` is `annotations`.
    `on_start(client)` is called once the engine is up.
    """
    annotations, out = os.path.abspath(annotations), os.path.abspath(out)
    if os.path.realpath(annotations) == os.path.realpath(out):
        raise CannotReview("the output folder must not be the annotation folder itself")
    windows = find_windows(annotations, out)
    if not windows:
        raise CannotReview(f"no frame annotation files (output_pp_<n>.json) under {annotations}")
    settings = ReviewSettings(annotations, out, image_predictor_factory, max_pictures)
    summary = read_tracking_summary(annotations)
    with dask_client(client, scheduler, workers, on_start) as engine:
        return _ReviewRun(engine, settings, summary, progress_stream).run(windows)


class _ReviewRun:
    def __init__(self, client, settings, summary, progress_stream):
        self.client = client
        self.settings = settings
        self.summary = summary
        self.progress_stream = progress_stream
        self.report = ReviewReport()
        self.tracking_rows = {TrackingSummary.window_of(row): row for row in summary.rows} if summary else {}

    def run(self, windows):
        started = time.strftime("%Y%m%d-%H%M%S")
        os.makedirs(self.settings.out, exist_ok=True)
        results = self._review(windows)
        entries = [self._entry(window, results[window]) for window in windows]
        self.report.index_path = os.path.join(self.settings.out, PAGE_FILE)
        write_text_whole(self.report.index_path, study_page(self.settings.annotations, entries, self.summary))
        _remove_stale(self.settings.out, [name for result in results.values()
                                          if not isinstance(result, TaskFailure) for name in result.files])
        for window, result in results.items():
            parent = os.path.dirname(self.settings.page_folder(window))
            if isinstance(result, TaskFailure) and os.path.isdir(parent):
                remove_empty_folders(parent, self.settings.out)  # left by a failed window's task
        self.report.log_path = self._write_log(started, windows, results)
        return self.report

    def _review(self, windows):
        futures = {window: self.client.submit(review_window, window, self.settings,
                                              self.tracking_rows.get(window.name), pure=False)
                   for window in windows}
        bar = ProgressBar(len(futures), "windows", self.progress_stream)
        results = {}
        for window, result in completed(futures):
            results[window] = result
            if isinstance(result, TaskFailure):
                self.report.failures.append(Failure(window.folder, _failure_text(result)))
                bar.advance()
            else:
                self.report.reviewed += 1
                self.report.flagged += result.flagged_frames > 0
                self.report.frames += result.frames
                bar.advance(result.frames)
        bar.close()
        return results

    def _entry(self, window, result):
        row = self.tracking_rows.get(window.name)
        if isinstance(result, TaskFailure):
            return IndexEntry(window.name, failure=_failure_text(result), tracking_row=row)
        return IndexEntry(window.name, reviewed=result, tracking_row=row)

    def _write_log(self, started, windows, results):
        lines = []
        for window in windows:
            result = results[window]
            lines.append(f"# window {window.name}: {window.folder}")
            lines += [f"# failed: {_failure_text(result)}"] if isinstance(result, TaskFailure) else result.lines
        lines.append(f"# {self.report.reviewed} windows reviewed ({self.report.frames} frames), "
                     f"{self.report.flagged} with flagged frames, {len(self.report.failures)} failed")
        path = os.path.join(self.settings.out, f"vexo-review-{started}.log")
        write_text_whole(path, "\n".join(lines) + "\n")
        return path


def _failure_text(failure):
    return str(failure.error) if isinstance(failure.error, WindowFailed) else str(failure)


def _remove_stale(out, files):
    """Removes the files the previous review listed and this one did not write; lists this one's."""
    manifest = os.path.join(out, MANIFEST_FILE)
    current = set(files)
    for name in _listed(manifest) - current:
        path = os.path.normpath(os.path.join(out, name))
        if os.path.commonpath([out, path]) == out and os.path.isfile(path):
            os.remove(path)
            remove_empty_folders(os.path.dirname(path), out)
    write_text_whole(manifest, "".join(f"{name}\n" for name in sorted(current)))


def _listed(manifest):
    if not os.path.exists(manifest):
        return set()
    with open(manifest, encoding="utf-8") as file:
        return {line for line in file.read().splitlines() if line}

