"""Each pig's geometry on each frame of a window, measured from the window's annotation files in memory.

A file's outlines are normalised polygons; they are rasterised as the
module's loader rasterises them (vertices scaled by the frame size and
truncated, each polygon filled with OpenCV, the union kept), but each onto a
canvas only as large as the pig's bounding box: area, centroid and second
moments come from that canvas, and two pigs are compared only where their
canvases meet. The frame size is the files' own: a detection's box is in
pixels and its outline in fractions of the frame, and the outline's extreme
vertex is the box's edge, so no frame image is needed.
"""
import json
from dataclasses import dataclass

import cv2
import numpy as np

from vexo_pipeline.annotation_files import ANNOTATION_FILE

OVERLAP_FLAGGED = 80  # percent of a mask another covers: the tracking question report's threshold
VANISHED_AREA = 0.1   # a mask of this area or less has vanished, as the report counts it
_TOUCH = np.ones((3, 3), np.uint8)  # masks touch when one, grown by a pixel, meets the other


class BadAnnotation(Exception):
    """An annotation file of the window does not read as one."""


@dataclass
class Mask:
    """One pig's mask on one frame: its canvas (uint8) and where the canvas lies in the frame."""
    pig: int
    canvas: np.ndarray
    left: int
    top: int
    box: tuple  # the file's pixel box: x_min, y_min, x_max, y_max

    @property
    def right(self):
        return self.left + self.canvas.shape[1]

    @property
    def bottom(self):
        return self.top + self.canvas.shape[0]


@dataclass
class WindowFrames:
    """Per frame and pig, one row each, in frame order: the columns as NumPy arrays."""
    frame: np.ndarray      # the frame number of the file
    pig: np.ndarray
    x: np.ndarray
    y: np.ndarray
    box: np.ndarray        # rows of x_min, y_min, x_max, y_max
    area: np.ndarray
    length: np.ndarray
    width: np.ndarray
    nearest: np.ndarray    # NaN when the pig is alone on the frame
    flagged: np.ndarray    # bool: the report flags the frame
    contacts: list         # per row, the pigs whose masks touch or overlap this one's
    files: int = 0


def annotation_documents(files):
    """(frame number, parsed document) of the (name, bytes) pairs that are annotation files, by frame number."""
    found = []
    for name, data in files:
        matched = ANNOTATION_FILE.fullmatch(name)
        if matched:
            try:
                document = json.loads(data)
                document["detections"]
            except (ValueError, KeyError, TypeError) as error:
                raise BadAnnotation(f"{name}: {type(error).__name__}: {error}") from None
            found.append((int(matched.group(1)), document))
    found.sort(key=lambda pair: pair[0])
    return found


def frame_size(documents):
    """(width, height) of the frames, from the detection of the first file that reaches farthest; None when no
    file has a detection with a box and an outline away from the frame's top-left corner."""
    for _, document in documents:
        size = _size_from(document["detections"])
        if size is not None:
            return size
    return None


def _size_from(detections):
    best_x = best_y = None  # (pixel edge, fraction) of the farthest edge
    for detection in detections:
        boxes, outline = detection.get("xyxy") or [], _outline(detection)
        if not boxes or not len(outline):
            continue
        x_max, y_max = float(boxes[0][2]), float(boxes[0][3])
        if best_x is None or x_max > best_x[0]:
            best_x = (x_max, float(outline[:, 0].max()))
        if best_y is None or y_max > best_y[0]:
            best_y = (y_max, float(outline[:, 1].max()))
    if best_x is None or best_x[1] <= 0 or best_y[1] <= 0:
        return None
    return round(best_x[0] / best_x[1]), round(best_y[0] / best_y[1])


def _polygons(detection):
    polygons = []
    for text in detection.get("formatted_polygon") or []:
        _, _, numbers = text.strip().partition(" ")
        values = np.array(numbers.split(), np.float64)  # a word that is not a number raises ValueError
        if len(values) % 2:
            raise ValueError(f"an outline that is not pairs of numbers: {text[:60]!r}")
        polygons.append(values.reshape(-1, 2))
    return polygons


def _outline(detection):
    polygons = _polygons(detection)
    return np.concatenate(polygons) if polygons else np.zeros((0, 2))


def rasterised(detection, width, height):
    """The detection's Mask: its outlines filled as the module's loader fills them, on a canvas of their box."""
    scale = np.array((width, height), np.float64)
    polygons = [(polygon * scale).astype(np.int32) for polygon in _polygons(detection)]  # truncated, as cast
    pig = int(detection.get("object_id", 0))
    box = tuple(map(float, (detection.get("xyxy") or [[0, 0, 0, 0]])[0]))
    if not polygons:
        return Mask(pig, np.zeros((0, 0), np.uint8), 0, 0, box)
    points = polygons[0] if len(polygons) == 1 else np.concatenate(polygons)
    left, top = np.maximum(points.min(axis=0), 0).tolist()
    right, bottom = np.minimum(points.max(axis=0), (width - 1, height - 1)).tolist()
    canvas = np.zeros((max(bottom - top + 1, 0), max(right - left + 1, 0)), np.uint8)
    if canvas.size:
        for polygon in polygons:  # one at a time: filled together, where two overlap would be a hole
            cv2.fillPoly(canvas, [polygon], 1, offset=(-left, -top))
    return Mask(pig, canvas, left, top, box)


def _pair(first, second):
    """(pixels in common, whether they touch) of two masks, compared where their canvases meet."""
    left, top = max(first.left, second.left) - 1, max(first.top, second.top) - 1
    right, bottom = min(first.right, second.right) + 1, min(first.bottom, second.bottom) + 1
    if right <= left or bottom <= top:
        return 0, False
    a, b = _cut(first, left, top, right, bottom), _cut(second, left, top, right, bottom)
    common = int(np.count_nonzero(a & b))
    return common, common > 0 or bool(np.any(cv2.dilate(a, _TOUCH) & b))


def _cut(mask, left, top, right, bottom):
    """The mask on the frame's region [left, right) x [top, bottom)."""
    region = np.zeros((bottom - top, right - left), np.uint8)
    x0, y0 = max(mask.left, left), max(mask.top, top)
    x1, y1 = min(mask.right, right), min(mask.bottom, bottom)
    if x1 > x0 and y1 > y0:
        region[y0 - top:y1 - top, x0 - left:x1 - left] = mask.canvas[y0 - mask.top:y1 - mask.top,
                                                                     x0 - mask.left:x1 - mask.left]
    return region


def measure_window(files):
    """The WindowFrames of a window's files ((name, bytes) pairs, other members ignored).

    A pig whose mask has no pixel gets no row; its frame is flagged, as the
    report flags a vanished mask. Raises BadAnnotation for a file that does not read.
    """
    documents = annotation_documents(files)
    size = frame_size(documents)
    columns = {name: [] for name in ("frame", "pig", "x", "y", "box", "area", "length", "width", "nearest",
                                     "flagged", "contacts")}
    for frame, document in documents:
        try:
            masks = [rasterised(detection, *size) for detection in document["detections"]] if size else []
        except (ValueError, TypeError, KeyError, IndexError) as error:
            raise BadAnnotation(f"{frame} (output_pp_{frame}.json): {type(error).__name__}: {error}") from None
        _measure_frame(frame, masks, columns)
    return WindowFrames(
        frame=np.array(columns["frame"], np.int64), pig=np.array(columns["pig"], np.int32),
        x=np.array(columns["x"], np.float64), y=np.array(columns["y"], np.float64),
        box=np.array(columns["box"], np.float64).reshape(-1, 4), area=np.array(columns["area"], np.float64),
        length=np.array(columns["length"], np.float64), width=np.array(columns["width"], np.float64),
        nearest=np.array(columns["nearest"], np.float64), flagged=np.array(columns["flagged"], bool),
        contacts=columns["contacts"], files=len(documents))


def _measure_frame(frame, masks, columns):
    # the canvases hold only 0 and 1, so their plain moments are their binary moments, and cheaper
    moments = [cv2.moments(mask.canvas) if mask.canvas.size else None for mask in masks]
    present = [k for k, found in enumerate(moments) if found is not None and found["m00"] > VANISHED_AREA]
    flagged = len(present) < len(masks)
    touching = {k: [] for k in present}
    for k, j in _neighbouring_pairs([masks[k] for k in present]):
        k, j = present[k], present[j]
        common, touch = _pair(masks[k], masks[j])
        if touch:
            touching[k].append(masks[j].pig)
            touching[j].append(masks[k].pig)
        if 100 * common > OVERLAP_FLAGGED * min(moments[k]["m00"], moments[j]["m00"]):
            flagged = True
    if not present:
        return
    centroids = np.array([(masks[k].left + moments[k]["m10"] / moments[k]["m00"],
                           masks[k].top + moments[k]["m01"] / moments[k]["m00"]) for k in present])
    nearest = _nearest(centroids)
    for at, k in enumerate(present):
        found, mask = moments[k], masks[k]
        length, width = _axes(found)
        columns["frame"].append(frame)
        columns["pig"].append(mask.pig)
        columns["x"].append(centroids[at, 0])
        columns["y"].append(centroids[at, 1])
        columns["box"].append(mask.box)
        columns["area"].append(found["m00"])
        columns["length"].append(length)
        columns["width"].append(width)
        columns["nearest"].append(nearest[at])
        columns["flagged"].append(flagged)
        columns["contacts"].append(touching[k])


def _neighbouring_pairs(masks):
    """(k, j), j < k, of the masks whose canvases, grown by a pixel, meet: the only ones that can touch."""
    if len(masks) < 2:
        return []
    edges = np.array([(mask.left, mask.top, mask.right, mask.bottom) for mask in masks])
    meet = ((np.maximum.outer(edges[:, 0], edges[:, 0]) - 1 < np.minimum.outer(edges[:, 2], edges[:, 2]) + 1)
            & (np.maximum.outer(edges[:, 1], edges[:, 1]) - 1 < np.minimum.outer(edges[:, 3], edges[:, 3]) + 1))
    return list(zip(*np.nonzero(np.tril(meet, -1))))


def _nearest(centroids):
    if len(centroids) < 2:
        return np.full(len(centroids), np.nan)
    distances = np.linalg.norm(centroids[:, None, :] - centroids[None, :, :], axis=2)
    np.fill_diagonal(distances, np.inf)
    return distances.min(axis=1)


def _axes(moments):
    """Major and minor axis of the ellipse with the mask's second moments (4 standard deviations each)."""
    a, b, c = (moments[key] / moments["m00"] for key in ("mu20", "mu11", "mu02"))
    middle, spread = (a + c) / 2, np.hypot((a - c) / 2, b)
    return 4 * np.sqrt(middle + spread), 4 * np.sqrt(max(middle - spread, 0.0))
