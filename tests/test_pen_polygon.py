import json
import pathlib

import cv2
import numpy as np
import pytest
import shapely.errors
from PIL import Image, ImageDraw

import vexo_utils
from plain_refinement import write_pen

PEN_FOLDER = r"D:\OneDrive - Durnhall\Research\Porvia\VEXO2_output"
SQUARE = [[0, 0], [100, 0], [100, 100], [0, 100]]


@pytest.fixture
def square_pen(tmp_path):
    return write_pen(tmp_path / "pen.json", SQUARE)


# ---- get_pen_json_path -------------------------------------------------------


@pytest.mark.parametrize(
    "video_dir, expected",
    [
        (r"D:\frames\Camera62_20240101\clip", PEN_FOLDER + r"\Cam62.json"),
        (r"D:\frames\Camera61", PEN_FOLDER + r"\Cam61.json"),
        (r"E:\Camera70_2_20240101\window", PEN_FOLDER + r"\Cam70.json"),
        (r"D:\frames\Camera63_20240101", None),  # camera without a pen file
        (r"D:\frames\clip", None),
        ("D:/frames/Camera62_20240101/clip", None),  # forward slashes: one piece, "D:/frames/Camera62"
        (r"D:\Camera_data\Camera61_x", None),  # the first piece naming "Camera" wins
        (r"D:\frames\camera61_x", None),  # case-sensitive
    ],
)
def test_pen_file_of_a_frame_folder(video_dir, expected):
    assert vexo_utils.get_pen_json_path(video_dir) == expected


def test_custom_pen_path_is_returned_unchanged():
    custom = pathlib.Path("elsewhere/pen.json")
    assert vexo_utils.get_pen_json_path(r"D:\Camera61_x", custom) is custom
    assert vexo_utils.get_pen_json_path(r"D:\nowhere", custom_pen_json_path="") == ""


def test_folder_must_be_text_even_with_a_custom_path():
    with pytest.raises(AttributeError):
        vexo_utils.get_pen_json_path(pathlib.Path("Camera61_x"), "pen.json")


# ---- draw_pen ----------------------------------------------------------------


def test_outline_is_read_as_tuples_without_opening_the_frame(tmp_path):
    pen = write_pen(tmp_path / "pen.json", [[1, 2], [3.5, 4], [5, 6.25]], shape_type="polygon")

    points = vexo_utils.draw_pen(str(tmp_path / "missing.jpg"), pen)

    assert points == [(1, 2), (3.5, 4), (5, 6.25)]
    assert [type(v) for p in points for v in p] == [int, int, float, int, int, float]


def test_drawout_draws_the_closed_outline_in_red(tmp_path):
    frame = tmp_path / "frame.png"
    Image.new("L", (120, 90), 30).save(frame)
    outline = [(10, 10), (100, 15), (60, 80)]
    pen = write_pen(tmp_path / "pen.json", outline)

    image, points = vexo_utils.draw_pen(str(frame), pen, drawout=1)

    expected = Image.new("RGB", (120, 90), (30, 30, 30))
    ImageDraw.Draw(expected).line(outline + [outline[0]], fill="red", width=3, joint="curve")
    assert points == outline
    assert image.mode == "RGB"
    assert image.tobytes() == expected.tobytes()


class RecordingJson:
    """Stands in for the json module: remembers the file it was given."""

    def __init__(self, fail):
        self.fail = fail
        self.file = None

    def load(self, file):
        self.file = file
        if self.fail:
            raise RuntimeError("parse failed")
        return json.load(file)


@pytest.mark.parametrize("fail", [False, True])
def test_pen_file_is_closed_after_reading(monkeypatch, square_pen, fail):
    recorder = RecordingJson(fail)
    monkeypatch.setattr(vexo_utils, "json", recorder)

    if fail:
        with pytest.raises(RuntimeError, match="parse failed"):
            vexo_utils.draw_pen("frame.jpg", square_pen)
    else:
        vexo_utils.draw_pen("frame.jpg", square_pen)

    assert recorder.file.closed


@pytest.mark.parametrize(
    "content, error, message",
    [
        (None, FileNotFoundError, None),
        ("{not json", json.JSONDecodeError, None),
        ('{"other": []}', KeyError, "shapes"),
        ('{"shapes": []}', ValueError, "No shapes found in the JSON file."),
        ('{"shapes": [{"label": "pen"}]}', KeyError, "points"),
    ],
)
def test_bad_pen_files(tmp_path, content, error, message):
    pen = tmp_path / "pen.json"
    if content is not None:
        pen.write_text(content)

    with pytest.raises(error) as raised:
        vexo_utils.draw_pen("frame.jpg", str(pen))
    if message:
        assert message in str(raised.value)


# ---- calculate_pen_intersection_ratio ---------------------------------------


@pytest.mark.parametrize(
    "box, threshold, ratio, inside",
    [
        ([10, 10, 20, 20], 40, 100.0, True),
        ([90, 10, 110, 20], 50, 50.0, True),  # exactly at the threshold counts as inside
        ([90, 10, 110, 20], 50.0001, 50.0, False),
        ([94, 10, 104, 20], 40, 60.0, True),
        ([200, 200, 210, 220], 40, 0.0, False),
    ],
)
def test_share_of_a_box_inside_the_pen(box, threshold, ratio, inside):
    ratios, flags = vexo_utils.calculate_pen_intersection_ratio(
        [tuple(p) for p in SQUARE], np.array([box], dtype=np.float32), threshold
    )

    assert ratios == [pytest.approx(ratio)]
    assert flags == [inside]
    assert type(ratios[0]) is float


def test_ratios_follow_the_box_order_and_no_boxes_give_empty_lists():
    boxes = [(200, 200, 210, 210), (0, 0, 50, 50), (-50, 0, 50, 10)]
    ratios, flags = vexo_utils.calculate_pen_intersection_ratio(SQUARE, iter(boxes), 40)

    assert ratios == [0.0, 100.0, 50.0]
    assert flags == [False, True, True]
    assert vexo_utils.calculate_pen_intersection_ratio(SQUARE, [], 40) == ([], [])


@pytest.mark.parametrize(
    "polygon, boxes, error",
    [
        (SQUARE, [[5, 5, 5, 20]], ZeroDivisionError),  # a box of zero area
        ([(0, 0), (10, 10)], [[0, 0, 5, 5]], ValueError),  # too few vertices
        ([(0, 0), (10, 10), (10, 0), (0, 10)], [[0, 0, 5, 5]], shapely.errors.GEOSException),  # crosses itself
        (SQUARE, [[0, 0, 5]], IndexError),
    ],
)
def test_geometry_errors_propagate(polygon, boxes, error):
    with pytest.raises(error):
        vexo_utils.calculate_pen_intersection_ratio(polygon, boxes, 40)


# ---- get_in_pen_mask -----------------------------------------------------------


def test_mask_is_cut_to_the_pen_with_truncated_vertices(tmp_path, rng):
    outline = [[2.9, 1.7], [17.99, 3.2], [12.5, 13.9], [-0.5, 9.5]]
    pen = write_pen(tmp_path / "pen.json", outline)
    mask = rng.random((1, 15, 20)) > 0.3

    result = vexo_utils.get_in_pen_mask(1, mask, pen, ["f0.jpg", str(tmp_path / "never_opened.jpg")])

    pen_mask = np.zeros((15, 20), np.uint8)
    cv2.fillPoly(pen_mask, [np.trunc(np.array(outline)).astype(np.int32)], 1)
    assert result.shape == (1, 15, 20) and result.dtype == bool
    np.testing.assert_array_equal(result, mask & pen_mask.astype(bool))


def test_pen_of_a_replaced_draw_pen_is_used(monkeypatch):
    calls = []

    def fake_draw_pen(image_path, json_path, drawout=True):
        calls.append((image_path, json_path, drawout))
        return [(0, 0), (3, 0), (3, 2), (0, 2)]

    monkeypatch.setattr(vexo_utils, "draw_pen", fake_draw_pen)
    mask = np.full((5, 6), 7.5)

    result = vexo_utils.get_in_pen_mask(0, mask, "pen.json", ["frame0.jpg"])

    assert calls == [("frame0.jpg", "pen.json", False)]
    expected = np.zeros((5, 6), bool)
    expected[:3, :4] = True
    np.testing.assert_array_equal(result, expected)


@pytest.mark.parametrize(
    "mask, frame_names, error",
    [
        (np.ones(10, bool), ["f.jpg"], ValueError),  # a mask needs two dimensions
        (np.ones((4, 4), bool), [], IndexError),
    ],
)
def test_in_pen_mask_errors(square_pen, mask, frame_names, error):
    with pytest.raises(error):
        vexo_utils.get_in_pen_mask(0, mask, square_pen, frame_names)
