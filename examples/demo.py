"""A run of the pipeline's steps on synthetic data (no camera, detector or GPU needed)."""
import time

import numpy as np
import pandas as pd

import vexo_utils as vu

HEIGHT, WIDTH = 720, 1070


def pig_masks(count=10):
    """Ellipse-shaped pigs in two rows; neighbours touch and overlap a little."""
    rows, cols = np.ogrid[:HEIGHT, :WIDTH]
    masks = {}
    for k in range(count):
        cy, cx = 200 + (k // 5) * 300, 110 + (k % 5) * 212
        inside = ((rows - cy) / 140.0) ** 2 + ((cols - cx) / 115.0) ** 2 <= 1.0
        masks[f"Box{k}"] = inside.astype(np.uint8)
    return masks


def numpy_table(masks_dict, areas):
    keys = list(masks_dict)
    table = np.zeros((len(keys), len(keys)))
    for i, key_i in enumerate(keys):
        for j, key_j in enumerate(keys[:i]):
            common = np.count_nonzero(masks_dict[key_i] * masks_dict[key_j])
            table[i, j] = common / areas[key_i] * 100 if areas[key_i] > 0 else 0
            table[j, i] = common / areas[key_j] * 100 if areas[key_j] > 0 else 0
    return pd.DataFrame(table, index=keys, columns=keys)


def best_of(func, repeats=7):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        func()
        best = min(best, time.perf_counter() - start)
    return best


def intersections_step():
    masks = pig_masks()
    areas = {key: int(np.count_nonzero(mask)) for key, mask in masks.items()}
    table = vu.intersection_between_masks(masks, areas)
    print(f"Intersection table of {len(masks)} synthetic pigs ({HEIGHT} x {WIDTH}), percent of the row's mask:")
    with pd.option_context("display.width", 200, "display.precision", 2):
        print(table)
    native = best_of(lambda: vu.intersection_between_masks(masks, areas))
    plain = best_of(lambda: numpy_table(masks, areas))
    print(f"native {native * 1e3:.2f} ms, plain NumPy {plain * 1e3:.2f} ms: {plain / native:.1f}x faster")


def main():
    intersections_step()


if __name__ == "__main__":
    main()
