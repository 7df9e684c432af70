"""Shared timing helpers and synthetic tracker output for the benchmarks."""
import contextlib
import json
import os
import statistics
import time

import cv2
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


def quietly(func):
    """func as a call whose printed output is dropped."""
    def run():
        with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
            return func()
    return run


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


def pig_polygon(cx, cy, angle, half_axes, size, vertices=40):
    """An ellipse of `vertices` vertices in normalised coordinates, as the tracker writes it."""
    (a, b), (height, width) = half_axes, size
    t = np.linspace(0, 2 * np.pi, vertices, endpoint=False)
    x = cx + a * np.cos(t) * np.cos(angle) - b * np.sin(t) * np.sin(angle)
    y = cy + a * np.cos(t) * np.sin(angle) + b * np.sin(t) * np.cos(angle)
    return "0 " + " ".join(f"{px / width:.6f} {py / height:.6f}" for px, py in zip(x, y))


def start_pen(folder, rng, size, pigs, margin):
    """The clip's one noise frame, written to folder, and the pigs' first centres and headings."""
    height, width = size
    image = os.path.join(folder, "frame.jpg")
    cv2.imwrite(image, rng.integers(0, 255, (height, width, 3), dtype=np.uint8))
    centres = np.column_stack([rng.uniform(margin, width - margin, pigs), rng.uniform(margin, height - margin, pigs)])
    return image, centres, rng.uniform(0, np.pi, pigs)


def write_annotation_file(folder, frame, image, detections):
    with open(os.path.join(folder, f"output_pp_{frame}.json"), "w") as out:
        json.dump({"image_path": image, "detections": detections}, out)
