"""A study's tracking chains: which frame windows exist, in which order each camera tracks them.

FRAMES is what `vexo extract` writes: FRAMES/<date>/<video>/<start>min_to_<end>min/<side>_cropped_frames/.
A chain is one camera's windows of one date in time order (recordings by
start time, windows by start minute); its annotation files go to
ANNOTATIONS/<date>/<video>/<window>/. Pure functions of the folder listing.
"""
import os
import re
from dataclasses import dataclass

from vexo_pipeline.extract_plan import FRAME_FILE, unfinished_marker

RECORDING_NAME = re.compile(r"Camera(\d+)_(\d+)_(\d{8})(\d{6})")
WINDOW_NAME = re.compile(r"(.+)min_to_(.+)min")


@dataclass(frozen=True)
class TrackWindow:
    camera: str
    date: str
    recording: str       # the video name
    window: str          # "<start>min_to_<end>min"
    frame_folder: str
    annotations: str     # the folder its annotation files go to
    start_time: str      # the recording's start, YYYYMMDDhhmmss
    start_min: float
    extraction_unfinished: bool = False

    @property
    def label(self):
        return f"{self.date}/{self.recording}/{self.window}"


@dataclass(frozen=True)
class Chain:
    camera: str
    date: str
    windows: tuple

    @property
    def label(self):
        return f"camera {self.camera}, {self.date}"


def frame_paths(folder):
    """The window's frame files in frame order."""
    if not os.path.isdir(folder):
        return []
    return [os.path.join(folder, name) for name in sorted(os.listdir(folder)) if FRAME_FILE.fullmatch(name)]


def find_windows(frames, annotations):
    """Every window folder under `frames` (holding frames, or an extraction's empty window folder)."""
    windows = []
    for parent, folders, files in os.walk(frames):
        folders.sort()
        relative = os.path.relpath(parent, frames).split(os.sep)
        holds_frames = any(FRAME_FILE.fullmatch(name) for name in files)
        if not (holds_frames or parent.endswith("_cropped_frames")) or len(relative) < 3:
            continue
        date, recording, window = relative[:3]
        name, where = RECORDING_NAME.search(recording), WINDOW_NAME.fullmatch(window)
        if not (name and where):
            continue
        windows.append(TrackWindow(camera=name.group(1), date=date, recording=recording, window=window,
                                   frame_folder=parent,
                                   annotations=os.path.join(annotations, date, recording, window),
                                   start_time=name.group(3) + name.group(4), start_min=float(where.group(1)),
                                   extraction_unfinished=os.path.exists(unfinished_marker(parent))))
    return windows


def chains_of(windows):
    """The windows grouped by camera and date, each chain in time order; chains by date, then camera."""
    by_key = {}
    for window in windows:
        by_key.setdefault((window.date, window.camera), []).append(window)
    return [Chain(camera, date, tuple(sorted(group, key=lambda w: (w.start_time, w.recording, w.start_min))))
            for (date, camera), group in sorted(by_key.items(), key=lambda item: (item[0][0], _camera_order(item[0][1])))]


def _camera_order(camera):
    return (int(camera), camera)
