"""Tracking review on a loaded clip: 600 frames x 10 pigs at 360 x 536.

The tracking question report is timed next to the clip's load time, and the
report, the appearance features and the overlap review each against a plain
Python/NumPy version written from the same description.
"""
import gc
import pathlib
import sys
import tempfile
import time
import types

import numpy as np
import pandas as pd
import torch
from PIL import Image

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import vexo_utils as vu  # noqa: E402
from common import median_seconds, pig_polygon, quietly, report, start_pen, write_annotation_file  # noqa: E402
from plain_review import plain_features, plain_overlap_review, plain_report  # noqa: E402

HEIGHT, WIDTH = 360, 536
SIZE = (HEIGHT, WIDTH)
FRAMES, PIGS, MARGIN = 600, 10, 70


def write_clip(folder):
    """Pigs walk about; pig 1 lies on pig 0 in every third frame and pig 9 vanishes now and then."""
    rng = np.random.default_rng(11)
    image, centres, angles = start_pen(folder, rng, SIZE, PIGS, MARGIN)
    for f in range(FRAMES):
        centres = np.clip(centres + rng.normal(0, 2, centres.shape), MARGIN, [WIDTH - MARGIN, HEIGHT - MARGIN])
        angles += rng.normal(0, 0.03, PIGS)
        detections = []
        for k, ((cx, cy), angle) in enumerate(zip(centres, angles)):
            if k == 1 and f % 3 == 0:
                polygons = [pig_polygon(centres[0][0], centres[0][1], angles[0], (40, 18), SIZE)]
            elif k == 9 and f % 50 == 0:
                polygons = []
            else:
                polygons = [pig_polygon(cx, cy, angle, (60, 28), SIZE)]
            detections.append({"object_id": k + 1, "formatted_polygon": polygons})
        write_annotation_file(folder, f, image, detections)


class CheapPredictor:
    """An encoder that costs next to nothing, so the timings show the module's own work."""

    def __init__(self):
        self.model = types.SimpleNamespace(image_encoder=lambda t: {"vision_features": t[:, :, ::32, ::32]})

    def set_image(self, array):
        pass


def fixed_features(image, masks, image_predictor):
    """One equal vector per mask: leaves the masks, boxes and the rest of the review to be timed."""
    return [torch.ones(4) for _ in masks]


def main():
    with tempfile.TemporaryDirectory() as folder, tempfile.TemporaryDirectory() as out:
        write_clip(folder)
        gc.collect()
        start = time.perf_counter()
        _, clip = vu.get_vexo_annotation_data(None, save_dir_base=folder)
        load = time.perf_counter() - start

        native = quietly(lambda: vu.generate_tracking_report(clip, out))
        plain = quietly(lambda: plain_report(clip, out))
        got, expected = native(), plain()
        pd.testing.assert_frame_equal(got[0], expected[0], check_exact=True)
        assert got[1:3] == expected[1:3]
        report_native = median_seconds(native, repeats=5, warmup=1)
        report(f"generate_tracking_report, {FRAMES} frames x {PIGS} pigs ({len(got[2])} overlap frames, "
               f"{len(got[0])} overlap rows)", [("plain Python/pandas", median_seconds(plain, repeats=3, warmup=0)),
                                                ("native", report_native)])
        print(f"  clip load (get_vexo_annotation_data) {load * 1e3:9.1f} ms; the report takes "
              f"{report_native / load * 100:.2f} % of it")

        predictor = CheapPredictor()
        image = Image.open(clip[0]["image_path"])
        masks = np.array([clip[0]["masks_dict"][f"Box{k}"] for k in range(PIGS)], dtype=np.float32)
        report(f"generate_sam2_image_features, {PIGS} masks of {HEIGHT} x {WIDTH} (cheap stand-in encoder)", [
            ("plain Python/NumPy", median_seconds(lambda: plain_features(image, masks, predictor), repeats=5)),
            ("native", median_seconds(lambda: vu.generate_sam2_image_features(image, masks, predictor), repeats=5))])

        table = got[0]
        review = quietly(lambda: vu.process_overlap_frames(table, clip, predictor))
        assert review() == plain_overlap_review(table, clip, predictor)
        report("process_overlap_frames on the report's overlap rows (5 window frames)", [
            ("plain Python/NumPy", median_seconds(lambda: plain_overlap_review(table, clip, predictor), repeats=3)),
            ("native", median_seconds(review, repeats=3))])

        own_features, vu.generate_sam2_image_features = vu.generate_sam2_image_features, fixed_features
        try:
            assert review() == plain_overlap_review(table, clip, predictor, features=fixed_features)
            report("process_overlap_frames without the appearance step (mask IoU, boxes, votes)", [
                ("plain Python/NumPy", median_seconds(
                    lambda: plain_overlap_review(table, clip, predictor, features=fixed_features), repeats=5)),
                ("native", median_seconds(review, repeats=5))])
        finally:
            vu.generate_sam2_image_features = own_features


if __name__ == "__main__":
    main()
