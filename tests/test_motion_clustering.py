"""Optical-flow motion inside masks and DBSCAN clusters of mask centroids."""
import os

import cv2
import numpy as np
import pytest
from sklearn.cluster import DBSCAN

import vexo_utils as vu
from conftest import ellipse_mask

SHAPE = (60, 80)


def reference_motion(video_frames, masks_dict):
    prev_frame = cv2.imread(video_frames[0], cv2.IMREAD_GRAYSCALE)
    current_frame = cv2.imread(video_frames[5], cv2.IMREAD_GRAYSCALE)
    flow = cv2.calcOpticalFlowFarneback(prev_frame, current_frame, None, 0.5, 3, 15, 3, 5, 1.2, 0)
    mag, _ = cv2.cartToPolar(flow[..., 0], flow[..., 1])
    scores = {}
    for key, mask in masks_dict.items():
        binary_mask = (mask > 0).astype(np.uint8)
        masked_mag = cv2.bitwise_and(mag, mag, mask=binary_mask)
        scores[key] = np.mean(masked_mag[binary_mask == 1]) if np.any(binary_mask) else 0
    return scores


def reference_clusters(masks_dict, eps=100, min_samples=1):
    centroids, mask_keys = [], []
    for key, mask in masks_dict.items():
        contours, _ = cv2.findContours(mask.astype(np.uint8), cv2.RETR_EXTERNAL, cv2.CHAIN_APPROX_SIMPLE)
        if contours:
            m = cv2.moments(max(contours, key=cv2.contourArea))
            if m["m00"] != 0:
                centroids.append((int(m["m10"] / m["m00"]), int(m["m01"] / m["m00"])))
                mask_keys.append(key)
    labels = DBSCAN(eps=eps, min_samples=min_samples).fit(np.array(centroids)).labels_
    clusters = {"Noise": []}
    for idx, label in enumerate(labels):
        if label == -1:
            clusters["Noise"].append(mask_keys[idx])
        else:
            clusters.setdefault(f"Cluster {label}", []).append(mask_keys[idx])
    return clusters


def write_frames(folder, frames):
    paths = []
    for k, frame in enumerate(frames):
        path = str(folder / f"{k:05d}.png")
        cv2.imwrite(path, frame)
        paths.append(path)
    return paths


@pytest.fixture
def texture():
    noise = np.random.default_rng(3).integers(0, 256, SHAPE, dtype=np.uint8)
    return cv2.GaussianBlur(noise, (7, 7), 2)


@pytest.fixture
def moving_clip(tmp_path, texture):
    """Six frames; the last one moved 3 pixels right."""
    return write_frames(tmp_path, [texture] * 5 + [np.roll(texture, 3, axis=1)])


def motion_masks(rng, kind):
    masks = {}
    for k in range(6):
        mask = ellipse_mask(SHAPE, (rng.integers(-3, SHAPE[0] + 3), rng.integers(-3, SHAPE[1] + 3)),
                            (rng.integers(1, 25), rng.integers(1, 30)))
        if k == 2:
            mask[:] = 0
        masks[f"Box{k}"] = {"uint8": mask, "bool": mask.astype(bool), "0/255": mask * np.uint8(255),
                            "float-signed": mask * rng.choice(np.array([-0.5, 0.5, 2.0], np.float32), SHAPE),
                            "strided": np.repeat(mask, 2, axis=1)[:, ::2]}[kind]
    return masks


# ---- compute_motion_score_in_polygon ------------------------------------------

@pytest.mark.parametrize("kind", ["uint8", "bool", "0/255", "float-signed", "strided"])
def test_motion_scores_equal_the_plain_version(moving_clip, kind):
    masks = motion_masks(np.random.default_rng(len(kind)), kind)
    result = vu.compute_motion_score_in_polygon(moving_clip, masks)
    expected = reference_motion(moving_clip, masks)
    assert list(result) == list(masks)
    assert [(type(v), np.float32(v).tobytes()) for v in result.values()] == \
        [(type(v), np.float32(v).tobytes()) for v in expected.values()]


def test_motion_of_still_frames_is_near_zero_and_empty_mask_is_int_zero(tmp_path, texture):
    paths = write_frames(tmp_path, [texture] * 6)
    masks = {"Box0": ellipse_mask(SHAPE, (30, 40), (10, 15)), "Box1": np.zeros(SHAPE, np.uint8)}
    scores = vu.compute_motion_score_in_polygon(paths, masks)
    assert scores["Box0"] < 1e-3 and type(scores["Box0"]) is np.float32
    assert scores["Box1"] == 0 and type(scores["Box1"]) is int
    assert vu.compute_motion_score_in_polygon(paths, {}) == {}


def test_motion_bad_input(tmp_path, moving_clip):
    mask = {"Box0": ellipse_mask(SHAPE, (30, 40), (10, 15))}
    with pytest.raises(IndexError, match="list index out of range") as caught:
        vu.compute_motion_score_in_polygon(moving_clip[:5], mask)
    assert "six" in caught.value.__notes__[0]
    with pytest.raises(cv2.error) as caught:
        vu.compute_motion_score_in_polygon(moving_clip[:5] + [str(tmp_path / "missing.png")], mask)
    assert "missing.png" in " ".join(caught.value.__notes__)
    with pytest.raises(cv2.error) as caught:  # mask and frames differ in size
        vu.compute_motion_score_in_polygon(moving_clip, {"Box0": np.ones((10, 10), np.uint8)})
    assert "'Box0'" in caught.value.__notes__[0]


def test_motion_refuses_a_file_name_opencv_cannot_take(tmp_path, texture):
    """A name holding the byte 0xff reaches Python as a lone surrogate, which OpenCV cannot convert."""
    raw_name = os.path.join(os.fsencode(tmp_path), b"frame\xff.png")
    with open(raw_name, "wb") as handle:
        handle.write(cv2.imencode(".png", texture)[1].tobytes())
    name = os.fsdecode(raw_name)
    with pytest.raises(UnicodeEncodeError) as caught:
        vu.compute_motion_score_in_polygon([name] * 6, {"Box0": np.ones(SHAPE, np.uint8)})
    assert caught.value.__notes__


# ---- cluster_masks_and_print ------------------------------------------------

def dot_at(x, y, shape=(600, 600)):
    """A 5 x 5 square whose contour centroid is (x, y)."""
    mask = np.zeros(shape, np.uint8)
    mask[y - 2:y + 3, x - 2:x + 3] = 1
    return mask


@pytest.mark.parametrize("points, min_samples, expected", [
    ([(100, 100), (150, 100), (400, 400)], 1, {"Noise": [], "Cluster 0": ["Box0", "Box1"], "Cluster 1": ["Box2"]}),
    ([(100, 100), (150, 100), (400, 400)], 2, {"Noise": ["Box2"], "Cluster 0": ["Box0", "Box1"]}),
    ([(100, 100), (200, 100)], 1, {"Noise": [], "Cluster 0": ["Box0", "Box1"]}),  # exactly eps apart
    ([(400, 400), (100, 100), (420, 400)], 2, {"Noise": ["Box1"], "Cluster 0": ["Box0", "Box2"]}),
])
def test_clusters(points, min_samples, expected):
    masks = {f"Box{k}": dot_at(x, y) for k, (x, y) in enumerate(points)}
    clusters = vu.cluster_masks_and_print(masks, min_samples=min_samples)
    assert clusters == expected and list(clusters) == list(expected)


def test_cluster_centroid_is_the_largest_blobs_truncated():
    mask = np.zeros((300, 300), np.uint8)
    mask[10:60, 10:32] = 1        # large blob: contour centroid x = 20.5, y = 34.5
    mask[200:205, 250:255] = 1    # small blob far away
    far = dot_at(120, 34, (300, 300))
    assert vu.cluster_masks_and_print({"A": mask, "B": far}, eps=99.5) == {"Noise": [], "Cluster 0": ["A"],
                                                                           "Cluster 1": ["B"]}
    assert vu.cluster_masks_and_print({"A": mask, "B": far}, eps=100) == {"Noise": [], "Cluster 0": ["A", "B"]}


@pytest.mark.parametrize("dot", [(66, 166), (166, 66)])  # left of and above the triangle's centroid
def test_cluster_centroids_are_truncated_not_rounded(dot):
    triangle = np.zeros((300, 300), np.uint8)
    cv2.fillPoly(triangle, [np.array([(160, 160), (180, 160), (160, 180)], np.int32)], 1)  # centroid (166.67, 166.67)
    masks = {"A": triangle, "B": dot_at(*dot, (300, 300))}
    # The dot lies exactly eps = 100 from (166, 166) and 101 px along the axis from (167, 167).
    assert vu.cluster_masks_and_print(masks, eps=100) == {"Noise": [], "Cluster 0": ["A", "B"]}
    assert vu.cluster_masks_and_print(masks, eps=99.99) == {"Noise": [], "Cluster 0": ["A"], "Cluster 1": ["B"]}


def test_masks_without_a_centroid_are_left_out():
    line = np.zeros((50, 50), np.uint8)
    line[10, 5:30] = 1  # a contour with zero area
    masks = {"Box0": np.zeros((50, 50), bool), "Box1": dot_at(20, 20, (50, 50)), "Box2": line}
    assert vu.cluster_masks_and_print(masks) == {"Noise": [], "Cluster 0": ["Box1"]}
    with pytest.raises(ValueError, match="2D array") as caught:
        vu.cluster_masks_and_print({"Box0": np.zeros((9, 9), np.uint8), "Box2": line})
    assert "usable centroid" in caught.value.__notes__[0]
    with pytest.raises(ValueError, match="2D array"):
        vu.cluster_masks_and_print({})


@pytest.mark.parametrize("kind", ["uint8", "bool", "0/255", "float-signed", "strided"])
@pytest.mark.parametrize("seed", range(3))
def test_clusters_equal_the_plain_version(kind, seed):
    rng = np.random.default_rng(seed)
    masks = motion_masks(rng, kind)
    for key in list(masks)[3:]:  # fragmented masks, blobs touching the frame's edges
        masks[key] = masks[key].copy()
        masks[key][: rng.integers(1, 6), : rng.integers(1, 9)] = masks[key].max() if masks[key].any() else 1
    eps = float(rng.integers(5, 40))
    assert vu.cluster_masks_and_print(masks, eps, 1) == reference_clusters(masks, eps, 1)


def test_replaced_opencv_functions_see_whole_frames(monkeypatch, moving_clip):
    seen = []

    class RecordingCv2:
        def __getattr__(self, name):
            return getattr(cv2, name)

        def bitwise_and(self, *args, **kwargs):
            seen.append(("bitwise_and", kwargs["mask"].shape))
            return cv2.bitwise_and(*args, **kwargs)

        def findContours(self, image, *args):
            seen.append(("findContours", image.shape))
            return cv2.findContours(image, *args)

    monkeypatch.setattr(vu, "cv2", RecordingCv2())
    masks = {"Box0": ellipse_mask(SHAPE, (30, 40), (10, 15)), "Box1": np.zeros(SHAPE, np.uint8)}
    assert vu.compute_motion_score_in_polygon(moving_clip, masks) == reference_motion(moving_clip, masks)
    assert vu.cluster_masks_and_print(masks) == {"Noise": [], "Cluster 0": ["Box0"]}
    assert seen == [("bitwise_and", SHAPE)] * 2 + [("findContours", SHAPE)] * 2
