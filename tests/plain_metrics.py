"""Mask IoU and centroid-closeness matrices written the plain NumPy/OpenCV way.

The reference that the module's matrices are compared with (tests/test_pair_metrics.py)
and timed against (bench/bench_pair_metrics.py).
"""
import cv2
import numpy as np


def plain_iou_scores(masks_new, masks_old):
    scores = np.zeros((len(masks_new), len(masks_old)))
    for i, mask_new in enumerate(masks_new):
        for j, mask_old in enumerate(masks_old):
            intersection = np.logical_and(mask_new, mask_old).sum()
            union = np.logical_or(mask_new, mask_old).sum()
            scores[i, j] = intersection / (union + 0.000001)
    return scores


def plain_centroid(mask):
    m = cv2.moments(mask.astype(np.uint8))
    return (m["m01"] / m["m00"], m["m10"] / m["m00"]) if m["m00"] != 0 else (np.nan, np.nan)


def plain_centroid_scores(masks_new, masks_old):
    distances = np.zeros((len(masks_new), len(masks_old)))
    for i, mask_new in enumerate(masks_new):
        for j, mask_old in enumerate(masks_old):
            c_new, c_old = plain_centroid(mask_new), plain_centroid(mask_old)
            if np.isnan(c_new).any() or np.isnan(c_old).any():
                distances[i, j] = np.nan
            else:
                distances[i, j] = np.linalg.norm(np.array(c_new) - np.array(c_old))
    distances = np.nan_to_num(distances, nan=np.nanmax(distances) + 1.0)
    return 1 - distances / (np.max(distances) + 0.000001)
