"""Appearance vectors of masked objects and their cosine score matrices."""
import cv2
import numpy as np
import pytest
import torch
from PIL import Image

import vexo_utils as vu
from conftest import ellipse_mask
from encoder_standin import Encoder, Predictor
from plain_review import plain_encoder_input, plain_enhance


def frame(height=120, width=160, seed=3):
    rng = np.random.default_rng(seed)
    return Image.fromarray(rng.integers(0, 256, (height, width, 3), dtype=np.uint8))


def box_mask(rows, cols, shape=(120, 160), dtype=np.uint8):
    mask = np.zeros(shape, dtype)
    mask[rows[0]:rows[1], cols[0]:cols[1]] = 1
    return mask


def expected_input(image, mask):
    ys, xs = np.where(mask > 0)
    return plain_encoder_input(image, mask, xs, ys)


class Sub(np.ndarray):
    """An array type the native path does not take."""


def ellipse(dtype):
    return ellipse_mask((120, 160), (60, 70), (25, 40), dtype)


@pytest.mark.parametrize("make_mask", [
    lambda: ellipse(bool),
    lambda: ellipse(np.uint8),
    lambda: ellipse(np.float32),
    lambda: ellipse(np.float64).view(Sub),                          # NumPy path
    lambda: np.where(np.arange(160) < 150, ellipse(np.float64), -1.0),  # negative elements are not positive
    lambda: np.asfortranarray(ellipse(np.uint8)),                   # not C-contiguous
])
def test_encoder_gets_the_masked_crop_resized_without_normalisation(make_mask):
    image, mask = frame(), make_mask()
    predictor = Predictor()
    features = vu.generate_sam2_image_features(image, [mask], predictor)
    [tensor] = predictor.inputs
    assert tensor.shape == (1, 3, 256, 256) and tensor.dtype == torch.float32 and tensor.device.type == "cpu"
    assert 0 <= tensor.min() and tensor.max() <= 1
    assert torch.equal(tensor, expected_input(image, np.asarray(mask)))
    assert features[0].shape == (7,)
    with torch.no_grad():
        assert torch.equal(features[0], Encoder()(tensor)["vision_features"].mean(dim=(2, 3))[0])


def test_set_image_once_before_any_mask_and_one_entry_per_mask():
    image = frame()
    masks = np.stack([box_mask((10, 40), (10, 60)), np.zeros((120, 160), np.uint8), box_mask((50, 100), (70, 150))])
    predictor = Predictor()
    features = vu.generate_sam2_image_features(image, masks, predictor)
    assert len(predictor.calls) == 1 and len(predictor.inputs) == 2
    np.testing.assert_array_equal(predictor.calls[0][1], np.array(image.convert("RGB")))
    assert predictor.calls[0][1].dtype == np.uint8 and predictor.calls[0][1].shape == (120, 160, 3)
    assert features[1] is None and not torch.equal(features[0], features[2])


@pytest.mark.parametrize("pixels, described", [
    ([(5, 5), (5, 6), (5, 7), (6, 5), (6, 6), (6, 7), (7, 5), (7, 6), (7, 7)], False),         # 9 pixels
    ([(5, 5), (5, 6), (5, 7), (6, 5), (6, 6), (6, 7), (7, 5), (7, 6), (7, 7), (9, 9)], True),  # 10 pixels
])
def test_masks_under_ten_pixels_have_no_vector(pixels, described):
    mask = np.zeros((20, 20), bool)
    for r, c in pixels:
        mask[r, c] = True
    [vector] = vu.generate_sam2_image_features(frame(20, 20), [mask], Predictor())
    assert (vector is not None) is described


def test_crop_leaves_out_the_last_row_and_column(monkeypatch):
    seen = []
    enhance = vu.enhance_dark_text

    def recording(image_pil, gamma=1.5):
        seen.append((image_pil.size, image_pil.mode, gamma))
        return enhance(image_pil, gamma)

    monkeypatch.setattr(vu, "enhance_dark_text", recording)
    vu.generate_sam2_image_features(frame(), [box_mask((50, 70), (100, 130))], Predictor())
    assert seen == [((29, 19), "RGB", 10)]


def grey_image(values):
    row = np.array(values, np.uint8)
    return Image.fromarray(np.stack([row, row, row], axis=-1)[None])


@pytest.mark.parametrize("gamma, values, expected", [
    (1.5, [0, 10, 128, 255], [0, 29, 161, 255]),
    (np.float64(1.5), [0, 10, 128, 255], [0, 29, 161, 255]),   # host arithmetic path
    (10, [0, 1, 10, 255], [0, 146, 184, 255]),
])
def test_gamma_table_truncates_toward_zero(monkeypatch, gamma, values, expected):
    class NoEqualisation:
        def __getattr__(self, name):
            return getattr(cv2, name)

        def equalizeHist(self, image):
            return image

    monkeypatch.setattr(vu, "cv2", NoEqualisation())
    out = vu.enhance_dark_text(grey_image(values), gamma)
    assert out.mode == "L" and list(np.array(out)[0]) == expected


def test_enhance_dark_text_equalises_the_grey_image():
    image = frame(30, 40)
    out = vu.enhance_dark_text(image)
    assert out.mode == "L" and out.size == (40, 30)
    np.testing.assert_array_equal(np.array(out), np.array(plain_enhance(image)))


@pytest.mark.parametrize("gamma", [0, -1.0])
def test_gamma_zero_or_negative_fails(gamma):
    with pytest.raises(ZeroDivisionError):
        vu.enhance_dark_text(frame(4, 4), gamma)


def test_cosine_scores_place_cells_by_original_index():
    x, y, z = torch.tensor([1.0, 0.0, 1.0]), torch.tensor([1.0, 1.0, 0.0]), torch.tensor([-2.0, 0.0, -2.0])
    scores = vu.cosine_scores_cal([x, None], [y, z, None])
    assert scores.shape == (2, 3) and scores.dtype == np.float64
    assert np.isneginf(scores[1]).all() and np.isneginf(scores[:, 2]).all()
    np.testing.assert_allclose(scores[0, :2], [0.5, -1.0], rtol=1e-6)
    np.testing.assert_allclose(vu.cosine_scores_cal([x], [x]), [[1.0]], rtol=1e-6)


@pytest.mark.parametrize("new, old, shape", [([None, None], [None, None, None], (2, 3)), ([], [], (0, 0)),
                                             ([torch.ones(3)], [], (1, 0))])
def test_cosine_scores_without_vectors_are_minus_infinity(new, old, shape):
    scores = vu.cosine_scores_cal(new, old)
    assert scores.shape == shape and scores.dtype == np.float64 and np.isneginf(scores).all()


@pytest.mark.parametrize("masks, predictor, error, match", [
    (np.ones((1, 2, 20, 20)), Predictor(), ValueError, "too many values to unpack"),       # 3-D masks
    ([np.ones(400)], Predictor(), ValueError, "unpack"),                                    # 1-D mask
    ([box_mask((2, 18), (5, 6), (20, 20))], Predictor(), cv2.error, None),                    # one column: empty crop
    ([box_mask((2, 18), (2, 18), (20, 20))], Predictor("other"), KeyError, "vision_features"),
    ([[[1] * 20] * 20], Predictor(), TypeError, None),                                        # not an array
])
def test_bad_masks_and_encoders_raise(masks, predictor, error, match):
    with pytest.raises(error, match=match):
        vu.generate_sam2_image_features(frame(20, 20), masks, predictor)


def test_vectors_of_different_lengths_fail_to_stack():
    with pytest.raises(RuntimeError):
        vu.cosine_scores_cal([torch.ones(3), torch.ones(4)], [torch.ones(3)])


def test_the_cuda_device_is_used_when_pytorch_has_one(monkeypatch):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    with pytest.raises((RuntimeError, AssertionError)):  # this machine has none to move the crop to
        vu.generate_sam2_image_features(frame(), [box_mask((10, 40), (10, 60))], Predictor())
    assert "CUDA" in vu.generate_sam2_image_features.__doc__ and "CPU" in vu.generate_sam2_image_features.__doc__
