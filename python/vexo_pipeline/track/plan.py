"""A study's tracking chains: which recordings each camera tracks on a date, and their windows in time order.

FRAMES is what `vexo extract` writes: FRAMES/<date>/<video>/<start>min_to_<end>min/<side>_cropped_frames/.
A chain is one camera's windows of one date in time order (recordings by
start time, windows by start minute); its annotation files go to
ANNOTATIONS/<date>/<video>/<window>/. The driver lists dates and recordings
only; the windows of a chain are listed on the worker that tracks it.
"""
import math
import os
import re
from dataclasses import dataclass

from vexo_pipeline.extract.plan import FRAME_FILE, unfinished_marker

RECORDING_NAME = re.compile(r"Camera(\d+)_(\d+)_(\d{8})(\d{6})")
WINDOW_NAME = re.compile(r"(.+)min_to_(.+)min")
SIDES = ("right", "left")


@dataclass(frozen=True)
class TrackRecording:
    date: str
    name: str            # the video name, its folder's name
    camera: str
    start_time: str      # YYYYMMDDhhmmss
    frames: str          # FRAMES/<date>/<video>
    annotations: str     # ANNOTATIONS/<date>/<video>


@dataclass(frozen=True)
class Chain:
    camera: str
    date: str
    recordings: tuple    # TrackRecording, in time order

    @property
    def label(self):
        return f"camera {self.camera}, {self.date}"


@dataclass(frozen=True)
class TrackWindow:
    camera: str
    date: str
    recording: str       # the video name
    window: str          # "<start>min_to_<end>min"
    frame_folder: str
    annotations: str     # the folder its annotation files go to
    extraction_unfinished: bool = False

    @property
    def label(self):
        return f"{self.date}/{self.recording}/{self.window}"


def frame_paths(folder):
    """The window's frame files in frame order."""
    if not os.path.isdir(folder):
        return []
    return [os.path.join(folder, name) for name in sorted(os.listdir(folder)) if FRAME_FILE.fullmatch(name)]


def subfolders(folder, skipped=None):
    """The names of the folders in `folder`, sorted; the one whose real path is `skipped` is left out."""
    try:
        entries = list(os.scandir(folder))
    except (FileNotFoundError, NotADirectoryError):
        return []
    return sorted(entry.name for entry in entries if entry.is_dir() and os.path.realpath(entry.path) != skipped)


def find_recordings(frames, annotations):
    """Every recording folder FRAMES/<date>/<video> whose name carries a camera and a start time."""
    for date in subfolders(frames):
        for name in subfolders(os.path.join(frames, date)):
            found = RECORDING_NAME.search(name)
            if found:
                yield TrackRecording(date, name, found.group(1), found.group(3) + found.group(4),
                                     os.path.join(frames, date, name), os.path.join(annotations, date, name))


def chains_of(recordings):
    """The recordings grouped by camera and date, each chain in time order; chains by date, then camera."""
    by_key = {}
    for recording in recordings:
        by_key.setdefault((recording.date, recording.camera), []).append(recording)
    ordered = sorted(by_key.items(), key=lambda item: (item[0][0], int(item[0][1]), item[0][1]))
    return [Chain(camera, date, tuple(sorted(group, key=lambda r: (r.start_time, r.name))))
            for (date, camera), group in ordered]


def window_start(name):
    """The start minute of a window folder's name, or None when the name is not a window's."""
    found = WINDOW_NAME.fullmatch(name)
    if not found:
        return None
    try:
        start, end = float(found.group(1)), float(found.group(2))
    except ValueError:
        return None
    return start if math.isfinite(start) and math.isfinite(end) else None


def recording_windows(recording, side):
    """The recording's windows that hold the side's frame folder, by start minute."""
    starts = [(start, name) for name in subfolders(recording.frames)
              if (start := window_start(name)) is not None]
    for _, name in sorted(starts):
        frame_folder = os.path.join(recording.frames, name, f"{side}_cropped_frames")
        if os.path.isdir(frame_folder):
            yield TrackWindow(recording.camera, recording.date, recording.name, name, frame_folder,
                              os.path.join(recording.annotations, name),
                              os.path.exists(unfinished_marker(frame_folder)))


def chain_windows(chain, side):
    for recording in chain.recordings:
        yield from recording_windows(recording, side)


def sides_present(recording):
    """The sides whose frame folders the recording's first window holds."""
    for name in subfolders(recording.frames):
        if window_start(name) is not None:
            return [side for side in SIDES
                    if os.path.isdir(os.path.join(recording.frames, name, f"{side}_cropped_frames"))]
    return []
