"""Which chains a study's review has and, on the worker, which windows each chain has, in time order.

The tracking layout is ANNOTATIONS/<date>/<video>/<start>min_to_<end>min/output_pp_<n>.json,
each video named Camera<n>_<n>_<YYYYMMDDhhmmss>. A chain is one camera's
windows of one date: recordings by start time, windows by their start minute.
The driver lists only the dates and the recording folders; the windows of a
chain are listed by the task that reviews it. A folder whose name does not
read as a window is not one, and a folder whose name is not a camera's video
belongs to no chain.

A `vexo run` OUT (it holds the study record) is planned from its stores
instead: a recording is a store, OUT/<date>/<video>.tar.gz with its record,
and its windows are the ones the record names; a recording whose store does
not read is left out of its chain and reported (run/survey.py).
"""
import json
import os
from dataclasses import dataclass, replace

from vexo_pipeline.run.driver import STUDY_RECORD
from vexo_pipeline.run.survey import StoreSurvey
from vexo_pipeline.store import RecordingStore, StoreError, archive_path
from vexo_pipeline.track.plan import RECORDING_NAME, subfolders, window_start


@dataclass(frozen=True)
class ReviewChain:
    date: str
    camera: str
    recordings: tuple  # the video folders found under ANNOTATIONS/<date>, in time order
    order: int         # its place among the study's chains: by date, then camera
    unreadable: tuple = ()  # of a `vexo run` OUT: (video, why) of its recordings whose store does not read

    @property
    def label(self):
        return f"camera {self.camera}, {self.date}"


@dataclass(frozen=True)
class ChainWindow:
    date: str
    recording: str
    window: str
    folder: str             # ANNOTATIONS/<date>/<video>/<window>, which may not exist; for a store's window,
                            # OUT/<date>/<video>.tar.gz/<window>, where its files are in the archive
    tracking_row: dict = None  # its row of the tracking summary
    stored: bool = False    # whether its recording's store holds it

    @property
    def name(self):
        return f"{self.date}/{self.recording}/{self.window}"


def camera_of(video):
    """The camera number a video folder's name gives, or None when it is not a camera's video."""
    found = RECORDING_NAME.search(video)
    return found.group(1) if found else None


def _recording_order(video):
    found = RECORDING_NAME.search(video)
    return (found.group(3) + found.group(4), video)


def find_chains(annotations, out, summary_chains=()):
    """The study's chains: the recording folders under `annotations` (`out` skipped) and the
    (date, camera) pairs of `summary_chains`, the tracking summary's chains, which may have no folder."""
    skipped = os.path.realpath(out)
    recordings = {}
    for date in subfolders(annotations, skipped):
        for video in subfolders(os.path.join(annotations, date), skipped):
            camera = camera_of(video)
            if camera is not None:
                recordings.setdefault((date, camera), []).append(video)
    return _chains(recordings, summary_chains)


def is_run_output(folder):
    """Whether `folder` is a `vexo run` OUT: it holds the study record, which must read."""
    path = os.path.join(folder, STUDY_RECORD)
    if not os.path.isfile(path):
        return False
    try:
        with open(path, encoding="utf-8") as file:
            json.load(file)["settings"]
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise StoreError(f"cannot read the study record {path}: {error}") from None
    return True


def find_store_chains(out, summary_chains=(), survey=None):
    """The chains of the stores under a `vexo run` OUT and the (date, camera) pairs of `summary_chains`.

    Each store's record is read, one at a time, by `survey` (a
    run.survey.StoreSurvey of `out`, a new one when not given), which lists
    the recordings whose store does not read, and the incomplete ones; the
    chains hold the others.
    """
    survey = survey or StoreSurvey(out)
    recordings = {}
    for date, video, _ in survey.stores():
        camera = camera_of(video)
        if camera is not None:
            recordings.setdefault((date, camera), []).append(video)
    unreadable = {}
    for recording, why in survey.failures:
        date, video = recording.split("/")
        if camera_of(video) is not None:
            unreadable.setdefault((date, camera_of(video)), []).append((video, why))
            recordings.setdefault((date, camera_of(video)), [])
    return [replace(chain, unreadable=tuple(unreadable.get((chain.date, chain.camera), ())))
            for chain in _chains(recordings, summary_chains)]


def _chains(recordings, summary_chains):
    for date, camera in summary_chains:
        recordings.setdefault((date, camera), [])
    keys = sorted(recordings, key=lambda key: (key[0], int(key[1]), key[1]))
    return [ReviewChain(date, camera, tuple(sorted(recordings[date, camera], key=_recording_order)), order)
            for order, (date, camera) in enumerate(keys)]


def chain_windows(annotations, chain, tracking_rows=()):
    """The chain's windows in time order: its window folders and the tracking summary's rows of it."""
    found = {(video, window): False for video in chain.recordings
             for window in subfolders(os.path.join(annotations, chain.date, video))}
    return _windows(chain, found, tracking_rows,
                    lambda video, window: os.path.join(annotations, chain.date, video, window))


def stored_chain_windows(out, chain, tracking_rows=()):
    """The chain's windows in time order: those its recordings' stores hold and the tracking summary's rows of it."""
    found = {(video, entry["window"]): True for video in chain.recordings
             for entry in RecordingStore(out, chain.date, video).windows()}
    return _windows(chain, found, tracking_rows,
                    lambda video, window: f"{archive_path(out, chain.date, video)}/{window}")


def _windows(chain, found, tracking_rows, where):
    """ChainWindow of each (video, window) of `found` (-> whether it is stored) and of the summary's rows."""
    windows = {key: None for key, _ in found.items() if window_start(key[1]) is not None}
    for row in tracking_rows:
        video, window = row.get("recording") or "", row.get("window") or ""
        if camera_of(video) == chain.camera and window_start(window) is not None:
            windows[video, window] = row
    ordered = sorted(windows, key=lambda key: (_recording_order(key[0]), window_start(key[1]), key[1]))
    return [ChainWindow(chain.date, video, window, where(video, window), windows[video, window],
                        found.get((video, window), False))
            for video, window in ordered]
