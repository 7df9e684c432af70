"""Mask IoU and centroid matrices, 20 new x 20 old masks of one 720 x 1070 frame."""
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import vexo_utils as vu  # noqa: E402
from common import median_seconds, report  # noqa: E402
from plain_metrics import plain_centroid_scores, plain_iou_scores  # noqa: E402

HEIGHT, WIDTH = 720, 1070


def pig_masks(shift, dtype):
    """20 ellipses in a 4 x 5 grid, moved by `shift` pixels (a later frame of the same pen)."""
    rows, cols = np.ogrid[:HEIGHT, :WIDTH]
    masks = []
    for k in range(20):
        cy, cx = 90 + (k // 5) * 180 + shift, 107 + (k % 5) * 214 - shift
        masks.append((((rows - cy) / 100.0) ** 2 + ((cols - cx) / 120.0) ** 2 <= 1.0).astype(dtype))
    return masks


def main():
    for dtype in (bool, np.uint8):
        new, old = pig_masks(12, dtype), pig_masks(0, dtype)
        for name, native, plain in (("cal_masks_iou_scores", vu.cal_masks_iou_scores, plain_iou_scores),
                                    ("cal_centroid_distance", vu.cal_centroid_distance, plain_centroid_scores)):
            assert native(new, old).tobytes() == plain(new, old).tobytes()
            loop = median_seconds(lambda: plain(new, old), repeats=3, warmup=1)
            fast = median_seconds(lambda: native(new, old), repeats=15)
            report(f"{name}, 20 x 20 masks {HEIGHT}x{WIDTH} {np.dtype(dtype).name}",
                   [("NumPy loop", loop), ("native", fast)])


if __name__ == "__main__":
    main()
