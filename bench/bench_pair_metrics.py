"""Mask IoU and centroid matrices, 20 new x 20 old masks of one 720 x 1070 frame."""
import cv2
import numpy as np

import vexo_utils as vu
from common import median_seconds, report

HEIGHT, WIDTH = 720, 1070


def pig_masks(shift, dtype):
    """20 ellipses in a 4 x 5 grid, moved by `shift` pixels (a later frame of the same pen)."""
    rows, cols = np.ogrid[:HEIGHT, :WIDTH]
    masks = []
    for k in range(20):
        cy, cx = 90 + (k // 5) * 180 + shift, 107 + (k % 5) * 214 - shift
        masks.append((((rows - cy) / 100.0) ** 2 + ((cols - cx) / 120.0) ** 2 <= 1.0).astype(dtype))
    return masks


def numpy_iou_scores(masks_new, masks_old):
    scores = np.zeros((len(masks_new), len(masks_old)))
    for i, mask_new in enumerate(masks_new):
        for j, mask_old in enumerate(masks_old):
            intersection = np.logical_and(mask_new, mask_old).sum()
            union = np.logical_or(mask_new, mask_old).sum()
            scores[i, j] = intersection / (union + 0.000001)
    return scores


def centroid(mask):
    m = cv2.moments(mask.astype(np.uint8))
    return (m["m01"] / m["m00"], m["m10"] / m["m00"]) if m["m00"] != 0 else (np.nan, np.nan)


def numpy_centroid_scores(masks_new, masks_old):
    distances = np.zeros((len(masks_new), len(masks_old)))
    for i, mask_new in enumerate(masks_new):
        for j, mask_old in enumerate(masks_old):
            c_new, c_old = centroid(mask_new), centroid(mask_old)
            if np.isnan(c_new).any() or np.isnan(c_old).any():
                distances[i, j] = np.nan
            else:
                distances[i, j] = np.linalg.norm(np.array(c_new) - np.array(c_old))
    distances = np.nan_to_num(distances, nan=np.nanmax(distances) + 1.0)
    return 1 - distances / (np.max(distances) + 0.000001)


def main():
    for dtype in (bool, np.uint8):
        new, old = pig_masks(12, dtype), pig_masks(0, dtype)
        for name, native, plain in (("cal_masks_iou_scores", vu.cal_masks_iou_scores, numpy_iou_scores),
                                    ("cal_centroid_distance", vu.cal_centroid_distance, numpy_centroid_scores)):
            assert native(new, old).tobytes() == plain(new, old).tobytes()
            loop = median_seconds(lambda: plain(new, old), repeats=3, warmup=1)
            fast = median_seconds(lambda: native(new, old), repeats=15)
            report(f"{name}, 20 x 20 masks {HEIGHT}x{WIDTH} {np.dtype(dtype).name}",
                   [("NumPy loop", loop), ("native", fast)])


if __name__ == "__main__":
    main()
