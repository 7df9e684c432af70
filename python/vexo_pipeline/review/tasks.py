"""What one Dask worker does for the review: one chain's windows, each its report, pictures and page, then
the chain's pages.

A chain's windows are listed here, on the worker, and reviewed in time order.
Each window's clip is loaded from its folder, or from its recording's store
through scratch space (review/window_files.py), and reviewed by the module's own
functions; its pictures and page are written beside each other in the window's
page folder, each file whole, the page last, so a page never links a picture
that is not there yet. A window that fails removes what it wrote in this attempt and is
listed as failed. Every file is claimed in the chain's manifest before it is
written (review/owned.py): a file in the way that no earlier review wrote is
left alone and the window fails instead. Each window reviewed is reported to
the run's progress topic.
"""
import contextlib
import csv
import io
import json
import os
import random
import re
import shutil
import tempfile
import threading
from dataclasses import dataclass

import matplotlib
import vexo_utils

from vexo_pipeline.capture import printed_lines
from vexo_pipeline.files import remove_empty_folders, remove_temporaries, write_text_whole, write_whole
from vexo_pipeline.models import worker_models
from vexo_pipeline.measure.pictures import ACTIVITY, ZONES, picture_path
from vexo_pipeline.measure.plan import chain_day, chain_name
from vexo_pipeline.progress import WorkerProgress
from vexo_pipeline.review.window_files import WindowFailed, step, window_files
from vexo_pipeline.review.owned import OwnedFiles, chain_manifest
from vexo_pipeline.review.pages import (OVERLAP_THRESHOLD, PAGE_FILE, ChainCounts, Episode, FlaggedFrame, NamedBox,
                                        WindowListed, WindowView, chain_page_of, chain_pages, chain_stem,
                                        index_page_of, window_page)
from vexo_pipeline.review.plan import chain_windows, stored_chain_windows
from vexo_pipeline.review.study_store import AttentionEntry

UNREADABLE_STORE = "the store of its recording does not read (the run log says why)"
REPORT_FILE = "tracking_question_report.csv"
REPORT_SCRATCH = ".report-"  # the folder the module's report is written into before it is moved beside the page

# pyplot's current figure and the host's global random generator are process-wide; one task draws at a time.
_drawing = threading.Lock()


@dataclass(frozen=True)
class ReviewSettings:
    annotations: str
    out: str
    image_predictor_factory: object = None  # None: episodes are listed, no box is named
    max_pictures: int = 200                 # flagged frames pictured per window
    overwrite: bool = False                 # whether files no earlier review wrote may be overwritten
    stored: bool = False                    # whether `annotations` is a `vexo run` OUT, its windows in stores
    measures: str = None                    # the MEASURES of `vexo measure`: chain pages link its pictures

    def page_folder(self, window):
        return os.path.join(self.out, *window.name.split("/"))


@dataclass(frozen=True)
class WindowReviewed:
    """What the chain page and the study's counts show of a reviewed window."""
    frames: int
    objects: int
    flagged_frames: int
    vanished_masks: int
    episodes: int
    named: NamedBox
    lines: list


@dataclass(frozen=True)
class ChainJob:
    chain: object          # a review.plan.ReviewChain
    tracking_rows: list    # the tracking summary's rows of this chain
    summary_header: list   # the summary's columns, or None when there is no summary
    topic: str = None      # the run's progress topic


@dataclass
class ChainReviewed:
    counts: ChainCounts
    frames: int
    attention: list  # AttentionEntry of each window that needs attention
    failures: list   # (window folder, what failed), in time order
    lines: list      # the chain's block of the run log


class _Written:
    """The files a window's review wrote, claimed before each is written, taken back when it fails."""

    def __init__(self, owned, folder, top):
        self.owned = owned
        self.folder = folder
        self.top = top  # the chain's date folder: the folders up to it are the chain's alone
        self.paths = []

    def _claimed(self, name):
        path = os.path.join(self.folder, name)
        self.owned.claim(path)
        self.paths.append(path)
        return path

    def bytes(self, name, data):
        write_whole(self._claimed(name), lambda file: file.write(data))

    def text(self, name, text):
        write_text_whole(self._claimed(name), text)

    def moved(self, source, name):
        os.replace(source, self._claimed(name))

    def take_back(self):
        for path in self.paths:
            self.owned.release(path)
            with contextlib.suppress(OSError):
                os.remove(path)
        with contextlib.suppress(OSError):
            remove_empty_folders(self.folder, self.top)


def review_chain(job, settings):
    """Reviews every window of a chain and writes the chain's pages; returns a ChainReviewed."""
    chain = job.chain
    owned = OwnedFiles(settings.out, chain_manifest(chain.date, chain.camera), settings.overwrite)
    try:
        return _ChainReview(job, settings, owned).run()
    finally:
        owned.close()


class _ChainReview:
    def __init__(self, job, settings, owned):
        self.job = job
        self.chain = job.chain
        self.settings = settings
        self.owned = owned
        self.result = ChainReviewed(ChainCounts(), 0, [], [], [f"# {self.chain.label}"])

    def run(self):
        self._clear_killed_attempt()
        listing = stored_chain_windows if self.settings.stored else chain_windows
        windows = listing(self.settings.annotations, self.chain, self.job.tracking_rows)
        progress = WorkerProgress(self.job.topic)
        listed = []
        for position, window in enumerate(windows):
            entry = self._window(window, position)
            listed.append(entry)
            self.result.counts.add(entry)
            frames = entry.reviewed.frames if entry.reviewed else 0
            self.result.frames += frames
            progress.add(windows=1, frames=frames)
        progress.flush()
        date_folder = os.path.join(self.settings.out, self.chain.date)
        for name, html in chain_pages(self.chain.date, self.chain.camera, listed, self.job.summary_header,
                                      index_page_of(self.chain.order), self._measure_pictures(date_folder)):
            path = os.path.join(date_folder, name)
            self.owned.claim(path)
            write_text_whole(path, html)
        self.owned.finish(top=date_folder)
        return self.result

    def _measure_pictures(self, date_folder):
        """(label, path relative to `date_folder`) of each of the chain's pictures under MEASURES that exists."""
        if self.settings.measures is None:
            return []
        pictures = []
        for kind, label in ((ACTIVITY, "activity per pig over the time of day"),
                            (ZONES, "share of time per zone per pig")):
            path = picture_path(self.settings.measures, self.chain.camera, chain_day(self.chain.recordings[0]),
                                chain_name(self.chain.date, self.chain.camera), kind)
            if os.path.isfile(path):
                pictures.append((label, os.path.relpath(path, date_folder)))
        return pictures

    def _clear_killed_attempt(self):
        """Removes the half-written chain pages and manifest an attempt killed at its end left."""
        pages = re.compile(rf"{re.escape(chain_stem(self.chain.camera))}(-\d+)?\.html")
        manifest = os.path.basename(chain_manifest(self.chain.date, self.chain.camera))
        remove_temporaries(os.path.dirname(self.owned.manifest),
                           lambda name: name == manifest or pages.fullmatch(name) is not None)

    def _window(self, window, position):
        """Reviews one window if it has annotation files; returns its WindowListed."""
        lines = self.result.lines
        row = window.tracking_row
        chain_page = chain_page_of(self.chain.camera, position)
        named = f"# window {window.name}: {window.folder}"
        store = self.settings.annotations if self.settings.stored else None
        if window.recording in dict(self.chain.unreadable):  # reported once, as its recording's failure
            lines.append(f"# window {window.name}: {UNREADABLE_STORE}")
            return WindowListed(window.recording, window.window, failure=UNREADABLE_STORE, tracking_row=row)
        try:
            with window_files(window, store) as files:
                if files is None:
                    lines.append(f"# window {window.name}: no annotation files to review")
                    return WindowListed(window.recording, window.window, tracking_row=row)
                lines.append(named)
                reviewed = review_window(window, self.settings, self.owned, chain_page,
                                         index_page_of(self.chain.order), files)
        except Exception as error:  # one window's failure is listed; the chain goes on
            failure = str(error) if isinstance(error, WindowFailed) else f"{type(error).__name__}: {error}"
            if lines[-1] != named:
                lines.append(named)
            lines.append(f"# failed: {failure}")
            self.result.failures.append((window.folder, failure))
            self._attention(window, chain_page, failure=failure)
            return WindowListed(window.recording, window.window, failure=failure, tracking_row=row)
        lines += reviewed.lines
        if reviewed.flagged_frames:
            self._attention(window, chain_page, reviewed=reviewed)
        return WindowListed(window.recording, window.window, reviewed=reviewed, tracking_row=row)

    def _attention(self, window, chain_page, reviewed=None, failure=""):
        counts = (reviewed.flagged_frames, reviewed.vanished_masks, reviewed.named.box if reviewed.named else "",
                  reviewed.episodes) if reviewed else (0, 0, "", 0)
        self.result.attention.append(AttentionEntry(window.name, f"{self.chain.date}/{chain_page}", failure, *counts))


def _clear_killed_attempt(folder):
    """Removes what an attempt killed in the middle of this window left: report scratch and half-written files."""
    with os.scandir(folder) as entries:
        scratch = [entry.path for entry in entries if entry.is_dir() and entry.name.startswith(REPORT_SCRATCH)]
    for path in scratch:
        shutil.rmtree(path, ignore_errors=True)
    remove_temporaries(folder, lambda name: name in (PAGE_FILE, REPORT_FILE) or name.startswith("frame_"))


def review_window(window, settings, owned, chain_page, index_page, files):
    """Reviews one window (a review.plan.ChainWindow) read from `files` (review.window_files) into its page folder;
    returns a WindowReviewed.

    Raises WindowFailed, or ForeignFile when a file in the way is not the review's.
    """
    folder = settings.page_folder(window)
    os.makedirs(folder, exist_ok=True)
    _clear_killed_attempt(folder)
    written = _Written(owned, folder, os.path.join(settings.out, window.date))
    try:
        with printed_lines() as lines:
            reviewed = _review(window, files, settings, written, chain_page, index_page)
    except BaseException:
        written.take_back()
        raise
    return WindowReviewed(**reviewed, lines=lines)


def _review(window, files, settings, written, chain_page, index_page):
    with step("loading the annotation files"):
        files.prepare()
        _, clip = vexo_utils.get_vexo_annotation_data(None, save_dir_base=files.folder)
        if clip is None:
            raise FileNotFoundError(f"no frame annotation file in {window.folder}")
    with step("the tracking question report"):
        overlap, vanished, _, _ = _tracking_report(clip, written)
    flagged = _flagged_frames(clip, overlap, vanished)
    if flagged:  # the frames are drawn, and read to name a box
        with step("extracting the window's frames again"):
            files.extract_frames()
    with step("the overlap episodes"):
        episodes = _episodes(overlap)
    named, naming_failure = None, ""
    if episodes and settings.image_predictor_factory is not None:
        named, naming_failure = _named_box(overlap, clip, settings.image_predictor_factory)
    pictured = flagged[:settings.max_pictures]
    for frame in pictured:
        with step(f"the pictures of frame {frame.key}"):
            _draw_pictures(clip[frame.key], frame, written)
    view = WindowView(name=window.name, folder=window.folder, frames=len(clip), objects=len(_objects(clip)),
                      flagged=flagged, pictured=len(pictured), vanished_masks=len(vanished),
                      episodes=episodes, named=named, naming=settings.image_predictor_factory is not None,
                      naming_failure=naming_failure,
                      report=_report_rows(written), report_file=REPORT_FILE, tracking_row=window.tracking_row,
                      chain_page=chain_page, index_page=index_page)
    written.text(PAGE_FILE, window_page(view))
    return dict(frames=view.frames, objects=view.objects, flagged_frames=len(flagged),
                vanished_masks=len(vanished), episodes=len(episodes), named=named)


def _tracking_report(clip, written):
    """The module's report; its CSV, when it writes one, is moved whole beside the page."""
    scratch = tempfile.mkdtemp(dir=written.folder, prefix=REPORT_SCRATCH)
    try:
        with printed_lines() as lines:
            result = vexo_utils.generate_tracking_report(clip, scratch, OVERLAP_THRESHOLD)
        report = os.path.join(scratch, REPORT_FILE)
        if os.path.exists(report):
            written.moved(report, REPORT_FILE)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    final = os.path.join(written.folder, REPORT_FILE)
    for line in lines:
        print(line.replace(os.path.join(scratch, REPORT_FILE), final))
    return result


def _report_rows(written):
    """The report's header and rows as written, or None when nothing was flagged."""
    path = os.path.join(written.folder, REPORT_FILE)
    if path not in written.paths:
        return None
    with open(path, newline="") as file:
        return list(csv.reader(file))


def _objects(clip):
    keys = {}
    for record in clip.values():
        keys.update(dict.fromkeys(record["mask_areas"]))
    return list(keys)


def _flagged_frames(clip, overlap, vanished):
    """Every frame with a high overlap or a vanished mask, in clip order, with what flagged it."""
    frames = {}

    def frame(key):
        if key not in frames:
            record = clip[key]
            frames[key] = FlaggedFrame(key=key, frame_index=record["frame_index"],
                                       json_name=os.path.basename(record["json_path"]), overlaps=[],
                                       vanished=[])
        return frames[key]

    for _, row in overlap.iterrows():
        frame(row["Frame ID"]).overlaps.append((row["Box Pair"], row["Intersection Value"]))
    for row in vanished:
        frame(row["Frame ID"]).vanished.append(row["Box ID"])
    return [frames[key] for key in sorted(frames)]


def _episodes(overlap):
    """The episodes the module's overlap review forms: runs of at least two frames when the report names
    one box pair, of four when it names more."""
    runs_needed = 2 if overlap["Box Pair"].nunique() <= 1 else 4
    found = vexo_utils.find_continuous_frames(overlap, "Box Pair", runs_needed)
    return [Episode(pair, [int(frame) for frame in run]) for pair, runs in found.items() for run in runs]


def _named_box(overlap, clip, predictor_factory):
    """(NamedBox, "") or (None, what failed): the rest of the window's page stands without the name."""
    try:
        predictor = worker_models(predictor_factory)
        test_frame, box, _, votes = vexo_utils.process_overlap_frames(overlap, clip, predictor)
    except Exception as error:
        return None, f"{type(error).__name__}: {error}"
    return NamedBox(box, int(test_frame), list(votes)), ""


def _draw_pictures(record, frame, written):
    rendering = f"frame_{frame.key}.jpg"
    heatmap = f"frame_{frame.key}_heatmap.png"
    with _drawing:
        written.bytes(rendering, _rendering(record["json_path"]))
        written.bytes(heatmap, _heatmap(record["intersections_df"]))
    frame.rendering, frame.heatmap = rendering, heatmap


def _rendering(json_path):
    """The module's rendering with boxes and labels, as JPEG bytes.

    Objects without a box (a vanished mask) are left out: the renderer has no
    box to label for them. The colours are drawn from a fixed seed, so the
    k-th object of every frame gets the same colour.
    """
    state = random.getstate()
    random.seed(0)
    try:
        image = vexo_utils.retrieve_annotation(json_path, box_drawing=True, object_ids=_boxed_objects(json_path))
    finally:
        random.setstate(state)
    buffer = io.BytesIO()
    image.convert("RGB").save(buffer, format="JPEG", quality=90)
    return buffer.getvalue()


def _boxed_objects(json_path):
    with open(json_path) as file:
        detections = json.load(file)["detections"]
    boxed = [detection["object_id"] for detection in detections if detection.get("xyxy")]
    return "all" if len(boxed) == len(detections) else boxed


def _heatmap(intersections):
    """The module's intersection heat map, drawn off screen, as PNG bytes."""
    from matplotlib import pyplot

    if matplotlib.get_backend().lower() != "agg":  # the heat map calls show(): a window would block the worker
        pyplot.switch_backend("agg")
    vexo_utils.draw_intersection_heatmap(intersections)
    figure = pyplot.gcf()
    try:
        buffer = io.BytesIO()
        figure.savefig(buffer, format="png", bbox_inches="tight")
    finally:
        pyplot.close(figure)
    return buffer.getvalue()

