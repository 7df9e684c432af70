"""Intersection table of 20 pig-shaped masks of one 720 x 1070 frame."""
import numpy as np
import pandas as pd

import vexo_utils as vu
from common import median_seconds, numpy_intersections, report

HEIGHT, WIDTH = 720, 1070


def pig_masks(dtype):
    """20 ellipses in a 4 x 5 grid; neighbours overlap a little."""
    rows, cols = np.ogrid[:HEIGHT, :WIDTH]
    masks = {}
    for k in range(20):
        cy, cx = 90 + (k // 5) * 180, 107 + (k % 5) * 214
        inside = ((rows - cy) / 100.0) ** 2 + ((cols - cx) / 120.0) ** 2 <= 1.0
        masks[f"Box{k}"] = inside.astype(dtype)
    return masks


def main():
    for dtype in (np.uint8, np.float32):
        masks = pig_masks(dtype)
        areas = {key: int(np.count_nonzero(mask)) for key, mask in masks.items()}
        pd.testing.assert_frame_equal(vu.intersection_between_masks(masks, areas), numpy_intersections(masks, areas),
                                      check_exact=True)
        loop = median_seconds(lambda: numpy_intersections(masks, areas), repeats=5)
        native = median_seconds(lambda: vu.intersection_between_masks(masks, areas), repeats=25)
        floor = median_seconds(lambda: [np.count_nonzero(m) for m in masks.values()], repeats=25)
        report(f"intersection_between_masks, 20 masks {HEIGHT}x{WIDTH} {np.dtype(dtype).name}", [
            ("NumPy loop", loop), ("native", native), ("floor: one count_nonzero per mask", floor)])
        print(f"  native / floor = {native / floor:.2f}")


if __name__ == "__main__":
    main()
