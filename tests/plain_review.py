"""The tracking review written the plain Python/pandas/NumPy way, step by step from its description.

The reference that the module's tracking question report, appearance vectors and
overlap review are compared with (tests/test_tracking_report.py,
tests/test_overlap_episodes.py) and timed against (bench/bench_review.py).
"""
import os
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

COLUMNS = ["Frame ID", "Box Pair", "Intersection Value", "Mask Area1", "Mask Area2", "Report type", "Box ID",
           "Mask Areas"]
REPORT = "tracking_question_report.csv"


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
        report = pd.concat([overlap_frames_data, pd.DataFrame(zero_area_frames, columns=COLUMNS)],
                           ignore_index=True)[COLUMNS]
        report.to_csv(os.path.join(folder, REPORT), index=False)
    return overlap_frames_data, zero_area_frames, overlap_frames, box_keys_df


def plain_enhance(image, gamma=1.5):
    gray = cv2.cvtColor(cv2.cvtColor(np.array(image), cv2.COLOR_RGB2BGR), cv2.COLOR_BGR2GRAY)
    table = np.array([((i / 255.0) ** (1.0 / gamma)) * 255 for i in range(256)]).astype("uint8")
    return Image.fromarray(cv2.equalizeHist(cv2.LUT(gray, table)))


def plain_encoder_input(image, mask, xs, ys):
    """The masked crop the encoder is given; xs, ys: the columns and rows of the mask's positive elements."""
    x1, x2, y1, y2 = xs.min(), xs.max(), ys.min(), ys.max()
    gray = plain_enhance(image.crop((x1, y1, x2, y2)).convert("RGB"), gamma=10)
    mask_image = Image.fromarray((mask[y1:y2, x1:x2] * 255).astype(np.uint8)).resize(gray.size)
    composite = Image.composite(gray, Image.new("RGB", gray.size, (0, 0, 0)), mask_image.convert("1"))
    return transforms.Resize((256, 256))(transforms.ToTensor()(composite).unsqueeze(0))


def plain_features(image, masks, predictor):
    predictor.set_image(np.array(image.convert("RGB")))
    out = []
    for mask in masks:
        ys, xs = np.where(mask > 0)
        if len(ys) == 0 or len(xs) < 10:
            out.append(None)
            continue
        tensor = plain_encoder_input(image, mask, xs, ys)
        with torch.no_grad():
            out.append(predictor.model.image_encoder(tensor)["vision_features"].mean(dim=(2, 3)).squeeze(0))
    return out


def plain_continuous_frames(frames_df, group_by, n):
    result = {}
    for key, group in frames_df.groupby(group_by):
        frames = sorted(group["Frame ID"])
        for _, run in groupby(enumerate(frames), lambda ix: ix[0] - ix[1]):
            run = list(map(itemgetter(1), run))
            if len(run) >= n:
                result.setdefault(key, []).append(run)
    return result


def plain_box_iou(a, b):
    inter = max(0, min(a[2], b[2]) - max(a[0], b[0])) * max(0, min(a[3], b[3]) - max(a[1], b[1]))
    return inter / ((a[2] - a[0]) * (a[3] - a[1]) + (b[2] - b[0]) * (b[3] - b[1]) - inter + 0.000001)


def plain_cosine_scores(features_new, features_old):
    """-inf where either side has no vector."""
    cos = np.full((len(features_new), len(features_old)), -np.inf)
    valid_new = [(i, v) for i, v in enumerate(features_new) if v is not None]
    valid_old = [(j, v) for j, v in enumerate(features_old) if v is not None]
    if valid_new and valid_old:
        scores = cosine_similarity(torch.stack([v for _, v in valid_new]).numpy(),
                                   torch.stack([v for _, v in valid_old]).numpy())
        for a, (i, _) in enumerate(valid_new):
            for b, (j, _) in enumerate(valid_old):
                cos[i, j] = scores[a, b]
    return cos


def plain_test_frame(table, episodes):
    """The earliest frame that starts an episode, and whether the window looks back from it (the last pair decides)."""
    singles, multiples, reverse = {}, {}, False
    for pair, runs in episodes.items():
        rows = table[table["Frame ID"].isin([f for run in runs for f in run])]
        counts = rows.groupby("Frame ID").size()
        single, multiple = counts[counts == 1].index.min(), counts[counts > 1].index.min()
        reverse = single == 0 or multiple == 0
        if reverse:
            single, multiple = counts[counts == 1].index.max(), counts[counts > 1].index.max()
        singles[pair] = None if pd.isna(single) else int(single)
        multiples[pair] = None if pd.isna(multiple) else int(multiple)
    return min(v for v in [*singles.values(), *multiples.values()] if v is not None), reverse


def plain_vote(clip, boxes, m, n, predictor, features):
    """The box that differs most between window frame m and frame n: appearance, mask IoU and box IoU."""
    old = np.array([clip[m]["masks_dict"][b] for b in boxes], dtype=np.float32)
    new = np.array([clip[n]["masks_dict"][b] for b in boxes], dtype=np.float32)
    ious = np.array([np.logical_and(o, w).sum() / (np.logical_or(o, w).sum() + 0.000001) for o, w in zip(old, new)])
    box_ious = np.array([plain_box_iou(a, b) for a, b in zip(sv.mask_to_xyxy(old), sv.mask_to_xyxy(new))])
    f_old = features(Image.open(clip[m]["image_path"]), old, predictor)
    f_new = features(Image.open(clip[n]["image_path"]), new, predictor)
    cos = plain_cosine_scores(f_new, f_old)
    return boxes[np.argmax((1 - np.diag(cos)) + (1 - ious) + (1 - box_ious))]


def plain_overlap_review(table, clip, predictor, n_consecutive=2, features=plain_features):
    """process_overlap_frames' return values: test frame, most voted box, episodes and votes."""
    several = table["Box Pair"].nunique() > 1
    episodes = plain_continuous_frames(table, "Box Pair", n_consecutive + 2 if several else n_consecutive)
    boxes = sorted({box for pair in episodes for box in pair.split("-")})
    test_frame, reverse = plain_test_frame(table, episodes)
    window, n = (range(test_frame, test_frame + 5), test_frame - 1) if reverse else \
        (range(test_frame - 5, test_frame), test_frame + 1)
    votes = [plain_vote(clip, boxes, m, n, predictor, features) for m in window
             if 0 <= n < len(clip) and 0 <= m < len(clip)]
    return test_frame, Counter(votes).most_common(1)[0][0], episodes, votes
