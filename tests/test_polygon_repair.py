"""Repairing polygons normalised by the wrong image side."""
import json
import os
import types

import pytest
from PIL import Image

import vexo_utils as vu


@pytest.fixture
def image(tmp_path):
    path = tmp_path / "frame.png"
    Image.new("RGB", (640, 360)).save(path)
    return str(path)


def write_doc(path, doc):
    path.write_text(json.dumps(doc))
    return str(path)


def sample_doc(image):
    return {
        "version": 2,
        "image_path": image,
        "detections": [
            {"object_id": 1, "formatted_polygon": ["pig\t0.5   0.5 ", "7 0.1 0.2 0.3 0.4"], "label": "Schwein ü",
             "xyxy": [[1, 2.5, 3e-7, 1e20]], "score": None, "tracked": True},
            {"object_id": 2, "formatted_polygon": [], "extra": {}},
        ],
        "meta": {"nested": [], "z": -0.0},
    }


def test_coordinates_are_rescaled_and_written_as_json_dump_indent_4(tmp_path, image):
    path = write_doc(tmp_path / "output_pp_3.json", sample_doc(image))
    assert vu.fix_polygon_scaling(path) is None
    expected = sample_doc(image)
    expected["detections"][0]["formatted_polygon"] = [
        "pig 0.281250 0.888889",
        "7 " + " ".join(format(v, ".6f") for v in [0.1 * 360 / 640, 0.2 * 640 / 360, 0.3 * 360 / 640, 0.4 * 640 / 360]),
    ]
    text = open(path).read()
    assert text == json.dumps(expected, indent=4)
    assert text.isascii() and not text.endswith("\n")


def test_square_images_only_change_the_number_format(tmp_path):
    square = tmp_path / "square.png"
    Image.new("L", (50, 50)).save(square)
    path = write_doc(tmp_path / "a.json", {"image_path": str(square), "detections": [
        {"formatted_polygon": ["0 0.5 0.25 1 0"]}]})
    vu.fix_polygon_scaling(path)
    assert json.load(open(path))["detections"][0]["formatted_polygon"] == ["0 0.500000 0.250000 1.000000 0.000000"]


def test_empty_detections_are_only_reindented(tmp_path, image):
    doc = {"image_path": image, "detections": []}
    path = write_doc(tmp_path / "a.json", doc)
    vu.fix_polygon_scaling(path)
    assert open(path).read() == json.dumps(doc, indent=4)


@pytest.mark.parametrize("path_type", [str, os.fsencode, lambda p: p])
def test_save_path_leaves_the_source_untouched(tmp_path, image, path_type):
    source = write_doc(tmp_path / "a.json", sample_doc(image))
    before = open(source).read()
    vu.fix_polygon_scaling(path_type(source), path_type(tmp_path / "fixed.json"))
    assert open(source).read() == before
    assert json.load(open(tmp_path / "fixed.json"))["detections"][0]["formatted_polygon"][0] == "pig 0.281250 0.888889"


def folder_listing(path):
    return sorted(os.listdir(path))


@pytest.mark.parametrize("image_path", ["missing.png", "not_an_image.txt"])
def test_image_errors_print_and_write_nothing(tmp_path, capsys, image_path):
    (tmp_path / "not_an_image.txt").write_text("hello")
    doc = {"image_path": str(tmp_path / image_path), "detections": []}
    path = write_doc(tmp_path / "a.json", doc)
    before = folder_listing(tmp_path)
    try:
        Image.open(doc["image_path"])
    except Exception as exc:
        expected = f"Error loading image: {exc}\n"
    assert vu.fix_polygon_scaling(path, str(tmp_path / "out.json")) is None
    assert capsys.readouterr().out == expected
    assert folder_listing(tmp_path) == before and open(path).read() == json.dumps(doc)


@pytest.mark.parametrize("detections, error, message", [
    ([{"object_id": 1}], KeyError, "formatted_polygon"),
    ([{"formatted_polygon": [""]}], IndexError, "list index out of range"),
    ([{"formatted_polygon": ["0 0.5 abc"]}], ValueError, "could not convert string to float: 'abc'"),
    ([{"formatted_polygon": ["0 0.5 0.5", "0 0.5"]}], IndexError, "list index out of range"),
])
def test_bad_polygons_raise_and_leave_the_file_unchanged(tmp_path, image, detections, error, message):
    path = write_doc(tmp_path / "output_pp_1.json", {"image_path": image, "detections": detections})
    before = open(path).read()
    with pytest.raises(error, match=message) as caught:
        vu.fix_polygon_scaling(path)
    assert any(path in note for note in caught.value.__notes__)
    assert open(path).read() == before and folder_listing(tmp_path) == ["frame.png", "output_pp_1.json"]


@pytest.mark.parametrize("text, error", [("{oops", json.JSONDecodeError), ('{"detections": []}', KeyError)])
def test_unreadable_annotation_files_raise(tmp_path, text, error):
    path = tmp_path / "a.json"
    path.write_text(text)
    with pytest.raises(error) as caught:
        vu.fix_polygon_scaling(str(path))
    assert any(str(path) in note for note in caught.value.__notes__)


def test_a_failing_write_keeps_the_old_file_and_leaves_no_temporary(tmp_path, image, monkeypatch):
    path = write_doc(tmp_path / "a.json", sample_doc(image))
    before = open(path).read()

    def dump(data, f, indent):
        f.write("{\n    \"image_path\": ")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(vu, "json", types.SimpleNamespace(load=json.load, dump=dump))
    with pytest.raises(OSError, match="No space left"):
        vu.fix_polygon_scaling(path)
    assert open(path).read() == before and folder_listing(tmp_path) == ["a.json", "frame.png"]


@pytest.mark.parametrize("save_path", ["nowhere/a.json", "taken"])  # no such folder; a folder in the file's place
def test_a_failed_write_raises_what_open_raises_for_that_path(tmp_path, image, monkeypatch, save_path):
    path = write_doc(tmp_path / "a.json", sample_doc(image))
    (tmp_path / "taken").mkdir()
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError) as plain:
        open(save_path, "w")
    with pytest.raises(type(plain.value)) as caught:
        vu.fix_polygon_scaling(path, save_path)
    assert str(caught.value) == str(plain.value)
    assert folder_listing(tmp_path) == ["a.json", "frame.png", "taken"] and folder_listing("taken") == []


def test_rewrite_keeps_permissions_and_symbolic_links(tmp_path, image):
    real = tmp_path / "store" / "a.json"
    real.parent.mkdir()
    write_doc(real, sample_doc(image))
    os.chmod(real, 0o640)
    link = tmp_path / "a.json"
    link.symlink_to(real)
    vu.fix_polygon_scaling(str(link))
    assert link.is_symlink() and os.stat(real).st_mode & 0o777 == 0o640
    assert json.load(open(real))["detections"][0]["formatted_polygon"][0] == "pig 0.281250 0.888889"
    assert folder_listing(real.parent) == ["a.json"]
