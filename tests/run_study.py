"""A tiny study of pink pigs for `vexo run`, and the demo's stand-in models on the test cluster's workers.

Full-size recordings (the crop rules expect 2560 x 1440) of two cameras on
one date: camera 7's marker shows only after its first window, camera 9 has
two recordings, so its chain runs across them. Two pigs walk across a green
floor right of the marker, where the stand-ins find them by colour.

The workers import this module by name (the tests put this folder on their
path), and it puts the examples folder on theirs, so the factory pickles by
reference.
"""
import os
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

from pipeline_standins import FLOOR_BGR, PIG_BGR, StandinModels  # noqa: E402
from study import FPS, FULL_H, FULL_W, ORANGE  # noqa: E402

MARKER_X = 800
# (subfolder, file name, frames, first frame showing the marker)
RECORDINGS = [
    ("day1", "Camera7_1_20230615083000.mp4", 40, 16),
    ("day1", "Camera9_1_20230615084000.mp4", 30, 0),
    ("day1", "Camera9_1_20230615084100.mp4", 30, 0),
]


class Standins(StandinModels):
    """The demo's stand-ins, pickled by reference to this module."""


def frame(number, marker):
    image = np.full((FULL_H, FULL_W, 3), FLOOR_BGR, np.uint8)
    for row, column in [(500, 1300), (950, 1900)]:
        cv2.ellipse(image, (column + 6 * number, row), (120, 80), 0, 0, 360, PIG_BGR, -1)
    if marker:
        image[300:800, MARKER_X:MARKER_X + 60] = ORANGE
    return image


def write_pig_study(folder):
    for subfolder, name, frames, marker_from in RECORDINGS:
        os.makedirs(folder / subfolder, exist_ok=True)
        writer = cv2.VideoWriter(str(folder / subfolder / name), cv2.VideoWriter_fourcc(*"mp4v"), FPS,
                                 (FULL_W, FULL_H))
        assert writer.isOpened()
        for number in range(frames):
            writer.write(frame(number, number >= marker_from))
        writer.release()
    return folder
