import numpy as np
import pytest
import torch

import vexo_utils


def detections(boxes, scores, labels):
    """One image's post-processed detector result, as the detector processor hands it over."""
    return [
        {
            "scores": torch.tensor(scores, dtype=torch.float32),
            "labels": list(labels),
            "boxes": torch.tensor(boxes, dtype=torch.float32).reshape(-1, 4),
        }
    ]


def test_reading_order_is_top_to_bottom_then_left_to_right_and_stable():
    boxes = [[50, 10, 60, 20], [20, 10, 30, 20], [5, 30, 15, 40], [20, 10, 40, 25]]
    result = detections(boxes, [0.1, 0.2, 0.3, 0.4], ["pig"] * 4)

    out_boxes, out_scores, out_labels = vexo_utils.process_gdino_results(result)

    # equal corners keep the detector's order (0.2 before 0.4)
    np.testing.assert_array_equal(out_boxes[:, :2], [[20, 10], [20, 10], [50, 10], [5, 30]])
    np.testing.assert_array_equal(out_scores, np.float32([0.2, 0.4, 0.1, 0.3]))
    assert out_labels.tolist() == ["pig"] * 4
    assert out_boxes.dtype == np.float32 and out_scores.dtype == np.float32


@pytest.mark.parametrize(
    "labels, target, kept_scores",
    [
        (["pig", "dog", "pig"], "pig", [0.1, 0.3]),
        (["dog", "cow", "hen"], "pig", [0.1, 0.2, 0.3]),  # no match: nothing is filtered
        (["pig dog", "pig", "Pig"], "pig", [0.2]),  # whole-value, case-sensitive equality
        (["pig", "dog", "dog"], "dog", [0.2, 0.3]),
    ],
)
def test_label_filter(labels, target, kept_scores):
    boxes = [[0, 0, 5, 5], [0, 10, 5, 15], [0, 20, 5, 25]]  # already in reading order
    result = detections(boxes, [0.1, 0.2, 0.3], labels)

    _, scores, out_labels = vexo_utils.process_gdino_results(result, target_label=target)

    np.testing.assert_allclose(scores, kept_scores, rtol=1e-6)
    assert len(out_labels) == len(kept_scores)


def test_no_detections_give_three_empty_arrays():
    boxes, scores, labels = vexo_utils.process_gdino_results(detections([], [], []))

    assert boxes.shape == (0, 4) and scores.shape == (0,) and labels.shape == (0,)


@pytest.mark.parametrize(
    "results, error",
    [
        ([], IndexError),
        ([{"labels": ["pig"], "boxes": torch.zeros(1, 4)}], KeyError),
        ([{"scores": [0.5], "labels": ["pig"], "boxes": torch.zeros(1, 4)}], AttributeError),
    ],
)
def test_malformed_results_raise(results, error):
    with pytest.raises(error):
        vexo_utils.process_gdino_results(results)
