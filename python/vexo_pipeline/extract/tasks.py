"""What one Dask worker does for the extraction: find a camera's crop, cut one recording into its windows.

Each task builds its own `VideoProcessor` from the run's settings and calls the
module's methods, so every frame is written by the module exactly as the
sequential run writes it. The windows of a recording are listed and checked
here, on the worker: complete ones are skipped, unfinished ones extracted
again whole. Tasks return their printed lines for the run log and report
each window to the run's progress topic as it finishes.
"""
import json
import os
import tempfile
from dataclasses import dataclass, field

import cv2
import vexo_utils

from vexo_pipeline.capture import printed_lines
from vexo_pipeline.extract.plan import (FRAME_FILE, Probed, TimeStepTooShort, check_time_step, is_complete, record_of,
                                        record_path, unfinished_marker, windows_of)
from vexo_pipeline.files import write_text_whole
from vexo_pipeline.progress import WorkerProgress


@dataclass(frozen=True)
class CropFound:
    position: tuple  # (catalogue row, window number) of the camera's first window whose marker was found
    box: tuple


@dataclass
class FolderDone:
    """What a recording folder's task did; `blocks` maps each catalogue row to its printed lines."""
    blocks: dict = field(default_factory=dict)
    extracted: int = 0
    skipped: int = 0
    frames: int = 0
    failures: list = field(default_factory=list)  # (window folder or recording path, error text)


def processor(settings, crop_memory):
    return vexo_utils.VideoProcessor(resize_dim=settings.resize_dim, frame_skip=settings.frame_skip,
                                     time_step=settings.time_step, output_dir_base=settings.output,
                                     camera_crop_coords=crop_memory, crop=settings.crop,
                                     left_crop=settings.left_crop)


def probe(video_path, settings):
    """The module's duration probe and its printed lines; 0 (an int) when the recording does not open."""
    with printed_lines() as lines:
        minutes = processor(settings, {}).get_video_duration(video_path)
    return Probed(minutes, tuple(lines))


def frames_per_second(video_path):
    """The recording's frame rate as OpenCV reads it; 0 when it does not open."""
    capture = cv2.VideoCapture(video_path)
    try:
        return capture.get(cv2.CAP_PROP_FPS) if capture.isOpened() else 0
    finally:
        capture.release()


def _check_time_step(recording, settings):
    check_time_step(settings, recording.video_path, frames_per_second(recording.video_path))


def _pending_windows(folder, settings, every_window=False):
    """The windows of a folder's recordings that the sequential run would extract, in its order.

    With `every_window`, complete windows count too: the run into empty folders.
    """
    seen = set()  # a recording listed twice finds its windows made by the first listing
    for recording in folder.recordings:
        try:
            _check_time_step(recording, settings)
        except TimeStepTooShort:  # no window of it is extracted; its own task reports it
            continue
        for window in windows_of(recording, probe(recording.video_path, settings).minutes, settings):
            if window.folder not in seen and (every_window or not is_complete(window.folder)):
                yield window
            seen.add(window.folder)


def first_crop_box(camera, folders, settings, every_window=False):
    """The crop box the sequential run keeps for `camera`, found as it finds it.

    The sequential run detects the marker at each of the camera's windows in
    turn until one succeeds and keeps that box for every later window. Each
    window is probed here by the module's own window call on an empty span
    (end = start): the detection frame is read and the marker detected as in
    the real call, and no frame is written.
    """
    finder = processor(settings, {})
    with tempfile.TemporaryDirectory() as scratch, printed_lines():
        for folder in folders:
            for window in _pending_windows(folder, settings, every_window):
                finder.crop_video_to_frames(window.recording.video_path, scratch, window.start_min, window.start_min,
                                            camera, True)
                if camera in finder.camera_crop_coords:
                    return CropFound(window.position, tuple(finder.camera_crop_coords[camera]))
    return None


def extract_recording(folder, settings, crop_found=None, topic=None):
    """Extracts every incomplete window of a recording folder; returns a FolderDone.

    A window that raises is reported and the others go on. Once every window
    is complete, the folder's record is written, so later runs know it from
    that one file.
    """
    done = FolderDone()
    progress = WorkerProgress(topic)
    probes = []
    seen = set()
    for recording in folder.recordings:
        probed = probe(recording.video_path, settings)
        probes.append(probed)
        lines = done.blocks[recording.row] = list(probed.lines)
        if not probed.opened:
            done.failures.append((recording.video_path, "the recording could not be opened"))
        try:
            _check_time_step(recording, settings)
        except TimeStepTooShort as error:
            lines.append(f"# failed: {error}")
            done.failures.append((recording.video_path, str(error)))
            continue
        for window in windows_of(recording, probed.minutes, settings):
            if window.folder in seen or is_complete(window.folder):
                lines.append(f"Skipping {window.folder}, already exists.")
                done.skipped += 1
                progress.add(windows=1)
            else:
                progress.add(windows=1, frames=_extract_into(done, lines, window, settings, crop_found))
            seen.add(window.folder)
    progress.flush()
    if seen and not done.failures:
        write_text_whole(record_path(settings, folder), json.dumps(record_of(settings, folder, probes)))
    return done


def _extract_into(done, lines, window, settings, crop_found):
    """Extracts one window, adding its lines and counts to `done`; returns the frames it wrote."""
    try:
        window_lines, frames = extract_window(window, settings, crop_found)
    except WindowFailed as failure:
        lines += failure.lines + [f"# failed: {failure.error}"]
        done.failures.append((window.folder, failure.error))
        return 0
    lines += window_lines
    done.extracted += 1
    done.frames += frames
    return frames


class WindowFailed(Exception):
    def __init__(self, lines, error):
        super().__init__(error)
        self.lines = lines
        self.error = error


def window_crop_memory(window, crop_found):
    """The crop memory a window starts with: the camera's box once a window before it has found it."""
    if crop_found is not None and window.position > crop_found.position:
        return {window.camera: crop_found.box}
    return {}


def extract_window(window, settings, crop_found=None):
    """Extracts one window into its folder, as the sequential run would at this point of the table.

    Windows up to the camera's first successful detection start with an empty
    crop memory (so they detect, and fail or find the box, as they did there);
    later ones start with the box remembered. An unfinished-marker beside the
    folder is set first and cleared last, so a worker killed in between leaves
    a window that the next attempt (or a rerun) extracts again whole.
    A window left with fewer frames than planned (the recording's frames end
    before its stated length, or a frame could not be written) fails, and
    keeps its marker. Returns (printed lines, frames written).
    """
    memory = window_crop_memory(window, crop_found)
    marker = unfinished_marker(window.folder)
    with printed_lines() as lines:
        try:
            if os.path.exists(marker):
                _remove_frames(window.folder)
            os.makedirs(os.path.dirname(window.folder), exist_ok=True)
            open(marker, "w").close()
            os.makedirs(window.folder, exist_ok=True)
            video = processor(settings, memory)
            video.crop_video_to_frames(window.recording.video_path, window.folder, window.start_min,
                                       window.end_min, window.camera, settings.crop)
            if not (settings.crop and window.camera not in video.camera_crop_coords):  # no marker: no frame
                _check_filled(window, settings)
            os.remove(marker)
            error = None
        except RecordingEnds as short:
            error = str(short)
        except Exception as raised:  # one window's failure is reported; the recording goes on
            error = f"{type(raised).__name__}: {' '.join(str(raised).split())}"  # OpenCV's end with a line break
    if error is not None:
        raise WindowFailed(lines, error)
    return lines, _frame_count(window.folder)


class RecordingEnds(Exception):
    """The recording's decodable frames end before the window it states it has."""


def _check_filled(window, settings):
    """Raises RecordingEnds when the window holds fewer frames than the module writes from a whole recording."""
    capture = cv2.VideoCapture(window.recording.video_path)
    try:
        per_minute = int(capture.get(cv2.CAP_PROP_FPS)) * 60
        stated = int(capture.get(cv2.CAP_PROP_FRAME_COUNT))
        start, end = _whole_frame(per_minute * window.start_min), _whole_frame(per_minute * window.end_min)
        planned = planned_frames(start, end, stated, settings.frame_skip)
        written = _frame_count(window.folder)
        if written >= planned:
            return
        ends = _decodable_end(capture, start, end)
    finally:
        capture.release()
    where = "at" if ends > start else "before"  # where a seek past its end lands is not known
    raise RecordingEnds(f"the recording {window.recording.video_path} ends {where} frame {ends} "
                        f"({ends / per_minute:.4g} minutes), before the {stated} frames "
                        f"({stated / per_minute:.4g} minutes) it states: {written} of the window's {planned} "
                        f"frames written")


def _whole_frame(frame_number):
    """The frame number the module takes for a window's bound: the nearest whole frame."""
    return frame_number if isinstance(frame_number, int) else int(round(frame_number))


def planned_frames(start, end, stated, frame_skip):
    """How many frames the module writes for frames [start, end) of a recording of `stated` decodable frames.

    It reads the window's first frame, then writes frame counter c from the
    frame after it: c is written when it is a multiple of `frame_skip` or the
    window's last, and the recording's last frame ends the window one short.
    """
    stop = min(end, stated - 1)
    if stop <= start:
        return 0
    multiples = (stop - 1) // frame_skip - (start - 1) // frame_skip
    last = 1 if stop == end and (end - 1) % frame_skip else 0
    return multiples + last


def _decodable_end(capture, start, end):
    """The number of the first frame from `start` on that does not decode (at most the window's end + 1)."""
    capture.set(cv2.CAP_PROP_POS_FRAMES, start)
    frame = start
    while frame <= end and capture.grab():
        frame += 1
    return frame


def _frame_files(folder):
    return [name for name in os.listdir(folder) if FRAME_FILE.fullmatch(name)] if os.path.isdir(folder) else []


def _remove_frames(folder):
    for name in _frame_files(folder):
        os.remove(os.path.join(folder, name))


def _frame_count(folder):
    return len(_frame_files(folder))
