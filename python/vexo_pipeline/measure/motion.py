"""The motion score of each pig in each second, from the window's frames, by the module's optical-flow score.

The score of a second compares its first frame with the fifth frame after it
(the module's motion function reads the first and sixth of the frames it is
given) inside each pig's mask on the first frame. A second whose fifth next
frame is not in the same window has no score. A stored window's frames are
extracted again into scratch space; a tree's are read where its files name
them, and a window whose frames are not there has no score.
"""
import contextlib
import os
import tempfile

import numpy as np
import vexo_utils

from vexo_pipeline.measure.frames import annotation_documents, frame_size, rasterised
from vexo_pipeline.run.unpack import extract_stored_frames

FRAMES_APART = 5


@contextlib.contextmanager
def window_frames(reader, window):
    """Yields a function from an annotation document to its frame image's path, or None when the frames are
    not at hand."""
    if not reader.settings.stored:
        yield lambda document: document["image_path"]
        return
    store = reader.store_of(window)
    with tempfile.TemporaryDirectory(prefix="vexo-measure-frames-") as scratch:
        extract_stored_frames(store, store.entry(window.window), scratch)
        folder = os.path.join(scratch, store.record["side"])
        yield lambda document: os.path.join(folder, os.path.basename(document["image_path"]))


def window_motion(files, timing, image_of):
    """(second, pig) -> motion score for the seconds of the window whose frames are at hand."""
    documents = annotation_documents(files)
    size = frame_size(documents)
    paths = [image_of(document) for _, document in documents]
    if size is None or not all(os.path.isfile(path) for path in paths):
        return {}
    seconds = timing.recording_start() + np.floor(timing.frame_seconds([frame for frame, _ in documents]) + 1e-9)
    scores = {}
    for at in range(len(documents) - FRAMES_APART):
        if at and seconds[at] == seconds[at - 1]:
            continue  # only each second's first frame
        masks = {f"Box{mask.pig}": _full(mask, size) for mask in
                 (rasterised(detection, *size) for detection in documents[at][1]["detections"]) if mask.canvas.any()}
        if masks:
            found = vexo_utils.compute_motion_score_in_polygon(paths[at:at + FRAMES_APART + 1], masks)
            for key, score in found.items():
                scores[int(seconds[at]), int(key[len("Box"):])] = float(score)
    return scores


def _full(mask, size):
    width, height = size
    full = np.zeros((height, width), np.uint8)
    full[mask.top:mask.bottom, mask.left:mask.right] = mask.canvas
    return full
