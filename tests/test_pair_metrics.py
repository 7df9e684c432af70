"""Box IoU, mask IoU and centroid-closeness matrices against plain NumPy/OpenCV versions."""
import warnings

import cv2
import numpy as np
import pytest

import vexo_utils as vu
from conftest import ellipse_mask
from plain_metrics import plain_centroid_scores, plain_iou_scores


def square(shape, top, left, size, dtype=np.uint8):
    mask = np.zeros(shape, dtype)
    mask[top:top + size, left:left + size] = 1
    return mask


# ---- calculate_iou ---------------------------------------------------------

@pytest.mark.parametrize("box1, box2, expected", [
    ((0, 0, 10, 10), (5, 5, 15, 15), 25 / 175),
    ((0, 0, 10, 10), (10, 0, 20, 10), 0.0),          # touching edges: no intersection, float result
    ((0, 0, 10, 10), (0, 10, 10, 20), 0.0),
    ([1.5, 2.5, 8.0, 9.0], np.array([1.5, 2.5, 8.0, 9.0]), np.float64(1.0)),  # host arithmetic keeps NumPy types
    ((0, 0, 10, 10), (2, 2, 4, 4), 4 / 100),
    ((0, 0, 0, 0), (0, 0, 0, 0), 0),                 # union not positive: the integer 0
    ((10, 0, 0, 10), (0, 0, 5, 5), 0),               # signed areas: -100 + 25 is not positive
    ((10, 0, 0, 10), (0, 0, 20, 20), 0.0),           # signed areas: union 300, no overlap
])
def test_calculate_iou(box1, box2, expected):
    result = vu.calculate_iou(box1, box2)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize("box1, box2, error", [
    ((0, 0, 10), (0, 0, 10, 10), IndexError),
    ((0, 0, 10, 10), [0, 0, 10], IndexError),
    ((0, 0, 10, 10), ("a", 0, 10, 10), TypeError),
    (None, (0, 0, 10, 10), TypeError),
])
def test_calculate_iou_bad_boxes_raise_host_errors(box1, box2, error):
    with pytest.raises(error):
        vu.calculate_iou(box1, box2)


# ---- matrices: fixed cases -------------------------------------------------

def test_iou_matrix_shape_and_cells():
    shape = (30, 40)
    old = [square(shape, 0, 0, 10), square(shape, 15, 20, 8), square(shape, 20, 0, 5)]
    new = [old[0].copy(), np.zeros(shape, np.uint8)]
    scores = vu.cal_masks_iou_scores(new, old)
    assert scores.shape == (2, 3) and scores.dtype == np.float64
    assert scores[0].tolist() == [100 / (100 + 0.000001), 0.0, 0.0]
    assert scores[1].tolist() == [0.0, 0.0, 0.0]  # an empty mask scores 0, even against another empty one
    assert vu.cal_masks_iou_scores([], old).shape == (0, 3)
    assert vu.cal_masks_iou_scores(np.stack(new), np.stack(old)).tolist() == scores.tolist()


def test_centroid_scores_fixed_cases():
    shape = (40, 60)
    new = [square(shape, 10, 10, 5)]
    old = [square(shape, 10, 10, 5), square(shape, 10, 20, 5), np.zeros(shape, bool)]
    scores = vu.cal_centroid_distance(new, old)
    # the empty mask's distance becomes the largest real one + 1
    assert scores.tolist() == [[1.0, 1 - 10 / 11.000001, 1 - 11 / 11.000001]]
    two = vu.cal_centroid_distance(new, old[:2])
    assert two.tolist() == [[1.0, 1 - 10 / 10.000001]]


def test_centroids_are_row_column_and_weighted_by_value():
    shape = (50, 50)
    a = square(shape, 0, 0, 2)            # centroid (0.5, 0.5)
    b = square(shape, 30, 0, 2)           # centroid (30.5, 0.5): 30 rows away
    c = square(shape, 0, 40, 2)           # centroid (0.5, 40.5): 40 columns away
    scores = vu.cal_centroid_distance([a], [b, c])
    assert scores.tolist() == [[1 - 30 / 40.000001, 1 - 40 / 40.000001]]
    assert vu.cal_centroid_distance([a * 255], [b.astype(bool), c]).tolist() == scores.tolist()
    weighted = a.copy()
    weighted[0, 0] = 7                    # a pixel counts with its value
    assert vu.cal_centroid_distance([weighted], [b, c]).tolist() == plain_centroid_scores([weighted], [b, c]).tolist()


def test_centroid_scores_of_empty_and_all_empty_sides():
    shape = (10, 10)
    with pytest.raises(ValueError, match="zero-size array") as caught:
        vu.cal_centroid_distance([], [square(shape, 0, 0, 2)])
    assert caught.value.__notes__ == ["no pair to compare: 0 new and 1 old masks"]
    with pytest.raises(ValueError, match="zero-size array"):
        vu.cal_centroid_distance(np.zeros((2, 10, 10), bool), [])
    empty = np.zeros(shape, np.uint8)
    with pytest.warns(RuntimeWarning, match="All-NaN"):
        scores = vu.cal_centroid_distance([empty, empty], [empty])
    assert scores.shape == (2, 1) and np.isnan(scores).all()


def test_masks_of_different_shapes():
    with pytest.raises(ValueError, match="broadcast"):
        vu.cal_masks_iou_scores([np.ones((3, 4), bool)], [np.ones((4, 3), bool)])
    # rows broadcast against a frame as NumPy does
    row, frame = np.array([[1, 0, 1]], np.uint8), square((4, 3), 0, 0, 2)
    assert vu.cal_masks_iou_scores([row], [frame]).tolist() == plain_iou_scores([row], [frame]).tolist()
    # centroids are per mask: different shapes are no error
    small, large = square((8, 8), 2, 2, 2), square((20, 30), 2, 2, 2)
    assert vu.cal_centroid_distance([small], [large, square((20, 30), 5, 6, 2)]).tolist() == \
        plain_centroid_scores([small], [large, square((20, 30), 5, 6, 2)]).tolist()


def test_length_and_items_disagree_like_numpy():
    class Longer(list):
        def __len__(self):
            return super().__len__() - 1

    mask = square((6, 6), 0, 0, 2)
    with pytest.raises(IndexError):
        vu.cal_masks_iou_scores(Longer([mask, mask]), [mask])
    with pytest.raises(IndexError):
        vu.cal_centroid_distance([mask], Longer([mask, mask]))


def test_replaced_moments_is_called_for_both_masks_of_every_pair(monkeypatch):
    calls = []

    def recording(image):
        calls.append(int(image.sum()))
        return cv2.moments(image)

    monkeypatch.setattr(vu, "cv2", type("Cv2", (), {"moments": staticmethod(recording)}))
    new = [square((9, 9), 0, 0, 1), square((9, 9), 0, 0, 2)]
    old = [square((9, 9), 5, 5, 3)]
    scores = vu.cal_centroid_distance(new, old)
    assert calls == [1, 9, 4, 9]
    assert scores.tolist() == plain_centroid_scores(new, old).tolist()


# ---- matrices: randomized differential tests -------------------------------

def random_mask(rng, shape, kind):
    if rng.random() < 0.15:
        mask = np.zeros(shape, np.uint8)
    else:
        center = (rng.integers(-5, shape[0] + 5), rng.integers(-5, shape[1] + 5))  # may touch or cross edges
        radii = (rng.integers(1, shape[0] // 2 + 2), rng.integers(1, shape[1] // 2 + 2))
        mask = ellipse_mask(shape, center, radii)
    if kind == "bool":
        return mask.astype(bool)
    if kind == "0/255":
        return mask * np.uint8(255)
    if kind == "any-uint8":
        return mask * rng.integers(0, 256, shape, dtype=np.uint8)
    if kind == "float32":
        return mask * rng.choice(np.array([0.3, 1.0, 2.7, -0.5, 255.9], np.float32), shape)
    if kind == "float64":
        return mask.astype(np.float64)
    if kind == "float-nan":
        mask = mask.astype(np.float64)
        mask[0, 0] = np.nan
        return mask
    if kind == "int64":
        return mask.astype(np.int64) * 257
    if kind == "strided":
        return np.repeat(mask, 2, axis=1)[:, ::2]
    if kind == "mixed":
        return mask.astype(bool) if rng.random() < 0.5 else mask * np.uint8(255)
    return mask


KINDS = ["uint8", "bool", "0/255", "any-uint8", "float32", "float64", "float-nan", "int64", "strided", "mixed"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("seed", range(3))
def test_matrices_equal_the_plain_versions(kind, seed):
    rng = np.random.default_rng(seed)
    shape = (int(rng.integers(1, 70)), int(rng.integers(1, 200)))
    new = [random_mask(rng, shape, kind) for _ in range(int(rng.integers(1, 7)))]
    old = [random_mask(rng, shape, kind) for _ in range(int(rng.integers(1, 7)))]
    if seed == 1 and kind not in ("strided", "mixed"):
        new, old = np.stack(new), np.stack(old)  # N x H x W arrays
    assert vu.cal_masks_iou_scores(new, old).tobytes() == plain_iou_scores(new, old).tobytes()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # all-empty draws warn in both
        expected = plain_centroid_scores(new, old)
        result = vu.cal_centroid_distance(new, old)
    assert result.tobytes() == expected.tobytes()
