"""A pen of ten pigs whose paths are planned, and tracking scored against any planned paths.

The pigs are pink ellipses on a green floor (what the stand-in models find),
in full 2560 x 1440 frames with the orange crop marker. Their paths hold what
tracking finds hard: two pigs crossing, two pigs touching across a window
seam, a pig lying still, and a pig walking over another that it hides for a
few frames. A path is a function of the recording's frame number giving each
pig's ellipse; ellipses are painted in order, so a later pig hides an earlier.

The ground truth of a tracked study is made as an annotator would make it in
CVAT: the study is exported (`vexo export`), and each exported frame gets the
visible outline of every pig the plan puts there, in the frames' cropped and
resized coordinates.
"""
import math
import os
import shutil

import cv2
import numpy as np

from pipeline_standins import FLOOR_BGR, PIG_BGR
from vexo_pipeline import evaluate_study, export_study
from vexo_pipeline.evaluate.cvat import cvat_document
from vexo_pipeline.evaluate.shapes import polygon_shape
from vexo_pipeline.evaluate.spans import CVAT_GROUND_TRUTH, find_spans

FULL_W, FULL_H, FPS = 2560, 1440, 25
MARKER_X = 1200
CROP = (MARKER_X - 50, 0, 2300, 1440)   # the crop box the marker gives (right side, marker left of 2300)
FRAMES = 90
AXES = (100, 55)
SMALLEST_VISIBLE = 0.1  # of a pig's area: less and an annotator cannot outline it


def planned_ellipses(frame):
    """The ten pigs' ellipses (x, y, half width, half height) at the recording's frame `frame`."""
    left, right = CROP[0] + 300, CROP[0] + 850
    rows = [170 + 275 * row for row in range(5)]
    crossing = min(max((frame - 10) / 60, 0), 1)                        # pigs 2 and 3 cross, frames 10 to 70
    touching = min(max(frame - 20, 0), 18) - min(max(frame - 58, 0), 18)  # 4 and 5 touch from frame 38 to 58
    centres = [
        (left + frame, rows[0]), (right - frame, rows[0]),
        (left - 50 + 650 * crossing, rows[1] - 35), (right + 50 - 650 * crossing, rows[1] + 35),
        (left + 10 * touching, rows[2]), (right - 10 * touching, rows[2]),
        ((left + right) // 2, rows[3]),                                  # pig 6 stands where pig 7 walks over it
        (left - 100 + 8 * frame, rows[3]),
        (left, rows[4]),                                                 # pig 8 lies still
        (right + 60 * math.cos(frame / 15), rows[4] + 30 * math.sin(frame / 15)),
    ]
    return [(x, y, *AXES) for x, y in centres]


def write_planned_recording(path, frames=FRAMES):
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"mp4v"), FPS, (FULL_W, FULL_H))
    for number in range(frames):
        image = np.full((FULL_H, FULL_W, 3), FLOOR_BGR, np.uint8)
        cv2.rectangle(image, (MARKER_X, 300), (MARKER_X + 60, 800), (0, 140, 255), -1)
        for x, y, half_width, half_height in planned_ellipses(number):
            cv2.ellipse(image, (round(x), round(y)), (half_width, half_height), 0, 0, 360, PIG_BGR, -1)
        writer.write(image)
    writer.release()


def visible_outlines(ellipses, crop, width, height):
    """Pig number -> the outline of its visible part in a frame cut to `crop` and resized to width x height."""
    x0, y0, x1, y1 = crop
    scale_x, scale_y = width / (x1 - x0), height / (y1 - y0)
    painted = np.full((height, width), -1, np.int16)
    for pig, (x, y, half_width, half_height) in enumerate(ellipses):
        cv2.ellipse(painted, (round((x - x0) * scale_x), round((y - y0) * scale_y)),
                    (round(half_width * scale_x), round(half_height * scale_y)), 0, 0, 360, pig, -1)
    outlines = {}
    for pig, (_, _, half_width, half_height) in enumerate(ellipses):
        visible = (painted == pig).astype(np.uint8)
        if visible.sum() < SMALLEST_VISIBLE * math.pi * half_width * scale_x * half_height * scale_y:
            continue
        contours, _ = cv2.findContours(visible, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
        outlines[pig] = polygon_shape(pig, [max(contours, key=cv2.contourArea)[:, 0]])
    return outlines


def source_frame(window_start_min, number, fps=FPS):
    """The recording's frame that an extracted window's frame `number` shows (every frame extracted): the
    extraction reads the frame at the window's start to find the crop, and writes from the one after it."""
    return round(fps * 60 * window_start_min) + 1 + number


def write_planned_ground_truth(span, ellipses_at, crop=CROP, fps=FPS):
    """Writes the span's annotations.xml: every exported frame labelled with the planned pigs' outlines."""
    width, height = span.size
    starts = {window["window"]: window["start"] for window in span.manifest["windows"]}
    frames = [list(visible_outlines(ellipses_at(source_frame(starts[window], number, fps)), crop, width,
                                    height).values())
              for window, number in span.frames]
    with open(os.path.join(span.folder, CVAT_GROUND_TRUTH), "w", encoding="utf-8") as file:
        file.write(cvat_document(span.name, width, height, frames, every=1))


def evaluate_against_plan(tracked, work, ellipses_at, crop=CROP, fps=FPS, review=None):
    """Exports every tracked window to work/cvat, labels it from the plan, and scores the tracking (a report)."""
    cvat = os.path.join(work, "cvat")
    shutil.rmtree(cvat, ignore_errors=True)  # labelled from the plan again: nobody's corrections are lost
    export_study(tracked, cvat)
    for span in find_spans(cvat):
        write_planned_ground_truth(span, ellipses_at, crop, fps)
    return evaluate_study(cvat, tracked, out=os.path.join(work, "evaluation"), review=review)
