"""Intersection table of 20 pig-shaped masks of one 720 x 1070 frame."""
import numpy as np
import pandas as pd

import vexo_utils as vu
from common import median_seconds, report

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


def numpy_table(masks_dict, areas):
    """The table as a plain NumPy loop would compute it."""
    keys = list(masks_dict)
    n = len(keys)
    table = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            area1 = areas[keys[i]] if areas else None
            area2 = areas[keys[j]] if areas else None
            if area1 is not None and area1 <= 1:
                continue
            if i <= j:
                continue
            intersection = np.count_nonzero(masks_dict[keys[i]] * masks_dict[keys[j]])
            table[i, j] = intersection / area1 * 100 if area1 > 0 else 0
            table[j, i] = intersection / area2 * 100 if area2 > 0 else 0
    return pd.DataFrame(table, index=keys, columns=keys)


def main():
    for dtype in (np.uint8, np.float32):
        masks = pig_masks(dtype)
        areas = {key: int(np.count_nonzero(mask)) for key, mask in masks.items()}
        pd.testing.assert_frame_equal(vu.intersection_between_masks(masks, areas), numpy_table(masks, areas),
                                      check_exact=True)
        loop = median_seconds(lambda: numpy_table(masks, areas), repeats=5)
        native = median_seconds(lambda: vu.intersection_between_masks(masks, areas), repeats=25)
        floor = median_seconds(lambda: [np.count_nonzero(m) for m in masks.values()], repeats=25)
        report(f"intersection_between_masks, 20 masks {HEIGHT}x{WIDTH} {np.dtype(dtype).name}", [
            ("NumPy loop", loop), ("native", native), ("floor: one count_nonzero per mask", floor)])
        print(f"  native / floor = {native / floor:.2f}")


if __name__ == "__main__":
    main()
