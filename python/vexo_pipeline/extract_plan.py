"""Which windows a study's extraction has, and which are left to do.

Pure functions of the catalogue table, the recordings' lengths and what lies
on disk. The windows, their folder names and the order they are visited in
are those of `VideoProcessor.process_videos_to_frames`, which the command must
reproduce file for file.
"""
import os
import re
from dataclasses import dataclass

FRAME_FILE = re.compile(r"\d{4,}\.jpg")


@dataclass(frozen=True)
class Recording:
    row: int          # position in the catalogue table
    camera: str
    date: str
    video_name: str
    video_path: str


@dataclass(frozen=True)
class Window:
    recording: Recording
    start_min: object  # int or float, exactly as the sequential walk accumulates it
    end_min: object
    folder: str

    @property
    def camera(self):
        return self.recording.camera


def recordings_of(table):
    return [Recording(position, str(row["Camera Number"]), str(row["Date"]), str(row["Video Name"]),
                      str(row["File Path"]))
            for position, (_, row) in enumerate(table.iterrows())]


def windows_of(recording, total_minutes, settings):
    """The windows of one recording: starts accumulate by repeated addition of the time step."""
    windows = []
    start = 0
    if not start + settings.time_step > start:
        raise ValueError(f"time_step must be a positive number of minutes, got {settings.time_step!r}")
    while start < total_minutes:
        end = min(start + settings.time_step, total_minutes)
        windows.append(Window(recording, start, end, window_folder(settings, recording, start, end)))
        start = start + settings.time_step
    return windows


def window_folder(settings, recording, start, end):
    side = "left_cropped_frames" if settings.left_crop else "right_cropped_frames"
    return f"{settings.output}/{recording.date}/{recording.video_name}/{start}min_to_{end}min/{side}"


def unfinished_marker(folder):
    """The hidden file beside a window's folder that says its extraction never finished."""
    parent, name = os.path.split(folder)
    return os.path.join(parent, f".{name}.unfinished")


def is_complete(folder):
    """A window is done when its folder exists and no unfinished-marker lies beside it."""
    return os.path.exists(folder) and not (os.path.isdir(folder) and os.path.exists(unfinished_marker(folder)))


def pending_by_camera(windows):
    """camera -> its windows still to extract, in table order (the crop memory's order)."""
    by_camera = {}
    for window in windows:
        if not is_complete(window.folder):
            by_camera.setdefault(window.camera, []).append(window)
    return by_camera
