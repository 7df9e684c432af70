"""Which chains a study's review has and, on the worker, which windows each chain has, in time order.

The tracking layout is ANNOTATIONS/<date>/<video>/<start>min_to_<end>min/output_pp_<n>.json,
each video named Camera<n>_<n>_<YYYYMMDDhhmmss>. A chain is one camera's
windows of one date: recordings by start time, windows by their start minute.
The driver lists only the dates and the recording folders; the windows of a
chain are listed by the task that reviews it. A folder whose name does not
read as a window is not one, and a folder whose name is not a camera's video
belongs to no chain.
"""
import os
from dataclasses import dataclass

from vexo_pipeline.track_plan import RECORDING_NAME, subfolders, window_start


@dataclass(frozen=True)
class ReviewChain:
    date: str
    camera: str
    recordings: tuple  # the video folders found under ANNOTATIONS/<date>, in time order
    order: int         # its place among the study's chains: by date, then camera

    @property
    def label(self):
        return f"camera {self.camera}, {self.date}"


@dataclass(frozen=True)
class ChainWindow:
    date: str
    recording: str
    window: str
    folder: str             # ANNOTATIONS/<date>/<video>/<window>, which may not exist
    tracking_row: dict = None  # its row of the tracking summary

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
    for date, camera in summary_chains:
        recordings.setdefault((date, camera), [])
    keys = sorted(recordings, key=lambda key: (key[0], int(key[1]), key[1]))
    return [ReviewChain(date, camera, tuple(sorted(recordings[date, camera], key=_recording_order)), order)
            for order, (date, camera) in enumerate(keys)]


def chain_windows(annotations, chain, tracking_rows=()):
    """The chain's windows in time order: its window folders and the tracking summary's rows of it."""
    found = {}
    for video in chain.recordings:
        for window in subfolders(os.path.join(annotations, chain.date, video)):
            if window_start(window) is not None:
                found[video, window] = None
    for row in tracking_rows:
        video, window = row.get("recording") or "", row.get("window") or ""
        if camera_of(video) == chain.camera and window_start(window) is not None:
            found[video, window] = row
    ordered = sorted(found, key=lambda key: (_recording_order(key[0]), window_start(key[1]), key[1]))
    return [ChainWindow(chain.date, video, window, os.path.join(annotations, chain.date, video, window),
                        found[video, window])
            for video, window in ordered]
