"""A tiny synthetic study for the pipeline command: full-size recordings of two cameras.

Camera 7's recording shows no marker in its first window; camera 9 has two
recordings, and its marker moves between them (the crop found in the first
recording must be kept for the second). Frames are 2560 x 1440, as the crop
rules expect, with a dark block moving across so every frame differs.
"""
import os

import cv2
import numpy as np

FULL_W, FULL_H, FPS = 2560, 1440, 5
ORANGE = (0, 128, 255)  # BGR


def frame(number, marker_x=None):
    image = np.full((FULL_H, FULL_W, 3), 90, np.uint8)
    x = 100 + 37 * number % 2000
    image[600:800, x:x + 300] = (30, 60, 20)
    if marker_x is not None:
        image[300:800, marker_x:marker_x + 60] = ORANGE
    return image


def write_recording(path, frames, marker_x, marker_from=0):
    writer = cv2.VideoWriter(str(path), cv2.VideoWriter_fourcc(*"mp4v"), FPS, (FULL_W, FULL_H))
    assert writer.isOpened()
    for number in range(frames):
        writer.write(frame(number, marker_x if number >= marker_from else None))
    writer.release()


# (subfolder, file name, frames, marker column, first frame showing the marker)
RECORDINGS = [
    ("day1", "Camera7_1_20230615083000.mp4", 50, 1200, 25),
    ("day1", "Camera9_1_20230615084000.mp4", 40, 1300, 0),
    ("day2", "Camera9_1_20230616090000.mp4", 40, 1700, 0),
]


def write_study(folder, length=1):
    """The study's recordings, each `length` times as long (the benchmark's study is longer)."""
    for subfolder, name, frames, marker_x, marker_from in RECORDINGS:
        os.makedirs(folder / subfolder, exist_ok=True)
        write_recording(folder / subfolder / name, frames * length, marker_x, marker_from)
    return folder


def tree(folder, ignore_top=("vexo-",)):
    """Every file and folder below `folder` -> its bytes (None for a folder).

    Top-level run logs and the extraction's records of complete recordings are left out.
    """
    found = {}
    for parent, folders, files in os.walk(folder):
        relative = os.path.relpath(parent, folder)
        for name in folders:
            found[os.path.normpath(os.path.join(relative, name))] = None
        for name in files:
            if (relative == "." and name.startswith(ignore_top)) or name.startswith(".vexo-extracted-"):
                continue
            with open(os.path.join(parent, name), "rb") as file:
                found[os.path.normpath(os.path.join(relative, name))] = file.read()
    return found
