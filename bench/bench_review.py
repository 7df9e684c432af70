"""Tracking review on a loaded clip: 600 frames x 10 pigs at 360 x 536.

The tracking question report is timed next to the clip's load time, and the
report, the appearance features and the overlap review each against a plain
Python/NumPy version written from the same description.
"""
import gc
import json
import os
import tempfile
import time
import types
from collections import Counter
from itertools import groupby
from operator import itemgetter

import cv2
import numpy as np
import pandas as pd
import supervision as sv
import torch
from PIL import Image
from sklearn.metrics.pairwise import cosine_similarity
from torchvision import transforms

import vexo_utils as vu
from common import median_seconds, report

HEIGHT, WIDTH = 360, 536
FRAMES, PIGS, VERTICES = 600, 10, 40
COLUMNS = ["Frame ID", "Box Pair", "Intersection Value", "Mask Area1", "Mask Area2", "Report type", "Box ID",
           "Mask Areas"]


def pig_polygon(cx, cy, angle, a=60, b=28):
    t = np.linspace(0, 2 * np.pi, VERTICES, endpoint=False)
    x = cx + a * np.cos(t) * np.cos(angle) - b * np.sin(t) * np.sin(angle)
    y = cy + a * np.cos(t) * np.sin(angle) + b * np.sin(t) * np.cos(angle)
    return "0 " + " ".join(f"{px / WIDTH:.6f} {py / HEIGHT:.6f}" for px, py in zip(x, y))


def write_clip(folder):
    """Pigs walk about; pig 1 lies on pig 0 in every third frame and pig 9 vanishes now and then."""
    rng = np.random.default_rng(11)
    image = os.path.join(folder, "frame.jpg")
    cv2.imwrite(image, rng.integers(0, 255, (HEIGHT, WIDTH, 3), dtype=np.uint8))
    centres = np.column_stack([rng.uniform(70, WIDTH - 70, PIGS), rng.uniform(70, HEIGHT - 70, PIGS)])
    angles = rng.uniform(0, np.pi, PIGS)
    for f in range(FRAMES):
        centres = np.clip(centres + rng.normal(0, 2, centres.shape), 70, [WIDTH - 70, HEIGHT - 70])
        angles += rng.normal(0, 0.03, PIGS)
        detections = []
        for k, ((cx, cy), angle) in enumerate(zip(centres, angles)):
            if k == 1 and f % 3 == 0:
                polygons = [pig_polygon(centres[0][0], centres[0][1], angles[0], 40, 18)]
            elif k == 9 and f % 50 == 0:
                polygons = []
            else:
                polygons = [pig_polygon(cx, cy, angle)]
            detections.append({"object_id": k + 1, "formatted_polygon": polygons})
        with open(os.path.join(folder, f"output_pp_{f}.json"), "w") as out:
            json.dump({"image_path": image, "detections": detections}, out)


# ---- plain Python/NumPy versions, written from the same descriptions ----

def plain_report(clip, folder, thr=80):
    overlap_frames, zero_area_frames = [], []
    for frame_id, data in clip.items():
        for box, area in data["mask_areas"].items():
            if area <= 0.1:
                zero_area_frames.append(dict(zip(COLUMNS, [frame_id, None, None, None, None, "Zero area detected",
                                                           box, area])))
        if (data["intersections_df"].values > thr).any():
            overlap_frames.append(frame_id)
    overlap_frames_data = pd.DataFrame(columns=COLUMNS)
    box_keys_df = pd.DataFrame(columns=COLUMNS)
    if zero_area_frames or overlap_frames:
        for frame_id in overlap_frames:
            table, areas = clip[frame_id]["intersections_df"], clip[frame_id]["mask_areas"]
            rows = []
            for r, c in zip(*np.where(table > thr)):
                key_row, key_col = table.index[r], table.columns[c]
                rows.append(dict(zip(COLUMNS, [frame_id, key_row + "-" + key_col, round(table.loc[key_row, key_col], 2),
                                               areas[key_row], areas[key_col], "High overlap mask detected", None,
                                               None])))
            box_keys_df = pd.DataFrame(rows, columns=COLUMNS)
            overlap_frames_data = pd.concat([overlap_frames_data, box_keys_df], ignore_index=True)
        report_df = pd.concat([overlap_frames_data, pd.DataFrame(zero_area_frames, columns=COLUMNS)],
                              ignore_index=True)[COLUMNS]
        report_df.to_csv(os.path.join(folder, "tracking_question_report.csv"), index=False)
    return overlap_frames_data, zero_area_frames, overlap_frames, box_keys_df


def plain_enhance(image, gamma=1.5):
    gray = cv2.cvtColor(cv2.cvtColor(np.array(image), cv2.COLOR_RGB2BGR), cv2.COLOR_BGR2GRAY)
    table = np.array([((i / 255.0) ** (1.0 / gamma)) * 255 for i in range(256)]).astype("uint8")
    return Image.fromarray(cv2.equalizeHist(cv2.LUT(gray, table)))


def plain_features(image, masks, predictor):
    predictor.set_image(np.array(image.convert("RGB")))
    out = []
    for mask in masks:
        ys, xs = np.where(mask > 0)
        if len(ys) == 0 or len(xs) < 10:
            out.append(None)
            continue
        x1, x2, y1, y2 = xs.min(), xs.max(), ys.min(), ys.max()
        gray = plain_enhance(image.crop((x1, y1, x2, y2)).convert("RGB"), gamma=10)
        mask_image = Image.fromarray((mask[y1:y2, x1:x2] * 255).astype(np.uint8)).resize(gray.size)
        composite = Image.composite(gray, Image.new("RGB", gray.size, (0, 0, 0)), mask_image.convert("1"))
        tensor = transforms.Compose([transforms.Resize((256, 256))])(transforms.ToTensor()(composite).unsqueeze(0))
        with torch.no_grad():
            out.append(predictor.model.image_encoder(tensor)["vision_features"].mean(dim=(2, 3)).squeeze(0))
    return out


def plain_overlap_review(table, clip, predictor, n_consecutive=2, features=plain_features):
    def find(frames_df, group_by, n):
        result = {}
        for key, group in frames_df.groupby(group_by):
            for _, run in groupby(enumerate(sorted(group["Frame ID"])), lambda ix: ix[0] - ix[1]):
                run = list(map(itemgetter(1), run))
                if len(run) >= n:
                    result.setdefault(key, []).append(run)
        return result

    def bb_iou(a, b):
        inter = max(0, min(a[2], b[2]) - max(a[0], b[0])) * max(0, min(a[3], b[3]) - max(a[1], b[1]))
        return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter + 0.000001)

    episodes = find(table, "Box Pair", n_consecutive + 2 if table["Box Pair"].nunique() > 1 else n_consecutive)
    starts, reverse = [], False
    for pair, runs in episodes.items():
        counts = table[table["Frame ID"].isin([f for run in runs for f in run])].groupby("Frame ID").size()
        single, multiple = counts[counts == 1].index.min(), counts[counts > 1].index.min()
        reverse = single == 0 or multiple == 0
        if reverse:
            single, multiple = counts[counts == 1].index.max(), counts[counts > 1].index.max()
        starts += [int(v) for v in (single, multiple) if not pd.isna(v)]
    boxes = sorted({box for pair in episodes for box in pair.split("-")})
    test_frame = min(starts)
    window, n = (range(test_frame, test_frame + 5), test_frame - 1) if reverse else \
        (range(test_frame - 5, test_frame), test_frame + 1)
    votes = []
    for m in window:
        if n < 0 or n >= len(clip) or m < 0 or m >= len(clip):
            continue
        old = np.array([clip[m]["masks_dict"][b] for b in boxes]).astype(np.float32)
        new = np.array([clip[n]["masks_dict"][b] for b in boxes]).astype(np.float32)
        ious = np.array([np.logical_and(o, w).sum() / (np.logical_or(o, w).sum() + 0.000001) for o, w in zip(old, new)])
        box_ious = np.array([bb_iou(a, b) for a, b in zip(sv.mask_to_xyxy(old), sv.mask_to_xyxy(new))])
        f_old = features(Image.open(clip[m]["image_path"]), old, predictor)
        f_new = features(Image.open(clip[n]["image_path"]), new, predictor)
        cos = np.full((len(f_new), len(f_old)), -np.inf)
        valid_new = [(i, v) for i, v in enumerate(f_new) if v is not None]
        valid_old = [(j, v) for j, v in enumerate(f_old) if v is not None]
        if valid_new and valid_old:
            scores = cosine_similarity(torch.stack([v for _, v in valid_new]).numpy(),
                                       torch.stack([v for _, v in valid_old]).numpy())
            for a, (i, _) in enumerate(valid_new):
                for b, (j, _) in enumerate(valid_old):
                    cos[i, j] = scores[a, b]
        votes.append(boxes[np.argmax((1 - np.diag(cos)) + (1 - ious) + (1 - box_ious))])
    return test_frame, Counter(votes).most_common(1)[0][0], episodes, votes


class CheapPredictor:
    """An encoder that costs next to nothing, so the timings show the module's own work."""

    def __init__(self):
        self.model = types.SimpleNamespace(image_encoder=lambda t: {"vision_features": t[:, :, ::32, ::32]})

    def set_image(self, array):
        pass


def fixed_features(image, masks, image_predictor):
    """One equal vector per mask: leaves the masks, boxes and the rest of the review to be timed."""
    return [torch.ones(4) for _ in masks]


def quietly(func):
    def run():
        with open(os.devnull, "w") as null, __import__("contextlib").redirect_stdout(null):
            return func()
    return run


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
