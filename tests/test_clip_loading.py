"""Loading a clip's frame annotation files into per-frame records."""
import json
import os
import traceback

import cv2
import numpy as np
import pandas as pd
import pytest

import vexo_utils as vu

HEIGHT, WIDTH = 48, 64
RECORD_KEYS = ["frame_index", "masks_dict", "mask_areas", "json_path", "image_path"]


def square(left, top, size):
    x0, y0, x1, y1 = left / WIDTH, top / HEIGHT, (left + size) / WIDTH, (top + size) / HEIGHT
    return f"0 {x0} {y0} {x1} {y0} {x1} {y1} {x0} {y1}"


@pytest.fixture
def image(tmp_path):
    path = tmp_path / "frame.png"
    cv2.imwrite(str(path), np.zeros((HEIGHT, WIDTH, 3), np.uint8))
    return str(path)


def write_frame(folder, name, image, detections):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_text(json.dumps({"image_path": image, "detections": detections}))


def two_pigs(shift):
    return [{"object_id": 1, "formatted_polygon": [square(4 + shift, 4, 20)]},
            {"object_id": 2, "formatted_polygon": [square(14 + shift, 10, 16)]}]


@pytest.fixture
def clip(tmp_path, image):
    """Four frames, written out of order, plus files the loader must skip."""
    folder = tmp_path / "clip"
    for shift, number in enumerate([2, 10, 1, 3]):
        write_frame(folder, f"output_pp_{number}.json", image, two_pigs(shift))
    (folder / "notes.json").write_text("{}")
    (folder / "output_pp_4.txt").write_text("{}")
    return folder


def load(folder, **kwargs):
    return vu.get_vexo_annotation_data("unused", save_dir_base=str(folder), **kwargs)


def test_files_are_ordered_by_number_then_subfolders_in_sorted_order(tmp_path, image):
    root = tmp_path / "clip"
    for name in ["output_pp_2.json", "output_pp_10.json", "output_pp_1.json"]:
        write_frame(root, name, image, [])
    write_frame(root / "b", "output_pp_0.json", image, [])
    write_frame(root / "a" / "deeper", "output_pp_7.json", image, [])
    write_frame(root / "a", "output_pp_05.json", image, [])
    write_frame(root / "a", "notes.json", image, [])
    last, clip = load(root, last_or_not=True)
    relative = [os.path.relpath(record["json_path"], root) for record in clip.values()]
    assert list(clip) == list(range(6))
    assert relative == ["output_pp_1.json", "output_pp_2.json", "output_pp_10.json", "a/output_pp_05.json",
                        "a/deeper/output_pp_7.json", "b/output_pp_0.json"]
    assert [record["frame_index"] for record in clip.values()] == [1, 2, 10, 5, 7, 0]


def test_equal_numbers_keep_listing_order_and_subfolders_are_sorted_in_place(tmp_path, image, monkeypatch):
    root = tmp_path / "clip"
    names = ["output_pp_1.json", "output_pp_01.json", "output_pp_0.json", "output_pp_001.json"]
    for name in names:
        write_frame(root, name, image, [])
    subfolders = ["b", "a"]

    def walk(top):
        yield str(top), subfolders, list(names)
        assert subfolders == ["a", "b"]

    monkeypatch.setattr(vu, "os", type("os", (), {"walk": staticmethod(walk), "path": os.path}))
    _, clip = load(root, last_or_not=True)
    assert [os.path.basename(r["json_path"]) for r in clip.values()] == [names[2], names[0], names[1], names[3]]


def test_a_clip_with_a_file_named_without_output_pp_fails(tmp_path, image):
    write_frame(tmp_path / "clip", "frame_12.json", image, [])
    with pytest.raises(ValueError, match="invalid literal for int"):
        load(tmp_path / "clip")


def test_full_clip_records_hold_masks_areas_and_intersections(clip, image):
    last, data = load(clip)
    assert list(data) == [0, 1, 2, 3]
    assert last is data[3]
    for position, number in enumerate([1, 2, 3, 10]):
        record = data[position]
        assert list(record) == RECORD_KEYS + ["intersections_df"]
        assert record["frame_index"] == number
        assert record["json_path"] == os.path.join(str(clip), f"output_pp_{number}.json")
        assert record["image_path"] == image
        _, masks, boxkeys = vu.process_json_and_generate_masks(record["json_path"], HEIGHT, WIDTH)
        assert list(record["masks_dict"]) == ["Box0", "Box1"] and boxkeys == [0, 1]
        for key, mask in zip(record["masks_dict"], masks):
            assert record["masks_dict"][key].dtype == np.uint8
            np.testing.assert_array_equal(record["masks_dict"][key], mask)
            assert record["mask_areas"][key] == int(np.count_nonzero(mask))
            assert type(record["mask_areas"][key]) is int
        expected = vu.intersection_between_masks(dict(zip(["Box0", "Box1"], masks)), record["mask_areas"])
        pd.testing.assert_frame_equal(record["intersections_df"], expected, check_exact=True)
        assert 0 < record["intersections_df"].loc["Box0", "Box1"] < 100


@pytest.mark.parametrize("last_or_not, ixx, keys, same", [
    (True, 0, [0, 1, 2, 3], True),
    (True, 7, [0, 1, 2, 3], True),
    (False, 2, [2], True),
    (False, 4, [], False),
    (False, 9, [], False),
])
def test_modes_without_intersection_tables(clip, last_or_not, ixx, keys, same):
    last, data = load(clip, last_or_not=last_or_not, ixx=ixx)
    assert (last is data) == same and last == data
    assert list(data) == keys
    for key in keys:
        assert list(data[key]) == RECORD_KEYS
    if keys == [2]:
        assert data[2]["frame_index"] == 3


def test_negative_position_loads_the_full_clip(clip):
    last, data = load(clip, ixx=-1)
    assert last is data[3] and "intersections_df" in last


def test_repeated_object_id_keeps_its_first_place_and_the_later_mask(tmp_path, image):
    write_frame(tmp_path / "clip", "output_pp_0.json", image, [
        {"object_id": 4, "formatted_polygon": [square(0, 0, 5)]},
        {"object_id": 2, "formatted_polygon": [square(20, 20, 8)]},
        {"object_id": 4, "formatted_polygon": [square(30, 2, 10)]},
        {"formatted_polygon": []},
    ])
    last, _ = load(tmp_path / "clip")
    assert list(last["masks_dict"]) == ["Box3", "Box1", "Box-1"]
    assert last["masks_dict"]["Box3"][2:12, 30:40].all() and not last["masks_dict"]["Box3"][:5, :5].any()
    assert last["mask_areas"] == {key: int(np.count_nonzero(m)) for key, m in last["masks_dict"].items()}
    assert last["mask_areas"]["Box-1"] == 0


def test_frame_without_detections_has_empty_tables(tmp_path, image):
    write_frame(tmp_path / "clip", "output_pp_0.json", image, [])
    last, _ = load(tmp_path / "clip")
    assert last["masks_dict"] == {} and last["mask_areas"] == {}
    assert last["intersections_df"].shape == (0, 0)


@pytest.mark.parametrize("folder", ["missing", "empty"])
def test_no_files_prints_the_folder_and_returns_none(tmp_path, capsys, folder):
    (tmp_path / "empty").mkdir()
    (tmp_path / "empty" / "readme.json").write_text("{}")
    assert load(tmp_path / folder) == (None, None)
    assert capsys.readouterr().out == (
        f"No JSON files found in {tmp_path / folder}. Please check the directory and try again.\n")


def test_frame_size_comes_from_the_first_image_once(clip, monkeypatch):
    seen = []
    original = vu.process_json_and_generate_masks
    monkeypatch.setattr(vu, "process_json_and_generate_masks",
                        lambda path, h, w: seen.append((os.path.basename(path), h, w)) or original(path, h, w))
    tables = []
    monkeypatch.setattr(vu, "intersection_between_masks", lambda masks, areas: tables.append(list(areas)) or "table")
    last, data = load(clip)
    assert seen == [(f"output_pp_{n}.json", HEIGHT, WIDTH) for n in [1, 2, 3, 10]]
    assert tables == [["Box0", "Box1"]] * 4 and last["intersections_df"] == "table"


def bad_clip(folder, image, case):
    if case == "first image undecodable":
        bogus = folder.parent / "bogus.png"
        bogus.write_text("not an image")
        write_frame(folder, "output_pp_0.json", str(bogus), [])
    elif case == "first file without image_path":
        folder.mkdir()
        (folder / "output_pp_0.json").write_text('{"detections": []}')
    else:
        write_frame(folder, "output_pp_0.json", image, [])
        bad = {"later file not json": "{", "later file with bad token": json.dumps(
            {"image_path": image, "detections": [{"formatted_polygon": ["0 0.1 zero"]}]})}[case]
        (folder / "output_pp_5.json").write_text(bad)


@pytest.mark.parametrize("case, error, named, entries", [
    ("first image undecodable", AttributeError, "output_pp_0.json", ["get_vexo_annotation_data"]),
    ("first file without image_path", KeyError, "output_pp_0.json", ["get_vexo_annotation_data"]),
    ("later file not json", json.JSONDecodeError, "output_pp_5.json",
     ["get_vexo_annotation_data", "process_json_and_generate_masks"]),
    ("later file with bad token", ValueError, "output_pp_5.json",
     ["get_vexo_annotation_data", "process_json_and_generate_masks"]),
])
def test_bad_files_abort_the_load_and_name_themselves(tmp_path, image, case, error, named, entries):
    bad_clip(tmp_path / "clip", image, case)
    with pytest.raises(error) as caught:
        load(tmp_path / "clip")
    assert any(named in note for note in caught.value.__notes__)
    names = [frame.name for frame in traceback.extract_tb(caught.value.__traceback__)]
    assert [name for name in names if name.startswith("vexo_utils.")] == ["vexo_utils." + e for e in entries]


def test_frame_number_is_read_before_the_areas_are_counted(tmp_path, image, monkeypatch):
    class Uncountable:
        def __array__(self, *args, **kwargs):
            raise RuntimeError("mask cannot be read")

    write_frame(tmp_path / "clip", "frame_12.json", image, [])
    monkeypatch.setattr(vu, "process_json_and_generate_masks", lambda *args: (image, [Uncountable()], [0]))
    with pytest.raises(ValueError, match="invalid literal for int"):
        load(tmp_path / "clip", last_or_not=True)


def test_text_position_cannot_be_compared(clip):
    with pytest.raises(TypeError, match="'>' not supported"):
        load(clip, ixx="2")


def random_polygon(rng):
    """Vertices anywhere around the frame: inside, across the edges, outside, crossing themselves."""
    count = int(rng.integers(1, 9))
    xs = rng.uniform(-0.3, 1.3, count) if rng.random() < 0.3 else rng.uniform(0, 1, count)
    ys = rng.uniform(-0.3, 1.3, count) if rng.random() < 0.3 else rng.uniform(0, 1, count)
    return "0 " + " ".join(f"{x:.6f} {y:.6f}" for x, y in zip(xs, ys))


@pytest.mark.parametrize("seed", range(3))
def test_areas_and_tables_match_whole_frame_counts(tmp_path, image, monkeypatch, seed):
    """Areas and intersections counted where the polygons can reach equal whole-frame counts."""
    rng = np.random.default_rng(seed)
    folder = tmp_path / "clip"
    for number in range(6):
        detections = [{"object_id": int(rng.integers(1, 6)),
                       "formatted_polygon": [random_polygon(rng) for _ in range(int(rng.integers(0, 3)))]}
                      for _ in range(int(rng.integers(0, 7)))]
        write_frame(folder, f"output_pp_{number}.json", image, detections)
    _, fast = load(folder)
    rasterise = vu.process_json_and_generate_masks
    monkeypatch.setattr(vu, "process_json_and_generate_masks", lambda *args: rasterise(*args))
    _, whole = load(folder)
    for key in fast:
        assert list(fast[key]) == list(whole[key])
        assert fast[key]["mask_areas"] == whole[key]["mask_areas"] == {
            box: int(np.count_nonzero(mask)) for box, mask in whole[key]["masks_dict"].items()}
        pd.testing.assert_frame_equal(fast[key]["intersections_df"], whole[key]["intersections_df"], check_exact=True)

