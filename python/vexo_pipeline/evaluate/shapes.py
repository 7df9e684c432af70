"""Pig shapes in a frame's pixels, and how alike a ground truth shape and a tracked one are.

A ground truth outline is compared with a tracked pig's mask by mask IoU (both
rasterised at the frame's size: pig masks overlap, so each is its own mask); a
ground truth box with the tracked pig's box by box IoU.
"""
from dataclasses import dataclass

import cv2
import numpy as np


@dataclass(frozen=True)
class Shape:
    pig: object          # the ground truth track's id, or the tracked object id
    polygons: tuple      # (k, 2) arrays of x, y in pixels; empty for a box
    box: tuple           # x1, y1, x2, y2 in pixels


def polygon_shape(pig, polygons):
    polygons = tuple(np.asarray(points, dtype=float).reshape(-1, 2) for points in polygons if len(points) >= 3)
    if not polygons:
        raise ValueError(f"the outline of pig {pig} has no polygon of three points or more")
    every = np.concatenate(polygons)
    return Shape(pig, polygons, (*every.min(axis=0), *every.max(axis=0)))


def box_shape(pig, x1, y1, x2, y2):
    if not (x2 > x1 and y2 > y1):
        raise ValueError(f"the box of pig {pig} is empty: {x1}, {y1}, {x2}, {y2}")
    return Shape(pig, (), (x1, y1, x2, y2))


def tracked_shapes(document, width, height):
    """The pigs of a frame annotation file, their normalised polygons scaled to `width` x `height`."""
    shapes = []
    for detection in document["detections"]:
        polygons = [_normalised_points(text) * (width, height) for text in detection["formatted_polygon"]]
        polygons = [points for points in polygons if len(points) >= 3]
        if polygons:
            shape = polygon_shape(detection["object_id"], polygons)
            if detection.get("xyxy"):
                x1, y1, x2, y2 = detection["xyxy"][0]
                shape = Shape(shape.pig, shape.polygons, (x1, y1, x2 + 1, y2 + 1))  # the box covers whole pixels
            shapes.append(shape)
    return shapes


def _normalised_points(text):
    """A polygon 'class x y x y ...' as (k, 2) normalised points."""
    values = np.array(text.split()[1:], dtype=float)
    return values[: len(values) // 2 * 2].reshape(-1, 2)


def largest_polygon(shape):
    return max(shape.polygons, key=lambda points: abs(cv2.contourArea(points.astype(np.float32))))


def similarity(ground_truth, tracked, width, height):
    """IoU of every ground truth shape (rows) with every tracked shape (columns)."""
    scores = np.zeros((len(ground_truth), len(tracked)))
    if not ground_truth or not tracked:
        return scores
    outlined = [row for row, shape in enumerate(ground_truth) if shape.polygons]
    boxed = [row for row, shape in enumerate(ground_truth) if not shape.polygons]
    if outlined:
        scores[outlined] = _mask_iou([ground_truth[row] for row in outlined], tracked, width, height)
    if boxed:
        scores[boxed] = _box_iou([ground_truth[row].box for row in boxed], [shape.box for shape in tracked])
    return scores


def _mask_iou(first, second, width, height):
    a = np.stack([_mask(shape, width, height) for shape in first]).astype(np.float32)
    b = np.stack([_mask(shape, width, height) for shape in second]).astype(np.float32)
    common = a @ b.T
    union = a.sum(axis=1)[:, None] + b.sum(axis=1)[None, :] - common
    return np.divide(common, union, out=np.zeros_like(common), where=union > 0)


def _mask(shape, width, height):
    mask = np.zeros((height, width), np.uint8)
    cv2.fillPoly(mask, [np.round(points).astype(np.int32) for points in shape.polygons], 1)
    return mask.reshape(-1)


def _box_iou(first, second):
    a, b = np.asarray(first, dtype=float)[:, None, :], np.asarray(second, dtype=float)[None, :, :]
    width = np.clip(np.minimum(a[..., 2], b[..., 2]) - np.maximum(a[..., 0], b[..., 0]), 0, None)
    height = np.clip(np.minimum(a[..., 3], b[..., 3]) - np.maximum(a[..., 1], b[..., 1]), 0, None)
    common = width * height
    area = lambda box: (box[..., 2] - box[..., 0]) * (box[..., 3] - box[..., 1])  # noqa: E731
    union = area(a) + area(b) - common
    return np.divide(common, union, out=np.zeros_like(common), where=union > 0)
