"""What one Dask worker does for the extraction: probe a recording, find a camera's crop, cut a window.

Each task builds its own `VideoProcessor` from the run's settings and calls the
module's methods, so every frame is written by the module exactly as the
sequential run writes it. Tasks return their printed lines for the run log.
"""
import os
import tempfile
from dataclasses import dataclass

import vexo_utils

from vexo_pipeline.capture import printed_lines
from vexo_pipeline.extract_plan import FRAME_FILE, unfinished_marker


@dataclass(frozen=True)
class CropFound:
    position: int  # of the first window, among the camera's pending ones, whose marker was found
    box: tuple


@dataclass(frozen=True)
class WindowDone:
    lines: list
    frames: int


def processor(settings, crop_memory):
    return vexo_utils.VideoProcessor(resize_dim=settings.resize_dim, frame_skip=settings.frame_skip,
                                     time_step=settings.time_step, output_dir_base=settings.output,
                                     camera_crop_coords=crop_memory, crop=settings.crop,
                                     left_crop=settings.left_crop)


def probe_duration(video_path, settings):
    """(minutes, printed lines): the module's probe, 0 (an int) when the recording does not open."""
    with printed_lines() as lines:
        minutes = processor(settings, {}).get_video_duration(video_path)
    return minutes, lines


def first_crop_box(camera, windows, settings):
    """The crop box the sequential run keeps for `camera`, found as it finds it.

    The sequential run detects the marker at each of the camera's windows in
    turn until one succeeds and keeps that box for every later window. Each
    window is probed here by the module's own window call on an empty span
    (end = start): the detection frame is read and the marker detected as in
    the real call, and no frame is written.
    """
    finder = processor(settings, {})
    with tempfile.TemporaryDirectory() as scratch, printed_lines():
        for position, window in enumerate(windows):
            finder.crop_video_to_frames(window.recording.video_path, scratch, window.start_min, window.start_min,
                                        camera, True)
            if camera in finder.camera_crop_coords:
                return CropFound(position, tuple(finder.camera_crop_coords[camera]))
    return None


def extract_window(window, settings, crop_found=None, position=0):
    """Extracts one window into its folder, as the sequential run would at this point of the table.

    Windows up to the camera's first successful detection start with an empty
    crop memory (so they detect, and fail or find the box, as they did there);
    later ones start with the box remembered. An unfinished-marker beside the
    folder is set first and cleared last, so a worker killed in between leaves
    a window that the next attempt (or a rerun) extracts again whole.
    """
    memory = {}
    if crop_found is not None and position > crop_found.position:
        memory[window.camera] = crop_found.box
    marker = unfinished_marker(window.folder)
    with printed_lines() as lines:
        if os.path.exists(marker):
            _remove_frames(window.folder)
        os.makedirs(os.path.dirname(window.folder), exist_ok=True)
        open(marker, "w").close()
        os.makedirs(window.folder, exist_ok=True)
        processor(settings, memory).crop_video_to_frames(window.recording.video_path, window.folder,
                                                         window.start_min, window.end_min, window.camera,
                                                         settings.crop)
        os.remove(marker)
    return WindowDone(lines, _frame_count(window.folder))


def _frame_files(folder):
    return [name for name in os.listdir(folder) if FRAME_FILE.fullmatch(name)] if os.path.isdir(folder) else []


def _remove_frames(folder):
    for name in _frame_files(folder):
        os.remove(os.path.join(folder, name))


def _frame_count(folder):
    return len(_frame_files(folder))
