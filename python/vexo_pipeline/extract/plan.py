"""Which recordings a study's extraction has, their windows, and which are done.

The windows, their folder names and the order they are visited in are those
of `VideoProcessor.process_videos_to_frames`, which the command must
reproduce file for file. The driver plans per recording (the catalogue and
one record per recording); the windows of a recording are listed and checked
on the worker that extracts it.
"""
import json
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
class RecordingFolder:
    """The catalogue rows whose windows share one folder (a recording listed twice), in table order.

    They are extracted by one task, in order, so the second finds the windows
    of the first in place and skips them, as the sequential run does.
    """
    recordings: tuple

    @property
    def first(self):
        return self.recordings[0]

    @property
    def camera(self):
        return self.first.camera


@dataclass(frozen=True)
class Window:
    recording: Recording
    number: int        # its position among the recording's windows
    start_min: object  # int or float, exactly as the sequential walk accumulates it
    end_min: object
    folder: str

    @property
    def camera(self):
        return self.recording.camera

    @property
    def position(self):
        """Its place in the sequential run's order of windows."""
        return (self.recording.row, self.number)


def recordings_of(table):
    return [Recording(position, str(row["Camera Number"]), str(row["Date"]), str(row["Video Name"]),
                      str(row["File Path"]))
            for position, (_, row) in enumerate(table.iterrows())]


def recording_folders(recordings):
    """The recordings grouped by the folder their windows go to, in the order of each folder's first row."""
    groups = {}
    for recording in recordings:
        groups.setdefault((recording.date, recording.video_name), []).append(recording)
    return [RecordingFolder(tuple(group)) for group in groups.values()]


class TimeStepTooShort(ValueError):
    """A window shorter than one frame of a recording: more windows than frames, without end in practice."""


def check_time_step(settings, video_path, frames_per_second):
    """Raises TimeStepTooShort when a window is shorter than one frame of the recording (a rate of 0: unknown)."""
    if frames_per_second > 0 and settings.time_step * 60 * frames_per_second < 1:
        raise TimeStepTooShort(f"a time step of {settings.time_step!r} minutes is shorter than one frame of "
                               f"{video_path} ({frames_per_second:g} frames per second: one frame lasts "
                               f"{1 / (60 * frames_per_second):.6g} minutes)")


def windows_of(recording, total_minutes, settings):
    """The windows of one recording, generated: starts accumulate by repeated addition of the time step."""
    start, number = 0, 0
    while start < total_minutes:
        end = min(start + settings.time_step, total_minutes)
        if not end > start:
            raise ValueError(f"time_step must be a positive number of minutes that advances the window start, "
                             f"got {settings.time_step!r}")
        yield Window(recording, number, start, end, window_folder(settings, recording, start, end))
        start = start + settings.time_step
        number += 1


def side_folder(settings):
    return "left_cropped_frames" if settings.left_crop else "right_cropped_frames"


def window_folder(settings, recording, start, end):
    return f"{settings.output}/{recording.date}/{recording.video_name}/{start}min_to_{end}min/{side_folder(settings)}"


def unfinished_marker(folder):
    """The hidden file beside a window's folder that says its extraction never finished."""
    parent, name = os.path.split(folder)
    return os.path.join(parent, f".{name}.unfinished")


def is_complete(folder):
    """A window is done when its folder exists and no unfinished-marker lies beside it."""
    return os.path.exists(folder) and not (os.path.isdir(folder) and os.path.exists(unfinished_marker(folder)))


# ---- a recording folder's record: every window of its recordings is complete ----------------------------

def record_path(settings, folder):
    recording = folder.first
    return f"{settings.output}/{recording.date}/{recording.video_name}/.vexo-extracted-{side_folder(settings)}.json"


@dataclass(frozen=True)
class Probed:
    """What the module's duration probe gave for one recording, and what it printed."""
    minutes: object   # float, or the int 0 for a recording that does not open
    lines: tuple

    @property
    def opened(self):
        return not (self.minutes == 0 and isinstance(self.minutes, int))


def record_of(settings, folder, probes):
    """The record written once every window of the folder's recordings is complete."""
    return {"time_step": repr(settings.time_step),
            "recordings": [{"path": recording.video_path, "minutes": probe.minutes, "lines": list(probe.lines)}
                           for recording, probe in zip(folder.recordings, probes)]}


def read_record(settings, folder):
    """The probes of a folder whose windows are all complete, or None when a task must look at them."""
    try:
        with open(record_path(settings, folder), encoding="utf-8") as file:
            record = json.load(file)
        if record["time_step"] != repr(settings.time_step):
            return None
        entries = record["recordings"]
        if [entry["path"] for entry in entries] != [recording.video_path for recording in folder.recordings]:
            return None
        return [Probed(entry["minutes"], tuple(entry["lines"])) for entry in entries]
    except (OSError, ValueError, KeyError, TypeError):
        return None


def skipped_lines(settings, recording, probe):
    """What the sequential run prints for a recording whose windows all exist."""
    yield from probe.lines
    for window in windows_of(recording, probe.minutes, settings):
        yield f"Skipping {window.folder}, already exists."
