"""Frame annotation files rendered over their frame image."""
import json
import os
import random
import traceback
import types

import numpy as np
import pytest
from PIL import Image, ImageDraw, ImageFont

import vexo_utils as vu

WIDTH, HEIGHT = 80, 60


def reference_render(json_path, box_drawing=False, object_ids="all"):
    """The rendering as a plain Pillow script would make it."""
    with open(json_path) as f:
        data = json.load(f)
    image = Image.open(data["image_path"]).convert("RGBA")
    overlay = Image.new("RGBA", image.size, (255, 255, 255, 0))
    draw = ImageDraw.Draw(overlay)
    width, height = image.size
    for det in data["detections"]:
        object_id = det["object_id"]
        if not (object_ids == "all" or object_id in object_ids):
            continue
        color = tuple(random.choices(range(0, 255), k=3))
        for box in det["xyxy"]:
            x1, y1, x2, y2 = box
        for poly_str in det["formatted_polygon"]:
            coords = poly_str.split()[1:]
            points = [(float(coords[i]) * width, float(coords[i + 1]) * height) for i in range(0, len(coords), 2)]
            draw.polygon(points, outline=color, fill=color + (100,), width=0)
        if box_drawing:
            draw.rectangle([x1, y1, x2, y2], outline=color, width=2)
            try:
                font = ImageFont.truetype("arial.ttf", 11)
            except OSError:
                font = ImageFont.load_default()
            label = f"Box {object_id - 1}"
            left, top, right, bottom = draw.textbbox((x1, y1), label, font=font)
            draw.rectangle([x1, y1 - (bottom - top) - 4, x1 + (right - left) + 4, y1], fill=color)
            draw.text((x1 + 2, y1 - (bottom - top) - 2), label, fill="white", font=font)
    return Image.alpha_composite(image, overlay)


@pytest.fixture
def frame(tmp_path):
    """A frame with a gradient, so that compositing shows in every channel."""
    rows, cols = np.mgrid[:HEIGHT, :WIDTH]
    rgb = np.stack([rows * 4, cols * 3, np.full_like(rows, 90)], axis=2).astype(np.uint8)
    path = tmp_path / "frame.png"
    Image.fromarray(rgb).save(path)
    return str(path)


def write_doc(tmp_path, frame, detections, name="output_pp_3.json"):
    path = tmp_path / name
    path.write_text(json.dumps({"image_path": frame, "detections": detections}))
    return str(path)


def square(x0, y0, x1, y1, label="0"):
    """A polygon text for the rectangle with normalised corners (x0, y0), (x1, y1)."""
    return f"{label} {x0} {y0} {x1} {y0} {x1} {y1} {x0} {y1}"


THREE_OBJECTS = [
    {"object_id": 1, "xyxy": [[4, 20, 30, 40]], "formatted_polygon": [square(0.05, 0.35, 0.375, 0.65)]},
    {"object_id": 2, "xyxy": [[2, 2, 9, 9], [40, 25, 70, 50]],
     "formatted_polygon": [square(0.5, 0.45, 0.85, 0.8), "3\t0.9 0.1  0.95 0.1 0.95 0.2"]},
    {"object_id": 3, "xyxy": [[50, 18, 75, 58]], "formatted_polygon": [square(0.66, 0.33, 0.9, 0.9)]},
]


def random_detections(rng, count):
    detections = []
    for object_id in rng.permutation(np.arange(1, count + 1)):
        polygons = []
        for _ in range(rng.integers(0, 3)):
            vertices = rng.uniform(-0.2, 1.2, (rng.integers(3, 12), 2))
            polygons.append("pig " + " ".join(f"{v:.6f}" for v in vertices.ravel()))
        boxes = []
        for _ in range(rng.integers(1, 3)):
            x0, x1 = sorted(rng.uniform(0, WIDTH, 2))
            y0, y1 = sorted(rng.uniform(12, HEIGHT, 2))
            boxes.append([float(x0), float(y0), float(x1), float(y1)])
        detections.append({"object_id": int(object_id), "xyxy": boxes, "formatted_polygon": polygons})
    return detections


def render_both(path, seed, **kwargs):
    random.seed(seed)
    result = vu.retrieve_annotation(path, **kwargs)
    after = random.random()
    random.seed(seed)
    expected = reference_render(path, **kwargs)
    return result, expected, after == random.random()


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("box_drawing", [False, True])
@pytest.mark.parametrize("object_ids", ["all", [2, 5], {1, 3, 4}, ()])
def test_rendering_equals_a_plain_pillow_script(tmp_path, frame, seed, box_drawing, object_ids):
    path = write_doc(tmp_path, frame, random_detections(np.random.default_rng(seed), 5))
    result, expected, same_draws = render_both(path, seed, box_drawing=box_drawing, object_ids=object_ids)
    assert result.mode == "RGBA" and result.size == (WIDTH, HEIGHT)
    np.testing.assert_array_equal(np.asarray(result), np.asarray(expected))
    assert same_draws  # one colour drawn per rendered detection, from the host's generator


def test_only_the_selected_objects_are_painted(tmp_path, frame):
    path = write_doc(tmp_path, frame, THREE_OBJECTS)
    result = np.asarray(vu.retrieve_annotation(path, box_drawing=True, object_ids=[2]))
    plain = np.asarray(Image.open(frame).convert("RGBA"))
    rows, cols = np.nonzero((result != plain).any(axis=2))
    # object 2 alone: its last box (40, 25)-(70, 50) with the label tab above it, and its triangle
    assert cols.min() == 40 and rows.max() == 50 and cols.max() >= 72


def test_colours_alpha_box_and_label(tmp_path, frame, monkeypatch):
    calls = []

    def choices(population, k):
        calls.append((population, k))
        return [254, 0, 7]

    monkeypatch.setattr(vu, "random", types.SimpleNamespace(choices=choices))
    path = write_doc(tmp_path, frame, THREE_OBJECTS[:2])
    result = np.asarray(vu.retrieve_annotation(path, box_drawing=True))
    plain = Image.open(frame).convert("RGBA")
    assert calls == [(range(0, 255), 3)] * 2

    # polygon interior: the colour at alpha 100 composited over the frame
    x, y = 20, 26
    tint = Image.new("RGBA", (1, 1), (254, 0, 7, 100))
    expected = Image.alpha_composite(plain.crop((x, y, x + 1, y + 1)), tint).getpixel((0, 0))
    assert tuple(result[y, x]) == expected
    # box outline (width 2) and label tab are opaque; the tab ends at the box's top edge
    assert tuple(result[30, 4]) == tuple(result[30, 5]) == (254, 0, 7, 255)
    assert tuple(result[19, 5]) == (254, 0, 7, 255)
    tab = result[5:20, 4:30]
    assert (tab[..., :3] > 200).all(axis=2).any()  # white text inside
    # only the last of object 2's boxes is drawn
    assert tuple(result[2, 2]) == plain.getpixel((2, 2))


def test_label_names_the_box_number_with_a_space(tmp_path, frame, monkeypatch):
    texts = []
    real_draw = ImageDraw.Draw

    class Recorder:
        def __init__(self, image):
            self.inner = real_draw(image)

        def text(self, xy, text, **kwargs):
            texts.append(text)
            return self.inner.text(xy, text, **kwargs)

        def __getattr__(self, name):
            return getattr(self.inner, name)

    monkeypatch.setattr(vu, "ImageDraw", types.SimpleNamespace(Draw=Recorder))
    vu.retrieve_annotation(write_doc(tmp_path, frame, THREE_OBJECTS), box_drawing=True)
    assert texts == ["Box 0", "Box 1", "Box 2"]


@pytest.mark.parametrize("error, falls_back", [(OSError("cannot open resource"), True), (ValueError("size"), False)])
def test_font_falls_back_to_the_default_only_when_the_file_cannot_be_read(tmp_path, frame, monkeypatch, error,
                                                                          falls_back):
    def truetype(name, size):
        assert (name, size) == ("arial.ttf", 11)
        raise error

    monkeypatch.setattr(vu, "ImageFont", types.SimpleNamespace(truetype=truetype, load_default=ImageFont.load_default))
    path = write_doc(tmp_path, frame, THREE_OBJECTS[:1])
    if falls_back:
        random.seed(0)
        result = vu.retrieve_annotation(path, box_drawing=True)
        random.seed(0)
        monkeypatch.undo()
        np.testing.assert_array_equal(np.asarray(result), np.asarray(reference_render(path, box_drawing=True)))
    else:
        with pytest.raises(ValueError, match="size"):
            vu.retrieve_annotation(path, box_drawing=True)


def test_no_detections_return_the_frame_and_still_save(tmp_path, frame):
    path = write_doc(tmp_path, frame, [])
    saved = tmp_path / "out.png"
    result = vu.retrieve_annotation(path, str(saved), True)
    plain = np.asarray(Image.open(frame).convert("RGBA"))
    np.testing.assert_array_equal(np.asarray(result), plain)
    np.testing.assert_array_equal(np.asarray(Image.open(saved)), plain)


@pytest.mark.parametrize("save_path", [None, "", 0, False])
def test_falsy_save_path_saves_nothing(tmp_path, frame, save_path):
    path = write_doc(tmp_path, frame, THREE_OBJECTS)
    before = sorted(os.listdir(tmp_path))
    vu.retrieve_annotation(path, save_path)
    assert sorted(os.listdir(tmp_path)) == before


@pytest.mark.parametrize("as_path", [str, lambda p: p, os.fsencode])
def test_save_writes_the_returned_image_in_the_format_of_the_extension(tmp_path, frame, as_path):
    path = write_doc(tmp_path, frame, THREE_OBJECTS)
    target = tmp_path / "rendered.png"
    target.write_bytes(b"old")
    result = vu.retrieve_annotation(path, as_path(target), box_drawing=True)
    with Image.open(target) as saved:
        assert saved.format == "PNG"
        np.testing.assert_array_equal(np.asarray(saved), np.asarray(result))
    assert sorted(os.listdir(tmp_path)) == ["frame.png", "output_pp_3.json", "rendered.png"]


def test_save_to_an_open_file_is_left_to_pillow(tmp_path, frame):
    path = write_doc(tmp_path, frame, THREE_OBJECTS)
    with open(tmp_path / "stream.png", "wb") as stream:
        result = vu.retrieve_annotation(path, stream)
    np.testing.assert_array_equal(np.asarray(Image.open(tmp_path / "stream.png")), np.asarray(result))


@pytest.mark.parametrize("name, error, message", [
    ("kept.jpg", OSError, "cannot write mode RGBA as JPEG"),
    ("kept.unknown", ValueError, "unknown file extension"),
])
def test_a_refused_save_keeps_the_existing_file(tmp_path, frame, name, error, message):
    path = write_doc(tmp_path, frame, THREE_OBJECTS)
    target = tmp_path / name
    target.write_bytes(b"an earlier picture")
    with pytest.raises(error, match=message) as caught:
        vu.retrieve_annotation(path, str(target))
    assert target.read_bytes() == b"an earlier picture"
    assert sorted(os.listdir(tmp_path)) == sorted(["frame.png", "output_pp_3.json", name])
    assert any(str(target) in note for note in caught.value.__notes__)


def test_a_save_through_a_link_takes_the_format_of_the_links_name(tmp_path, frame):
    path = write_doc(tmp_path, frame, THREE_OBJECTS)
    (tmp_path / "store").mkdir()
    (tmp_path / "store" / "picture.jpg").write_bytes(b"old")
    link = tmp_path / "rendered.png"
    link.symlink_to(tmp_path / "store" / "picture.jpg")
    result = vu.retrieve_annotation(path, str(link))
    assert link.is_symlink() and os.listdir(tmp_path / "store") == ["picture.jpg"]
    with Image.open(link) as saved:  # as Pillow's own save through the link writes it: PNG
        assert saved.format == "PNG"
        np.testing.assert_array_equal(np.asarray(saved), np.asarray(result))


def plain_failure(call):
    with pytest.raises(Exception) as caught:
        call()
    return type(caught.value), str(caught.value)


@pytest.mark.parametrize("save_path", [
    "render",                 # no extension
    "nowhere/render.png",     # no such folder
    "nowhere/render",         # both: the extension is refused first
    "taken.png",              # a folder in the file's place
])
def test_a_failed_save_raises_what_pillow_raises_for_that_path(tmp_path, frame, monkeypatch, save_path):
    path = write_doc(tmp_path, frame, THREE_OBJECTS)
    (tmp_path / "taken.png").mkdir()
    monkeypatch.chdir(tmp_path)
    before = sorted(os.listdir(tmp_path))
    expected = plain_failure(lambda: vu.retrieve_annotation(path).save(save_path))
    with pytest.raises(expected[0]) as caught:
        vu.retrieve_annotation(path, save_path)
    assert (type(caught.value), str(caught.value)) == expected
    assert caught.value.__notes__ == [f"the rendering was not saved to {save_path!r}"]
    assert sorted(os.listdir(tmp_path)) == before and os.listdir("taken.png") == []


GOOD = {"object_id": 1, "xyxy": [[1, 20, 10, 30]], "formatted_polygon": [square(0.1, 0.1, 0.5, 0.5)]}


@pytest.mark.parametrize("detections, kwargs, error, message", [
    ([{k: v for k, v in GOOD.items() if k != "object_id"}], {}, KeyError, "object_id"),
    ([{k: v for k, v in GOOD.items() if k != "xyxy"}], {}, KeyError, "xyxy"),
    ([{k: v for k, v in GOOD.items() if k != "formatted_polygon"}], {}, KeyError, "formatted_polygon"),
    ([{**GOOD, "xyxy": [[1, 2, 3]]}], {}, ValueError, "unpack"),
    ([{**GOOD, "xyxy": [[1, 2, 3, 4, 5]]}], {}, ValueError, "too many values to unpack"),
    ([{**GOOD, "formatted_polygon": ["0 0.1 0.1 0.5"]}], {}, IndexError, "list index out of range"),
    ([{**GOOD, "formatted_polygon": ["0 0.1 0.1 0.5 zero"]}], {}, ValueError, "could not convert string to float"),
    ([GOOD, {**GOOD, "object_id": 2, "xyxy": []}], {"box_drawing": True}, UnboundLocalError, "x1"),
    ([{**GOOD, "formatted_polygon": ["pig"]}], {}, TypeError, "at least 2 coordinates"),
    ([GOOD], {"object_ids": 3}, TypeError, "not iterable"),
])
def test_bad_annotations_raise_and_save_nothing(tmp_path, frame, detections, kwargs, error, message):
    path = write_doc(tmp_path, frame, detections)
    target = tmp_path / "out.png"
    with pytest.raises(error, match=message) as caught:
        vu.retrieve_annotation(path, str(target), **kwargs)
    assert not target.exists()
    assert any(path in note for note in caught.value.__notes__)


@pytest.mark.parametrize("text, error", [
    ("{not json", json.JSONDecodeError),
    ('{"detections": []}', KeyError),
    ('{"image_path": "missing.png", "detections": []}', FileNotFoundError),
])
def test_unreadable_files_and_frames_raise(tmp_path, text, error):
    path = tmp_path / "output_pp_1.json"
    path.write_text(text)
    with pytest.raises(error):
        vu.retrieve_annotation(str(path), str(tmp_path / "out.png"))
    assert os.listdir(tmp_path) == ["output_pp_1.json"]


def test_empty_boxes_are_fine_without_box_drawing(tmp_path, frame):
    path = write_doc(tmp_path, frame, [{**GOOD, "xyxy": []}])
    result, expected, _ = render_both(path, 3)
    np.testing.assert_array_equal(np.asarray(result), np.asarray(expected))


def test_single_vertex_polygons_are_skipped(tmp_path, frame):
    degenerate = [{**GOOD, "formatted_polygon": ["0 0.5 0.5", GOOD["formatted_polygon"][0]]}]
    random.seed(4)
    result = vu.retrieve_annotation(write_doc(tmp_path, frame, degenerate), box_drawing=True)
    random.seed(4)
    expected = reference_render(write_doc(tmp_path, frame, [GOOD], name="clean.json"), box_drawing=True)
    np.testing.assert_array_equal(np.asarray(result), np.asarray(expected))


def test_a_failing_colour_picker_has_its_own_traceback_entry(tmp_path, frame, monkeypatch):
    def choices(population, k):
        raise RuntimeError("no randomness")

    monkeypatch.setattr(vu, "random", types.SimpleNamespace(choices=choices))
    with pytest.raises(RuntimeError, match="no randomness") as caught:
        vu.retrieve_annotation(write_doc(tmp_path, frame, [GOOD]))
    names = [entry.name for entry in traceback.extract_tb(caught.value.__traceback__)]
    assert names[-3:-1] == ["vexo_utils.retrieve_annotation", "vexo_utils.retrieve_annotation.random_color"]
