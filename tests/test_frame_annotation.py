"""Frame annotation files rasterised into one 0/1 mask per detection."""
import json
import types

import cv2
import numpy as np
import pytest

import vexo_utils as vu


def reference_masks(json_path, height, width):
    """The masks as a plain Python loop over float32 frames would make them."""
    with open(json_path) as f:
        data = json.load(f)
    image_path = data["image_path"]
    masks, boxkeys = [], []
    for det in data["detections"]:
        object_id = det.get("object_id", 0)
        mask = np.zeros((height, width), dtype=np.float32)
        for poly_str in det["formatted_polygon"]:
            coords = poly_str.split()[1:]
            points = []
            for i in range(0, len(coords), 2):
                points.append((int(float(coords[i]) * width), int(float(coords[i + 1]) * height)))
            cv2.fillPoly(mask, [np.array(points, dtype=np.int32)], 1)
        masks.append(mask)
        boxkeys.append(object_id - 1)
    return image_path, np.array(masks, dtype=np.uint8), boxkeys


def write_annotation(folder, detections, image_path="frame.jpg", name="output_pp_1.json"):
    path = folder / name
    path.write_text(json.dumps({"image_path": image_path, "detections": detections}))
    return str(path)


def token(rng, value):
    forms = [repr(value), f"{value:.6f}", f"{value:e}", f"{value:+.3f}", f"{value:.17g}"]
    return forms[rng.integers(len(forms))]


def random_detections(rng, count):
    detections = []
    for k in range(count):
        polygons = []
        for _ in range(rng.integers(0, 4)):
            n = rng.integers(1, 16)
            center = rng.uniform(-0.1, 1.1, 2)
            values = (center + rng.normal(0, 0.25, (n, 2))).ravel()
            separators = rng.choice([" ", "  ", "\t", " \n "], size=len(values))
            text = "0" + "".join(sep + token(rng, float(v)) for sep, v in zip(separators, values))
            polygons.append(text)
        det = {"formatted_polygon": polygons}
        if rng.random() < 0.8:
            det = {"object_id": int(rng.integers(1, 20)), **det}
        detections.append(det)
    return detections


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("height, width", [(360, 640), (9, 7), (np.int64(120), np.int64(200))])
def test_masks_equal_float32_fillpoly_on_random_polygons(tmp_path, seed, height, width):
    rng = np.random.default_rng(seed)
    path = write_annotation(tmp_path, random_detections(rng, 6))
    image_path, masks, boxkeys = vu.process_json_and_generate_masks(path, height, width)
    expected_path, expected_masks, expected_keys = reference_masks(path, height, width)
    assert image_path == expected_path and boxkeys == expected_keys
    assert masks.dtype == np.uint8 and masks.shape == (6, height, width)
    np.testing.assert_array_equal(masks, expected_masks)


def filled(height, width, vertices):
    mask = np.zeros((height, width), np.uint8)
    cv2.fillPoly(mask, [np.array(vertices, np.int32)], 1)
    return mask


def test_vertices_truncate_and_clip_at_the_frame(tmp_path):
    path = write_annotation(tmp_path, [
        {"object_id": 3, "formatted_polygon": ["0 0.5 0.5 0.75 0.5 0.75 1.0"]},
        {"object_id": 1, "formatted_polygon": ["7 0.4999 0.0 0.4999 0.5"]},
    ])
    _, masks, boxkeys = vu.process_json_and_generate_masks(path, 360, 640)
    assert boxkeys == [2, 0]
    np.testing.assert_array_equal(masks[0], filled(360, 640, [(320, 180), (480, 180), (480, 360)]))
    assert masks[0][359, 480] == 1
    # 0.4999 * 640 = 319.936 -> column 319
    assert masks[1][:181, 319].all() and masks[1].sum() == 181


def test_polygons_of_one_detection_form_a_union_in_file_order(tmp_path):
    path = write_annotation(tmp_path, [
        {"formatted_polygon": []},
        {"object_id": 2, "formatted_polygon": ["0 0.1 0.1 0.6 0.1 0.6 0.6 0.1 0.6", "0 0.4 0.4 0.9 0.4 0.9 0.9 0.4 0.9"]},
    ])
    image_path, masks, boxkeys = vu.process_json_and_generate_masks(path, 100, 100)
    assert image_path == "frame.jpg" and boxkeys == [-1, 1]
    assert not masks[0].any()
    assert masks.max() == 1
    square = lambda a, b: filled(100, 100, [(a, a), (b, a), (b, b), (a, b)])
    np.testing.assert_array_equal(masks[1], square(10, 60) | square(40, 90))


def test_no_detections_give_an_empty_array(tmp_path):
    path = write_annotation(tmp_path, [], image_path="/frames/0001.jpg")
    image_path, masks, boxkeys = vu.process_json_and_generate_masks(path, 360, 640)
    assert image_path == "/frames/0001.jpg" and boxkeys == []
    assert masks.shape == (0,) and masks.dtype == np.uint8


BAD_FILES = [
    ("not json", json.JSONDecodeError, "Expecting value"),
    ('{"detections": []}', KeyError, "'image_path'"),
    ('{"image_path": "a.jpg"}', KeyError, "'detections'"),
    ('{"image_path": "a.jpg", "detections": [{"object_id": 1}]}', KeyError, "'formatted_polygon'"),
    ('{"image_path": "a.jpg", "detections": [{"formatted_polygon": ["0 0.5 x"]}]}', ValueError,
     "could not convert string to float: 'x'"),
    ('{"image_path": "a.jpg", "detections": [{"formatted_polygon": ["0 0.5 0.5 0.7"]}]}', IndexError,
     "list index out of range"),
    ('{"image_path": "a.jpg", "detections": [{"formatted_polygon": ["0 inf 0.5"]}]}', OverflowError,
     "cannot convert float infinity to integer"),
    ('{"image_path": "a.jpg", "detections": [{"formatted_polygon": ["0 nan 0.5"]}]}', ValueError,
     "cannot convert float NaN to integer"),
    ('{"image_path": "a.jpg", "detections": [{"formatted_polygon": ["0 1e9 0.5 0.5 0.5 0.5 0.6"]}]}', OverflowError,
     "out of bounds for int32"),
    ('{"image_path": "a.jpg", "detections": [{"formatted_polygon": ["0"]}]}', cv2.error, "fillPoly"),
]


@pytest.mark.parametrize("text, error, message", BAD_FILES)
def test_malformed_files_raise_the_host_error_naming_the_file(tmp_path, text, error, message):
    path = tmp_path / "output_pp_7.json"
    path.write_text(text)
    with pytest.raises(error, match=message) as caught:
        vu.process_json_and_generate_masks(str(path), 10, 10)
    with pytest.raises(error) as literal:
        reference_masks(str(path), 10, 10)
    assert str(caught.value) == str(literal.value)
    assert any(str(path) in note for note in caught.value.__notes__)


def test_a_missing_file_raises_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError, match="nothing.json"):
        vu.process_json_and_generate_masks(str(tmp_path / "nothing.json"), 10, 10)


def test_polygons_are_filled_by_the_namespace_opencv(tmp_path, monkeypatch):
    calls = []

    def fill_poly(mask, polygons, value):
        calls.append((mask.shape, polygons[0].tolist(), value))
        mask[0, 0] = 1

    monkeypatch.setattr(vu, "cv2", types.SimpleNamespace(fillPoly=fill_poly))
    path = write_annotation(tmp_path, [{"formatted_polygon": ["0 0.5 0.5 1.0 0.25"]}])
    _, masks, _ = vu.process_json_and_generate_masks(path, 4, 8)
    assert calls == [((4, 8), [[4, 2], [8, 1]], 1)]
    assert masks[0, 0, 0] == 1
