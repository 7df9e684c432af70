"""Each pig's geometry on each frame of a window, measured from the window's annotation files in memory.

A file's outlines are normalised polygons; they are rasterised as the
module's loader rasterises them (vertices scaled by the frame size and
truncated, each polygon filled as OpenCV fills it, the union kept), but each
onto a canvas only as large as the pig's bounding box: area, centroid and
second moments come from that canvas, and two pigs are compared only where
their canvases meet. The frame size is the files' own: a detection's box is in
pixels and its outline in fractions of the frame, and the outline's extreme
vertex is the box's edge, so no frame image is needed.

A whole window is measured in one native call (`vexo_pipeline._outlines`);
where a file holds something that call does not read exactly as Python reads
it (a number spelled "1_0" or "nan", text outside ASCII, an id that is not a
whole number, ...), the window is measured mask by mask here instead, with the
same results and Python's own errors.
"""
import contextlib
import gc
import json
from dataclasses import dataclass

import cv2
import numpy as np

from vexo_pipeline._outlines import measure_masks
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
    contact_row: np.ndarray  # with contact_pig: the row's mask touches or overlaps the mask of that pig
    contact_pig: np.ndarray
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
    with _collector_paused():
        return _measured(files)


@contextlib.contextmanager
def _collector_paused():
    """Holds off the cycle collector while a window's parsed files are alive: they hold no cycles and are
    freed on return, but their thousands of dicts and lists would otherwise set off full collections that
    walk every object of the process, costing more than parsing them."""
    paused = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if paused:
            gc.enable()


def _measured(files):
    documents = annotation_documents(files)
    size = frame_size(documents)
    masks = None
    if size is not None:
        masks = measure_masks([document["detections"] for _, document in documents], *size)
        if masks is None:  # something the native measurement does not read as Python would: the literal way
            masks = literal_masks(documents, *size)
    return window_frames(np.array([frame for frame, _ in documents], np.int64), masks)


def literal_masks(documents, width, height):
    """The per-mask and per-pair arrays `measure_masks` gives, mask by mask in Python; BadAnnotation for a
    file that does not read."""
    found = {name: [] for name in ("frame", "pig", "box", "area", "x", "y", "mu20", "mu11", "mu02", "pair_first",
                                   "pair_second", "pair_common", "pair_touch")}
    for at, (frame, document) in enumerate(documents):
        try:
            masks = [rasterised(detection, width, height) for detection in document["detections"]]
        except (ValueError, TypeError, KeyError, IndexError, cv2.error) as error:  # cv2: an outline of no vertex
            raise BadAnnotation(f"{frame} (output_pp_{frame}.json): {type(error).__name__}: {error}") from None
        _literal_frame(at, masks, len(found["frame"]), found)
    return {"frame": np.array(found["frame"], np.int64), "pig": np.array(found["pig"], np.int32),
            "box": np.array(found["box"], np.float64).reshape(-1, 4), "area": np.array(found["area"], np.int64),
            **{name: np.array(found[name], np.float64) for name in ("x", "y", "mu20", "mu11", "mu02")},
            **{name: np.array(found[name], np.int64) for name in ("pair_first", "pair_second", "pair_common")},
            "pair_touch": np.array(found["pair_touch"], bool)}


def _literal_frame(at, masks, first, found):
    # the canvases hold only 0 and 1, so their plain moments are their binary moments, and cheaper
    moments = [cv2.moments(mask.canvas) if mask.canvas.size else None for mask in masks]
    for mask, measured in zip(masks, moments):
        area = measured["m00"] if measured is not None else 0.0
        found["frame"].append(at)
        found["pig"].append(mask.pig)
        found["box"].append(mask.box)
        found["area"].append(area)
        if area > VANISHED_AREA:
            found["x"].append(mask.left + measured["m10"] / measured["m00"])
            found["y"].append(mask.top + measured["m01"] / measured["m00"])
            for name in ("mu20", "mu11", "mu02"):
                found[name].append(measured[name])
        else:
            for name in ("x", "y", "mu20", "mu11", "mu02"):
                found[name].append(np.nan)
    present = [k for k, measured in enumerate(moments) if measured is not None and measured["m00"] > VANISHED_AREA]
    for k, j in _neighbouring_pairs([masks[k] for k in present]):
        k, j = present[k], present[j]
        common, touch = _pair(masks[k], masks[j])
        found["pair_first"].append(first + k)
        found["pair_second"].append(first + j)
        found["pair_common"].append(common)
        found["pair_touch"].append(touch)


def window_frames(frames, masks):
    """WindowFrames of the window's frame numbers (in file order) and its per-mask arrays (None: no mask)."""
    if masks is None:
        masks = _no_masks()
    area = masks["area"].astype(np.float64)
    present = area > VANISHED_AREA
    first, second = masks["pair_first"], masks["pair_second"]
    heavy = 100 * masks["pair_common"] > OVERLAP_FLAGGED * np.minimum(area[first], area[second])
    flagged = np.zeros(len(frames), bool)
    flagged[masks["frame"][~present]] = True
    flagged[masks["frame"][first[heavy]]] = True
    rows = np.flatnonzero(present)
    row_of = np.full(len(area), -1, np.int64)
    row_of[rows] = np.arange(len(rows))
    touch = masks["pair_touch"]
    pig = masks["pig"]
    frame_of = masks["frame"][rows]
    x, y = masks["x"][rows], masks["y"][rows]
    length, width = _axes(masks["mu20"][rows], masks["mu11"][rows], masks["mu02"][rows], area[rows])
    return WindowFrames(
        frame=frames[frame_of], pig=pig[rows], x=x, y=y, box=masks["box"][rows], area=area[rows],
        length=length, width=width, nearest=_nearest(frame_of, x, y), flagged=flagged[frame_of],
        contact_row=np.concatenate([row_of[first[touch]], row_of[second[touch]]]),
        contact_pig=np.concatenate([pig[second[touch]], pig[first[touch]]]).astype(np.int64), files=len(frames))


def _no_masks():
    empty = np.zeros(0, np.int64)
    return {"frame": empty, "pig": empty.astype(np.int32), "box": np.zeros((0, 4)), "area": empty,
            **{name: np.zeros(0) for name in ("x", "y", "mu20", "mu11", "mu02")},
            "pair_first": empty, "pair_second": empty, "pair_common": empty, "pair_touch": np.zeros(0, bool)}


def _neighbouring_pairs(masks):
    """(k, j), j < k, of the masks whose canvases, grown by a pixel, meet: the only ones that can touch."""
    if len(masks) < 2:
        return []
    edges = np.array([(mask.left, mask.top, mask.right, mask.bottom) for mask in masks])
    meet = ((np.maximum.outer(edges[:, 0], edges[:, 0]) - 1 < np.minimum.outer(edges[:, 2], edges[:, 2]) + 1)
            & (np.maximum.outer(edges[:, 1], edges[:, 1]) - 1 < np.minimum.outer(edges[:, 3], edges[:, 3]) + 1))
    return list(zip(*np.nonzero(np.tril(meet, -1))))


def _nearest(frame_of, x, y):
    """Each row's centroid distance to the nearest other row of its frame; NaN for a pig alone on its frame.

    The rows come grouped by frame; the frames are laid side by side as
    blocks padded to the most crowded one, so one array operation measures them all.
    """
    if not len(frame_of):
        return np.zeros(0)
    block, place, blocks, longest = side_by_side(frame_of)
    centroids = np.full((blocks, longest, 2), np.nan)
    centroids[block, place] = np.column_stack([x, y])
    offsets = centroids[:, :, None, :] - centroids[:, None, :, :]
    distances = np.sqrt(np.add.reduce(offsets * offsets, axis=3))  # as np.linalg.norm measures them
    distances[np.isnan(distances)] = np.inf
    distances[:, np.arange(longest), np.arange(longest)] = np.inf
    nearest = distances.min(axis=2)[block, place]
    return np.where(np.isinf(nearest), np.nan, nearest)


def side_by_side(keys):
    """(block, place, blocks, longest) of rows grouped by equal neighbouring keys: each row's block and its
    place in it, the number of blocks and the longest block's length."""
    starts = np.flatnonzero(np.r_[True, keys[1:] != keys[:-1]])
    sizes = np.diff(np.r_[starts, len(keys)])
    block = np.repeat(np.arange(len(starts)), sizes)
    return block, np.arange(len(keys)) - starts[block], len(starts), sizes.max()


def _axes(mu20, mu11, mu02, area):
    """Major and minor axis of the ellipses with the masks' second moments (4 standard deviations each)."""
    a, b, c = mu20 / area, mu11 / area, mu02 / area
    middle, spread = (a + c) / 2, np.hypot((a - c) / 2, b)
    return 4 * np.sqrt(middle + spread), 4 * np.sqrt(np.maximum(middle - spread, 0.0))
