"""Loading a tracked clip: 300 frames x 10 pigs at 720 x 1070, full-clip mode."""
import gc
import json
import os
import re
import tempfile
import tracemalloc

import cv2
import numpy as np
import pandas as pd

import vexo_utils as vu
from common import median_seconds, numpy_intersections, pig_polygon, report, start_pen, write_annotation_file

HEIGHT, WIDTH = 720, 1070
FRAMES, PIGS = 300, 10


def write_clip(folder, frames):
    """Pigs walk slowly around a pen; neighbours overlap now and then."""
    rng = np.random.default_rng(7)
    image, centres, angles = start_pen(folder, rng, (HEIGHT, WIDTH), PIGS, margin=130)
    for f in range(frames):
        centres += rng.normal(0, 4, centres.shape)
        angles += rng.normal(0, 0.05, PIGS)
        detections = [{"object_id": k + 1, "xyxy": [[0, 0, 1, 1]],
                       "formatted_polygon": [pig_polygon(cx, cy, a, (120, 55), (HEIGHT, WIDTH))]}
                      for k, ((cx, cy), a) in enumerate(zip(centres, angles))]
        write_annotation_file(folder, f, image, detections)


# ---- the plain Python/NumPy version, written from the same description ----

def baseline_masks(json_path, height, width):
    with open(json_path) as f:
        data = json.load(f)
    masks, boxkeys = [], []
    for det in data["detections"]:
        mask = np.zeros((height, width), dtype=np.float32)
        for poly_str in det["formatted_polygon"]:
            coords = poly_str.split()[1:]
            points = [(int(float(coords[i]) * width), int(float(coords[i + 1]) * height))
                      for i in range(0, len(coords), 2)]
            cv2.fillPoly(mask, [np.array(points, dtype=np.int32)], 1)
        masks.append(mask)
        boxkeys.append(det.get("object_id", 0) - 1)
    return data["image_path"], np.array(masks, dtype=np.uint8), boxkeys


def baseline_load(folder):
    paths = []
    for folder_path, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        valid = []
        for name in filenames:
            match = re.search(r"_(\d+)$", os.path.splitext(name)[0]) if name.endswith(".json") else None
            if match:
                valid.append((int(match.group(1)), name))
        valid.sort(key=lambda item: item[0])
        paths += [os.path.join(folder_path, name) for _, name in valid]
    with open(paths[0]) as f:
        height, width, _ = cv2.imread(json.load(f)["image_path"]).shape
    data = {}
    for p, path in enumerate(paths):
        image_path, masks, boxkeys = baseline_masks(path, height, width)
        masks_dict = {f"Box{k}": m for k, m in zip(boxkeys, masks)}
        areas = {k: int(np.count_nonzero(m)) for k, m in masks_dict.items()}
        data[p] = {"frame_index": int(path.split("output_pp_")[-1].split(".")[0]), "masks_dict": masks_dict,
                   "mask_areas": areas, "json_path": path, "image_path": image_path,
                   "intersections_df": numpy_intersections(masks_dict, areas)}
    return data[max(data)], data


def native_load(folder):
    return vu.get_vexo_annotation_data(None, save_dir_base=folder)


def check_equal(folder):
    _, expected = baseline_load(folder)
    _, got = native_load(folder)
    assert list(got) == list(expected)
    for key, record in expected.items():
        assert list(got[key]) == list(record)
        assert got[key]["mask_areas"] == record["mask_areas"]
        for box, mask in record["masks_dict"].items():
            np.testing.assert_array_equal(got[key]["masks_dict"][box], mask)
        pd.testing.assert_frame_equal(got[key]["intersections_df"], record["intersections_df"], check_exact=True)


def peak_ratio(folder):
    """Peak traced memory of one load against the bytes of the masks it returns."""
    gc.collect()
    tracemalloc.start()
    _, data = native_load(folder)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    held = sum(m.nbytes for record in data.values() for m in record["masks_dict"].values())
    return peak, held


def main():
    with tempfile.TemporaryDirectory() as small, tempfile.TemporaryDirectory() as clip:
        write_clip(small, 20)
        check_equal(small)
        write_clip(clip, FRAMES)
        baseline = median_seconds(lambda: baseline_load(clip), repeats=3, warmup=0)
        gc.collect()
        native = median_seconds(lambda: native_load(clip), repeats=5, warmup=1)
        gc.collect()
        report(f"get_vexo_annotation_data, {FRAMES} frames x {PIGS} pigs, {HEIGHT}x{WIDTH}, full clip", [
            ("plain Python/NumPy", baseline), ("native", native)])
        peak, held = peak_ratio(clip)
        print(f"  peak traced memory {peak / 2**20:.1f} MiB for {held / 2**20:.1f} MiB of masks "
              f"= {peak / held:.3f}x")


if __name__ == "__main__":
    main()
