"""Seeding the next clip from the previous clip's best last frame."""
import json

import numpy as np
import pytest
from PIL import Image

import vexo_utils as vu
from test_best_last_frame import SHAPE, clip, separate_masks, square

WORKS = "ann_frame_idx [{}] works for mask finding!!!\n"
CANNOT = "ann_frame_idx [{}] cannot work..\n\n"
NO_LAST = "Issue is from the laste frame, not enough masks found.\n"
FAILED = (None, None, None, None, True)
ALL_BOXES = [f"Box{i}" for i in range(10)]


def box_masks(boxes, shape=SHAPE, dtype=np.float32):
    """One filled rectangle per xyxy box (corners inclusive), N x height x width."""
    masks = np.zeros((len(boxes),) + shape, dtype)
    for mask, (x0, y0, x1, y1) in zip(masks, np.asarray(boxes, int)):
        mask[y0: y1 + 1, x0: x1 + 1] = 1
    return masks


NOT_GIVEN = object()


class StandInPredictor:
    """An image predictor of our own: records its calls and answers a box prompt
    with `answer(boxes)` (default: the filled boxes) in `ndim` dimensions, or
    with a fixed `result`."""

    def __init__(self, answer=box_masks, ndim=3, result=NOT_GIVEN):
        self.answer, self.ndim, self.result = answer, ndim, result
        self.calls = []

    def set_image(self, image):
        self.calls.append(("set_image", image))
        return "ignored"

    def predict(self, **kwargs):
        self.calls.append(("predict", kwargs))
        if self.result is not NOT_GIVEN:
            return self.result
        masks = self.answer(kwargs["box"])
        if self.ndim == 2:
            masks = masks[0]
        elif self.ndim == 4:
            masks = masks[:, None].astype(bool)
        return masks, np.ones(len(masks), np.float32), np.zeros((len(masks), 1, 8, 8), np.float32)


@pytest.fixture
def frames(tmp_path, rng):
    """Two frame images of the new clip, as paths."""
    paths = []
    for i in range(2):
        path = tmp_path / f"{i:05d}.png"
        Image.fromarray(rng.integers(0, 256, SHAPE + (3,), dtype=np.uint8)).save(path)
        paths.append(str(path))
    return paths


@pytest.fixture
def drawn(monkeypatch):
    """Stand in for img_bbx_drawing (found by name) and record what it was given."""
    calls = []

    def drawing(image, mask_dict):
        calls.append((image, mask_dict))
        return ("drawing", len(calls))

    monkeypatch.setattr(vu, "img_bbx_drawing", drawing, raising=False)
    return calls


def previous_clip():
    return clip({0: separate_masks(), 1: separate_masks()})


def xyxy_of(masks_dict):
    boxes = []
    for mask in masks_dict.values():
        rows, cols = np.nonzero(mask)
        boxes.append([cols.min(), rows.min(), cols.max(), rows.max()])
    return np.array(boxes)


@pytest.mark.parametrize("ndim, remove, keep", [
    (2, ALL_BOXES[1:], ["Box0"]),
    (3, None, ALL_BOXES),
    (4, ["Box2", "Box7"], [b for b in ALL_BOXES if b not in ("Box2", "Box7")]),
])
def test_success_returns_the_predicted_masks_as_the_next_seed(capsys, frames, ndim, remove, keep):
    annotations = previous_clip()
    predictor = StandInPredictor(ndim=ndim)
    masks, objects, keep_box, best, no_best = vu.matcher(annotations, frames, 1, predictor, remove_stack_box=remove)

    assert best is annotations[1] and no_best is False
    assert keep_box == keep and objects == ["pig"] * len(keep)
    assert list(best["masks_dict"]) == keep
    for record in annotations.values():  # the caller's records lost the stacked boxes too
        assert list(record["masks_dict"]) == keep

    (set_name, image), (predict_name, kwargs) = predictor.calls
    assert (set_name, predict_name) == ("set_image", "predict")
    assert image.dtype == np.uint8 and np.array_equal(image, np.asarray(Image.open(frames[1]).convert("RGB")))
    boxes = kwargs.pop("box")
    assert kwargs == {"point_coords": None, "point_labels": None, "multimask_output": False}
    assert np.array_equal(boxes, xyxy_of(best["masks_dict"]))
    assert masks.shape == (len(keep),) + SHAPE
    assert np.array_equal(masks != 0, box_masks(boxes) != 0)
    assert capsys.readouterr().out == ("Switched to frame key 1 due to small mask area in later frames.\n"
                                       + WORKS.format(1))


def replace_masks(replacements, drop_last=False):
    def answer(boxes):
        masks = box_masks(boxes)
        for index, mask in replacements.items():
            masks[index] = mask
        return masks[:-1] if drop_last else masks
    return answer


def band(rows, cols=(0, 10)):
    mask = np.zeros(SHAPE, np.float32)
    mask[rows[0]: rows[1], cols[0]: cols[1]] = 1
    return mask


# Masks 8 and 9 are 10 x 10 squares that share one row (10 percent of each);
# one more shared pixel makes it 11 percent of the first.
@pytest.mark.parametrize("answer, works", [
    pytest.param(replace_masks({8: band((20, 30)), 9: band((29, 39))}), True, id="overlap of 10 percent"),
    pytest.param(replace_masks({8: band((20, 30)), 9: band((29, 39)) + band((28, 29), (0, 1))}), False,
                 id="overlap of 11 percent"),
    pytest.param(replace_masks({}, drop_last=True), False, id="one mask fewer"),
    pytest.param(replace_masks({5: band((20, 21))}), True, id="mask of exactly min_area"),
    pytest.param(replace_masks({5: band((20, 21), (0, 9))}), False, id="mask below min_area"),
])
def test_predicted_masks_are_checked_and_previous_masks_shown_either_way(capsys, frames, drawn, answer, works):
    annotations = previous_clip()
    shown = []
    result = vu.matcher(annotations, frames, 0, StandInPredictor(answer), display_func=shown.append)

    assert shown == [("drawing", 1)]
    (image, mask_dict), = drawn
    assert mask_dict is annotations[1]["masks_dict"]
    assert isinstance(image, Image.Image) and np.array_equal(np.asarray(image), np.asarray(Image.open(frames[0])))
    out = capsys.readouterr().out
    if works:
        assert result[1:] == (["pig"] * 10, ALL_BOXES, annotations[1], False)
        assert out.endswith(WORKS.format(0))
    else:
        assert result == FAILED
        assert out.endswith(CANNOT.format(0))


def test_without_display_func_nothing_is_drawn(frames, drawn):
    vu.matcher(previous_clip(), frames, image_predictor=StandInPredictor())
    assert drawn == []


def test_display_shows_the_previous_masks_drawn_over_the_new_frame(frames):
    annotations = previous_clip()
    shown = []
    vu.matcher(annotations, frames, 1, StandInPredictor(), display_func=shown.append)
    (picture,) = shown
    expected = vu.img_bbx_drawing(Image.open(frames[1]), annotations[1]["masks_dict"])
    assert picture.mode == "RGBA" and np.array_equal(np.asarray(picture), np.asarray(expected))
    frame = np.asarray(Image.open(frames[1]).convert("RGBA"))
    assert not np.array_equal(np.asarray(picture)[1:4, 2:4], frame[1:4, 2:4])  # inside Box0: tinted
    assert np.array_equal(np.asarray(picture)[30:, :], frame[30:, :])  # far below every box


def test_no_usable_last_frame_fails_before_the_predictor(capsys, frames, drawn):
    annotations = clip({0: separate_masks(9)})
    predictor = StandInPredictor()
    result = vu.matcher(annotations, frames, 0, predictor, display_func=print)
    assert result == FAILED and predictor.calls == [] and drawn == []
    assert capsys.readouterr().out == (
        "No valid frame found with all masks area > 10 in the last 10 frames for 10 tracks.\n" + NO_LAST)


def test_helpers_are_found_by_name(monkeypatch, frames):
    annotations = previous_clip()
    searched, tables = [], []

    def best_frame(laste_frame, **kwargs):
        searched.append((laste_frame, kwargs))
        return annotations[0], False

    real = vu.intersection_between_masks

    def intersections(masks_dict, areas):
        tables.append((list(masks_dict), dict(areas)))
        return real(masks_dict, areas)

    monkeypatch.setattr(vu, "find_best_laste_frame", best_frame)
    monkeypatch.setattr(vu, "intersection_between_masks", intersections)
    masks, _, _, best, _ = vu.matcher(annotations, frames, 0, StandInPredictor(), min_area=7, max_attempts=3)

    (copy, kwargs), = searched
    assert copy is not annotations and copy == annotations
    assert kwargs == {"min_area": 7, "max_attempts": 3, "remove_stack_obs": []}
    assert best is annotations[0]
    assert tables == [(ALL_BOXES, {key: 16 for key in ALL_BOXES})]


def bad_result(result):
    return StandInPredictor(result=result)


@pytest.mark.parametrize("laste_frame, index, predictor, error, text", [
    (None, 0, StandInPredictor(), AttributeError, "'NoneType' object has no attribute 'copy'"),
    ("clip", 0, None, AttributeError, "'NoneType' object has no attribute 'set_image'"),
    ("clip", 5, StandInPredictor(), IndexError, "list index out of range"),
    ("clip", "missing", StandInPredictor(), FileNotFoundError, "No such file"),
    ("clip", 0, bad_result((np.zeros((10,) + SHAPE), None)), ValueError,
     r"need more than 2 values to unpack"),
    ("clip", 0, bad_result((np.zeros((10,) + SHAPE), None, None, None)), ValueError,
     r"too many values to unpack \(expected 3\)"),
    ("clip", 0, bad_result(None), TypeError, "cannot unpack non-iterable NoneType object"),
    ("clip", 0, bad_result((np.zeros((10, 2) + SHAPE), None, None)), ValueError, "squeeze"),
])
def test_bad_input_raises_the_host_error(frames, laste_frame, index, predictor, error, text):
    frame_names = frames + [frames[0].replace("00000", "gone")]
    if index == "missing":
        index = 2
    annotations = previous_clip() if laste_frame == "clip" else laste_frame
    with pytest.raises(error, match=text):
        vu.matcher(annotations, frame_names, index, predictor)


def write_clip(folder, n_frames, frame_size=(50, 100), stacked_from=6):
    """Frame annotation files of ten square pigs; Box3 shrinks to 3 x 3 pixels from frame
    `stacked_from` on. Returns the folder."""
    height, width = frame_size
    folder.mkdir()
    image_path = folder / "00000.jpg"
    Image.new("RGB", (width, height), (80, 70, 60)).save(image_path)

    def polygon(x0, y0, side):
        corners = [(x0, y0), (x0 + side - 1, y0), (x0 + side - 1, y0 + side - 1), (x0, y0 + side - 1)]
        return "0 " + " ".join(f"{(x + 0.5) / width} {(y + 0.5) / height}" for x, y in corners)

    for frame in range(n_frames):
        detections = []
        for i in range(10):
            side = 3 if i == 3 and frame >= stacked_from else 12
            detections.append({"object_id": i + 1, "xyxy": [[0, 0, 1, 1]],
                               "formatted_polygon": [polygon(2 + 20 * (i % 5) + frame % 2, 4 + 25 * (i // 5), side)]})
        (folder / f"output_pp_{frame}.json").write_text(
            json.dumps({"image_path": str(image_path), "detections": detections}))
    return folder


def test_loaded_clip_pruned_and_carried_into_the_next_clip(capsys, tmp_path):
    folder = write_clip(tmp_path / "clip1", 12)
    last, annotations = vu.get_vexo_annotation_data(str(folder), save_dir_base=str(folder))
    assert last is annotations[11]

    stacked = vu.find_boxes_with_small_area_from_last_video(annotations, min_frame_id=5, area_threshold=10,
                                                            min_count=5)
    assert stacked == ["Box3"]

    keep = [key for key in ALL_BOXES if key != "Box3"]
    previous = np.array([last["masks_dict"][key] for key in keep])
    shifted = np.roll(previous, (1, 2), axis=(1, 2))
    predictor = StandInPredictor(lambda boxes: shifted.astype(np.float32))
    next_frames = [str(tmp_path / "next.jpg")]
    Image.new("RGB", (100, 50), (90, 90, 90)).save(next_frames[0])

    masks, objects, keep_box, best, no_best = vu.matcher(annotations, next_frames, 0, predictor,
                                                         remove_stack_box=stacked)
    assert best is last and no_best is False and keep_box == keep and objects == ["pig"] * 9
    assert np.array_equal(masks, shifted)
    assert np.array_equal(predictor.calls[1][1]["box"], xyxy_of(dict(zip(keep, previous))))
    for record in annotations.values():
        assert "Box3" not in record["masks_dict"] and "Box3" in record["mask_areas"]
    assert capsys.readouterr().out == ("Switched to frame key 11 due to small mask area in later frames.\n"
                                       + WORKS.format(0))
