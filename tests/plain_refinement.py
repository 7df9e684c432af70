"""Mask refinement written the plain way, step by step from its description.

The reference that the module's methods are compared with (tests) and timed
against (bench/bench_refinement.py). Equal areas among the candidates keep
their label order, as the module does.
"""
import json

import cv2
import numpy as np


def plain_pen_json_path(video_dir, custom_pen_json_path=None):
    return custom_pen_json_path  # the refinement always passes its own path


def plain_in_pen_mask(frame_idx, test_mask, pen_json_path, frame_names):
    h, w = test_mask.shape[-2:]
    pen_mask = np.zeros((h, w), dtype=np.uint8)
    with open(pen_json_path) as file:
        points = [tuple(p) for p in json.load(file)["shapes"][0]["points"]]
    cv2.fillPoly(pen_mask, [np.array(points, dtype=np.int32)], 1)
    return np.logical_and(test_mask, pen_mask)


class PlainRefinement:
    def __init__(self, min_area_ratio=0.3, max_distance_ratios=(0.5, 1.5), max_prev_dist=200,
                 custom_pen_json_path="pen_polygon.json"):
        self.MIN_AREA_RATIO = min_area_ratio
        self.MAX_DISTANCE_RATIOS = max_distance_ratios
        self.MAX_PREV_DIST = max_prev_dist
        self.prev_centroids = {}
        self.custom_pen_json_path = custom_pen_json_path

    def blob_shortest_distance(self, blob_mask1, blob_mask2):
        contours1, _ = cv2.findContours(blob_mask1, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
        contours2, _ = cv2.findContours(blob_mask2, cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
        if len(contours1) == 0 or len(contours2) == 0:
            return np.inf
        points1 = np.atleast_2d(np.vstack(contours1).squeeze())
        points2 = np.atleast_2d(np.vstack(contours2).squeeze())
        return np.linalg.norm(points1[:, None, :] - points2[None, :, :], axis=2).min()

    def get_main_blob(self, mask, prev_centroids, object_id):
        mask_uint8 = (mask * 255).astype(np.uint8)
        num_labels, labels, stats, centroids = cv2.connectedComponentsWithStats(mask_uint8.squeeze(), connectivity=8)
        areas = stats[1:, cv2.CC_STAT_AREA]
        prev_centroid = prev_centroids.get(object_id)
        top5_labels = np.argsort(-areas, kind="stable")[:5] + 1
        if prev_centroid is None:
            best_idx = top5_labels[0]
        else:
            best_idx = min(top5_labels, key=lambda idx: np.linalg.norm(centroids[idx] - prev_centroid))
        main_area = stats[best_idx, cv2.CC_STAT_AREA]
        approx_radius = np.sqrt(main_area / np.pi)
        min_area_threshold = main_area * self.MIN_AREA_RATIO
        ratio = self.MAX_DISTANCE_RATIOS[0] if main_area >= 1000 else self.MAX_DISTANCE_RATIOS[1]
        return num_labels, stats, centroids, min_area_threshold, approx_radius * ratio, best_idx, labels

    def get_dis_to_main_and_prev_blob(self, num_labels, labels, stats, centroids, max_distance_threshold,
                                      min_area_threshold, best_idx, prev_centroids, object_id, frame_idx, mask,
                                      video_segments):
        cleaned_mask = np.zeros(labels.shape, dtype=bool)
        for label_idx in range(1, num_labels):
            area = stats[label_idx, cv2.CC_STAT_AREA]
            centroid = centroids[label_idx]
            main_blob_mask = (labels == best_idx).astype(np.uint8)
            current_blob_mask = (labels == label_idx).astype(np.uint8)
            distance_to_main = self.blob_shortest_distance(main_blob_mask, current_blob_mask)
            prev_centroid = prev_centroids.get(object_id)
            distance_to_prev = np.linalg.norm(centroid - prev_centroid) if prev_centroid is not None else 0
            if distance_to_prev <= self.MAX_PREV_DIST and (
                    label_idx == best_idx or (area >= min_area_threshold and distance_to_main <= max_distance_threshold)):
                cleaned_mask |= labels == label_idx
        if not cleaned_mask.any():
            if frame_idx == list(video_segments)[0]:
                cleaned_mask = mask.astype(bool)
            else:
                print(f"clean frame{frame_idx}--obj_id{object_id}")
        if cleaned_mask.ndim == 2:
            cleaned_mask = np.expand_dims(cleaned_mask, axis=0)
        return cleaned_mask

    def process_video_segments(self, video_segments, video_dir, frame_names):
        for frame_idx, segments in video_segments.items():
            for object_id, mask in segments.items():
                if np.count_nonzero(mask) == 0:
                    continue
                pen_json_path = plain_pen_json_path(video_dir, self.custom_pen_json_path)
                in_pen_mask = plain_in_pen_mask(frame_idx, mask, pen_json_path, frame_names)
                if np.count_nonzero(in_pen_mask) == 0:
                    video_segments[frame_idx][object_id] = in_pen_mask
                    continue
                num_labels, stats, centroids, min_area, max_distance, best_idx, labels = self.get_main_blob(
                    in_pen_mask, self.prev_centroids, object_id)
                cleaned_mask = self.get_dis_to_main_and_prev_blob(
                    num_labels, labels, stats, centroids, max_distance, min_area, best_idx, self.prev_centroids,
                    object_id, frame_idx, mask, video_segments)
                video_segments[frame_idx][object_id] = cleaned_mask
                if cleaned_mask.any():
                    M = cv2.moments(cleaned_mask.squeeze().astype(np.uint8))
                    if M["m00"] != 0:
                        self.prev_centroids[object_id] = np.array([M["m10"] / M["m00"], M["m01"] / M["m00"]])
                else:
                    print(f"frame {frame_idx}--obj_id{object_id}-- no mask")
        return video_segments


def random_clip(rng, frames, objects, shape, fragments=(2, 4), dtype=bool, border=True, scale=1):
    """VideoSegments of blobby masks: each object a main ellipse that drifts plus a few fragments near and far
    (some touching the frame border, some of equal area); `scale` enlarges blobs and their spread."""
    height, width = shape
    starts = [(int(rng.integers(height // 4, 3 * height // 4)), int(rng.integers(width // 4, 3 * width // 4)))
              for _ in range(objects)]
    clip = {}
    for frame in range(frames):
        segments = {}
        for obj, (cy, cx) in enumerate(starts):
            mask = np.zeros(shape, np.uint8)
            cy, cx = cy + 2 * frame, cx + 3 * frame
            cv2.ellipse(mask, (cx % width, cy % height), (int(scale * rng.integers(4, 45)), int(scale * rng.integers(3, 35))),
                        float(rng.integers(0, 180)), 0, 360, 1, -1)
            for _ in range(int(rng.integers(fragments[0], fragments[1] + 1)) - 1):
                size = int(scale * rng.integers(2, 9))
                if border and rng.random() < 0.3:
                    y = int(rng.choice([0, height - size]))
                    x = int(rng.integers(0, width - size))
                else:
                    y = (cy + int(scale * rng.integers(-70, 70))) % (height - size)
                    x = (cx + int(scale * rng.integers(-70, 70))) % (width - size)
                mask[y:y + size, x:x + size] = 1  # equal-area squares recur often
            segments[obj] = mask[None].astype(dtype)
        clip[frame] = segments
    return clip


def write_pen(path, points, **extra):
    """A pen file holding one shape labelled "pen"; returns its path as text."""
    with open(path, "w") as file:
        json.dump({"shapes": [{"label": "pen", "points": points, **extra}]}, file)
    return str(path)
