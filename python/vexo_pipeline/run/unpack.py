"""A study's stores written out as `vexo track` writes its folders, and one stored window as a folder for the API.

`unpack_study` writes DIR/<date>/<video>/<window>/output_pp_<n>.json (and the
window's record, so `vexo track` knows the window complete), byte for byte the
files that were stored, for the whole study or the chosen windows, and the
tracking summary's rows of those windows into DIR/vexo-track-summary.csv. With
`frames`, each window's frames are also extracted again from its recording
into <window>/<side>_cropped_frames, as `vexo extract` lays them out, and the
files name the frames there: DIR is then a study of its own, read as `vexo
extract` and `vexo track` output is. Every window is written into a hidden
folder beside its place first and moved there whole.
"""
import contextlib
import csv
import io
import json
import os
import shutil
import tempfile
from dataclasses import dataclass, field

from vexo_pipeline.annotation_files import WINDOW_RECORD
from vexo_pipeline.capture import printed_lines
from vexo_pipeline.extract.driver import ExtractSettings
from vexo_pipeline.extract.tasks import frames_per_second, processor
from vexo_pipeline.files import write_text_whole
from vexo_pipeline.run.survey import StoreSurvey, recordings_in
from vexo_pipeline.run.tasks import moved_image_path
from vexo_pipeline.store import WINDOW_NAME, RecordingStore, StoreError, archive_path, record_path
from vexo_pipeline.track.driver import SUMMARY_FILE


class UnknownWindow(Exception):
    """A window asked for is in no store of OUT."""


@dataclass
class UnpackReport:
    windows: int = 0
    files: int = 0
    frames: int = 0
    failures: list = field(default_factory=list)    # (DATE/VIDEO[/WINDOW], error) of what does not read
    incomplete_note: str = None                     # the line on the stores a run has not finished, if any
    summary_path: str = None                        # DIR's tracking summary, when OUT has one


def unpack_study(out, dest, windows=None, frames=False):
    """Writes the stored windows (all, or those named 'DATE/VIDEO/WINDOW' in `windows`) under `dest`.

    A recording whose store does not read (its record, or its archive, is
    damaged or gone) and a window whose files do not read are reported in the
    report's failures, and the others are written. Raises UnknownWindow,
    before anything is written, for a window of `windows` that OUT does not hold.
    """
    wanted = _parse_windows(out, windows)
    recordings = None if wanted is None else {(date, video) for date, video, _ in wanted}
    survey = StoreSurvey(out)
    report = UnpackReport()
    unpacked = set()
    for date, video, store in survey.stores(recordings):  # one record in memory at a time: a study holds thousands
        for entry in store.windows():
            window = entry["window"]
            if wanted is None or (date, video, window) in wanted:
                try:
                    _unpack_window(store, date, video, window, dest, frames, report)
                    unpacked.add((date, video, window))
                except StoreError as error:
                    report.failures.append((f"{date}/{video}/{window}", str(error)))
    report.failures[:0] = survey.failures
    report.incomplete_note = survey.incomplete_note()
    report.summary_path = _write_summary(out, dest, unpacked if wanted is not None else None)
    return report


def has_recordings(out):
    return os.path.isdir(out) and any(recordings_in(out))


def _write_summary(out, dest, windows):
    """Writes OUT's summary rows (those of `windows`, (date, video, window) triples, when given) into DIR's summary.

    The rows of an earlier unpacking into DIR are kept unless this one
    replaces them. Returns DIR's summary's path, or None when OUT has no summary.
    """
    source = os.path.join(out, SUMMARY_FILE)
    if not os.path.isfile(source):
        return None
    header, rows = _summary(source)
    if windows is not None:
        rows = [row for row in rows if _row_key(row) in windows]
    target = os.path.join(dest, SUMMARY_FILE)
    if windows is not None and os.path.isfile(target):
        replaced = {_row_key(row) for row in rows}
        rows = [row for row in _summary(target)[1] if _row_key(row) not in replaced] + rows
    text = io.StringIO()
    writer = csv.DictWriter(text, header, lineterminator="\n", extrasaction="ignore")
    writer.writeheader()
    writer.writerows(rows)
    os.makedirs(dest, exist_ok=True)
    write_text_whole(target, text.getvalue())
    return target


def _summary(path):
    with open(path, newline="", encoding="utf-8") as file:
        reader = csv.DictReader(file)
        return list(reader.fieldnames or []), list(reader)


def _row_key(row):
    return row.get("date"), row.get("recording"), row.get("window")


def _parse_windows(out, windows):
    if windows is None:
        return None
    wanted = set()
    for text in windows:
        parts = tuple(text.strip("/").split("/"))
        if len(parts) != 3 or not _safe_names(*parts):
            raise UnknownWindow(f"not a window DATE/VIDEO/WINDOW: {text!r}")
        date, video, window = parts
        if not (os.path.exists(record_path(out, date, video)) or os.path.exists(archive_path(out, date, video))):
            raise UnknownWindow(f"no store of {date}/{video} in {out}")
        if not _may_hold(out, date, video, window):
            raise UnknownWindow(f"the store of {date}/{video} holds no complete window {window}")
        wanted.add(parts)
    return wanted


def _may_hold(out, date, video, window):
    """Whether the recording's store holds the window, or cannot tell (its failure is then reported as the
    recording's when the stores are read)."""
    try:
        return RecordingStore(out, date, video).entry(window) is not None
    except (StoreError, OSError, KeyError, TypeError, AttributeError):
        return True


def _safe_names(date, video, window):
    """Whether the names are plain folder names (nothing that climbs out of DIR) and the window is a window."""
    return (all(name not in ("", ".", "..") and "/" not in name and "\\" not in name and "\0" not in name
                for name in (date, video, window)) and WINDOW_NAME.fullmatch(window) is not None)


def _unpack_window(store, date, video, window, dest, frames, report):
    parent = os.path.join(dest, date, video)
    os.makedirs(parent, exist_ok=True)
    staging = tempfile.mkdtemp(dir=parent, prefix=f".{window}.", suffix=".unpacking")
    try:
        frame_folder = None
        if frames:  # the files name the frames where they are written
            report.frames += extract_stored_frames(store, store.entry(window), staging)
            frame_folder = os.path.join(parent, window, store.record["side"])
        report.files += _write_files(store, window, staging, frame_folder)
        _move_into(staging, os.path.join(parent, window))
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    report.windows += 1


def _write_files(store, window, folder, image_folder=None):
    """Writes the window's files into `folder` (their image paths moved to `image_folder` when given)."""
    files = store.read_window(window)
    for name, data in files:
        if image_folder is not None and name != WINDOW_RECORD:
            data = moved_image_path(data, _image_folder(data), image_folder)
        with open(os.path.join(folder, name), "wb") as file:
            file.write(data)
    return len(files)


def _image_folder(data):
    return os.path.dirname(json.loads(data)["image_path"])


def _move_into(staging, target):
    """Moves the staged window to `target`: whole when it is new, file by file over an earlier unpacking."""
    if not os.path.isdir(target):
        os.rename(staging, target)
        return
    for name in os.listdir(staging):
        source, destination = os.path.join(staging, name), os.path.join(target, name)
        if os.path.isdir(source):
            shutil.rmtree(destination, ignore_errors=True)
        os.replace(source, destination)
    os.rmdir(staging)


def extract_stored_frames(store, entry, folder, first_only=False):
    """Extracts the window's frames again into folder/<side>_cropped_frames; returns how many.

    With `first_only`, only the frame at the window's start is written, cut
    (its crop box found as the window's own extraction finds it) and resized as
    every frame of the window: what the clip loader needs to know their size.
    """
    record = store.record
    if not os.path.isfile(record["video_path"]):
        raise StoreError(f"the recording {record['video_path']} is gone: the frames of {entry['window']} cannot be "
                         f"extracted again")
    frames = os.path.join(folder, record["side"])
    os.makedirs(frames)
    settings = _extraction_settings(record["settings"], folder)
    memory = {record["camera"]: tuple(entry["crop"])} if entry["crop"] else {}
    end = _one_frame_after(record["video_path"], entry["start"]) if first_only else entry["end"]
    with printed_lines():
        processor(settings, memory).crop_video_to_frames(record["video_path"], frames, entry["start"], end,
                                                         record["camera"], settings.crop)
    return len(os.listdir(frames))


def _one_frame_after(video_path, start_min):
    """The end minute of a span holding only the frame at `start_min`, as the module counts frames
    (frames per minute from the whole frame rate, the start frame rounded)."""
    per_minute = int(frames_per_second(video_path)) * 60
    if not per_minute:
        raise StoreError(f"the recording {video_path} does not open: its frames cannot be extracted again")
    return (round(per_minute * start_min) + 1) / per_minute


def _extraction_settings(stored, output):
    return ExtractSettings(recordings="", output=output, time_step=json.loads(stored["time_step"]),
                           resize_dim=tuple(stored["resize_dim"] or ()) or None,
                           frame_skip=stored["frame_skip"], left_crop=stored["left_crop"], crop=stored["crop"])


@contextlib.contextmanager
def unpacked_window(out, date, video, window, scratch=None):
    """Yields a folder holding one stored window's annotation files, which the module's loader reads.

    When the frames the files name are gone (a run without --keep-frames), the
    window's frames are extracted again into the folder and the files name
    those. Everything is removed on exit.
    """
    store = RecordingStore(out, date, video)
    if store.entry(window) is None:
        raise UnknownWindow(f"no complete window {date}/{video}/{window} in {out}")
    with tempfile.TemporaryDirectory(prefix="vexo-window-", dir=scratch) as folder:
        files = store.read_window(window)
        images = [_image_folder(data) for name, data in files if name != WINDOW_RECORD]
        image_folder = None
        if images and not os.path.isdir(images[0]):
            extract_stored_frames(store, store.entry(window), folder)
            image_folder = os.path.join(folder, store.record["side"])
        annotations = os.path.join(folder, window)
        os.makedirs(annotations)
        _write_files(store, window, annotations, image_folder)
        yield annotations
