"""Shared timing helpers for the benchmarks."""
import statistics
import time

import numpy as np
import pandas as pd


def median_seconds(func, repeats=15, warmup=2):
    for _ in range(warmup):
        func()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def report(title, rows):
    """rows: (label, seconds) pairs; ratios are against the first row."""
    print(title)
    base = rows[0][1]
    for label, seconds in rows:
        print(f"  {label:<44} {seconds * 1e3:9.3f} ms   {base / seconds:7.2f}x")


def numpy_intersections(masks_dict, areas):
    """The intersection table as a plain NumPy loop computes it."""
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
