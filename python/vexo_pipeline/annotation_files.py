"""Frame annotation files as a tracking run writes them: one detection per object.

A file is "output_pp_<frame number>.json" holding the frame's image path and,
per object, its id, its box and its outline as normalised polygons, the form
`vexo_utils.get_vexo_annotation_data` loads.
"""
import json
import os
import re

import cv2
import numpy as np

from vexo_pipeline.files import write_text_whole

ANNOTATION_FILE = re.compile(r"output_pp_(\d+)\.json")
WINDOW_RECORD = ".vexo-window.json"  # written last in a tracked window's folder: the window is complete


def detection(object_id, mask):
    """One object of a frame annotation file: its box and its outline as normalised polygons."""
    height, width = mask.shape
    contours, _ = cv2.findContours(mask.astype(np.uint8), cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
    polygons = [" ".join(["0"] + [f"{x / width:.6f} {y / height:.6f}" for x, y in contour[:, 0]])
                for contour in contours]
    rows, cols = np.nonzero(mask)
    boxes = [[int(cols.min()), int(rows.min()), int(cols.max()), int(rows.max())]] if len(rows) else []
    return {"object_id": object_id, "xyxy": boxes, "formatted_polygon": polygons}


def annotation_file_name(frame_number):
    return f"output_pp_{frame_number}.json"


def write_frame_annotation(folder, frame_number, image_path, masks):
    """Writes one frame's file whole; `masks` maps object id -> two-dimensional mask."""
    document = {"image_path": image_path,
                "detections": [detection(object_id, mask) for object_id, mask in masks.items()]}
    write_text_whole(os.path.join(folder, annotation_file_name(frame_number)), json.dumps(document))
