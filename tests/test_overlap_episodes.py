"""Overlap episodes: runs of overlapping frames and the object most likely swapped in one."""
import json
import traceback
import types

import numpy as np
import pandas as pd
import pytest
import supervision as sv
from PIL import Image

import vexo_utils as vu
from encoder_standin import Predictor
import plain_review
from plain_review import plain_overlap_review

H, W = 48, 64


def overlap_table(rows):
    """rows: (frame, pair) pairs."""
    return pd.DataFrame([{"Frame ID": f, "Box Pair": p, "Intersection Value": 90.0} for f, p in rows])


# ---- find_continuous_frames ----------------------------------------------------

@pytest.mark.parametrize("rows, n, expected", [
    ([(f, "A") for f in [10, 3, 5, 9, 4]], 2, {"A": [[3, 4, 5], [9, 10]]}),
    ([(f, "A") for f in [10, 3, 5, 9, 4]], 3, {"A": [[3, 4, 5]]}),
    ([(f, "B") for f in [1, 3, 5]] + [(f, "A") for f in [7, 8]], 2, {"A": [[7, 8]]}),  # short groups left out
    ([(f, "A") for f in [5, 5, 6]], 1, {"A": [[5], [5, 6]]}),                          # a repeat ends a run
    ([(2, "B"), (3, "B"), (1, "A"), (2, "A")], 2, {"A": [[1, 2]], "B": [[2, 3]]}),      # groups ascending
])
def test_runs_of_consecutive_frames_per_group(rows, n, expected):
    result = vu.find_continuous_frames(overlap_table(rows), group_by="Box Pair", n_consecutive=n)
    assert result == expected and list(result) == list(expected)
    assert all(type(f) is int for runs in result.values() for run in runs for f in run)


@pytest.mark.parametrize("table", [pd.DataFrame({"Frame ID": [1, 2]}), pd.DataFrame({"Box ID": ["A", "A"]})])
def test_tables_without_the_columns_raise_key_error(table):
    with pytest.raises(KeyError):
        vu.find_continuous_frames(table)


# ---- a small clip ------------------------------------------------------------------

def rect(top, left, height, width):
    mask = np.zeros((H, W), np.uint8)
    mask[top:top + height, left:left + width] = 1
    return mask


def write_image(path, seed):
    rng = np.random.default_rng(seed)
    Image.fromarray(rng.integers(0, 256, (H, W, 3), dtype=np.uint8)).save(path)
    return str(path)


def make_clip(tmp_path, masks_per_frame, seed=0):
    """Frame position -> record with the given {box: mask} and its own random image."""
    return {f: {"masks_dict": masks, "image_path": write_image(tmp_path / f"frame{f}.png", seed + f)}
            for f, masks in enumerate(masks_per_frame)}


def steady_masks(frames, moving=None):
    """Three boxes at rest; `moving` maps frame -> (top, left) of Box1."""
    result = []
    for f in range(frames):
        top, left = (moving or {}).get(f, (20, 25))
        result.append({"Box0": rect(2, 2, 15, 20), "Box1": rect(top, left, 12, 14), "Box2": rect(30, 45, 14, 15)})
    return result


def random_masks(rng, frames, boxes, dtype=np.uint8):
    """Boxes that drift and change size a little from frame to frame (the masks of two frames overlap in
    part), each with stray pixels far from its blob."""
    places = [(rng.integers(3, H - 15), rng.integers(3, W - 15)) for _ in range(boxes)]
    result = []
    for _ in range(frames):
        masks = {}
        for b, (top, left) in enumerate(places):
            mask = np.zeros((H, W), dtype)
            top, left = top + rng.integers(-3, 4), left + rng.integers(-3, 4)
            mask[top:top + rng.integers(1, 12), left:left + rng.integers(1, 12)] = 1
            mask[rng.integers(0, H, 6), rng.integers(0, W, 6)] = 1
            masks[f"Box{b}"] = mask
        result.append(masks)
    return result


class ArgmaxRecorder:
    """NumPy, except that the arrays handed to argmax (the window frames' mismatch scores) are kept."""

    def __init__(self):
        self.scores = []

    def __getattr__(self, name):
        return getattr(np, name)

    def argmax(self, a, *args, **kwargs):
        self.scores.append(np.array(a))
        return np.argmax(a, *args, **kwargs)


@pytest.mark.parametrize("variant", ["native", "replaced mask_to_xyxy", "float masks with NaN"])
def test_matches_a_plain_python_version_on_random_clips(tmp_path, rng, variant, monkeypatch, capsys):
    # The mismatch scores of every window frame are compared, not only the votes they decide: a change in
    # a mask or box IoU seldom moves the largest score to another box.
    if variant == "replaced mask_to_xyxy":
        monkeypatch.setattr(vu, "sv", types.SimpleNamespace(mask_to_xyxy=lambda m: sv.mask_to_xyxy(m)))
    native_np, plain_np = ArgmaxRecorder(), ArgmaxRecorder()
    monkeypatch.setattr(vu, "np", native_np)
    monkeypatch.setattr(plain_review, "np", plain_np)
    for trial in range(3):
        masks = random_masks(rng, 9, 3, np.float64 if "NaN" in variant else np.uint8)
        if "NaN" in variant:
            masks[4]["Box1"][0, 0] = np.nan
        clip = make_clip(tmp_path, masks, seed=10 * trial)
        start = int(rng.integers(0, 4))
        table = overlap_table([(f, "Box0-Box2") for f in range(start, start + 3)] + [(start + 1, "Box1-Box2")])
        table = pd.concat([table, overlap_table([(f, "Box1-Box2") for f in range(5, 9)])], ignore_index=True)
        native_np.scores.clear()
        plain_np.scores.clear()
        expected = plain_overlap_review(table, clip, Predictor())
        result = vu.process_overlap_frames(table, clip, Predictor())
        assert len(native_np.scores) == len(plain_np.scores) > 0
        for native, plain in zip(native_np.scores, plain_np.scores):
            np.testing.assert_array_equal(native, plain)
        assert result == expected


def test_printed_lines_and_the_forward_window(tmp_path, capsys):
    clip = make_clip(tmp_path, steady_masks(8, {4: (3, 5), 5: (3, 5)}))
    predictor = Predictor()
    test_frame, box, episodes, votes = vu.process_overlap_frames(overlap_table([(4, "Box0-Box1"), (5, "Box0-Box1")]),
                                                                 clip, predictor)
    assert capsys.readouterr().out.splitlines() == [
        "dict_keys(['Box0-Box1'])", "Box Pair: Box0-Box1", "First frame with a single boxpair: 4",
        "First frame with multiple boxpairs: nan", "reverse_track: False", "Most frequent box with errors: Box1"]
    # window 0..3, each compared with frame 5, where Box1 lies on Box0
    assert (test_frame, box, episodes, votes) == (4, "Box1", {"Box0-Box1": [[4, 5]]}, ["Box1"] * 4)
    assert len(predictor.calls) == 8  # two frames per window frame


def test_several_pairs_need_longer_runs_and_multiple_frames_are_found(tmp_path, capsys):
    clip = make_clip(tmp_path, steady_masks(12))
    rows = [(f, "Box0-Box1") for f in range(6, 10)] + [(8, "Box1-Box2"), (9, "Box1-Box2")]
    test_frame, _, episodes, votes = vu.process_overlap_frames(overlap_table(rows), clip, Predictor())
    out = capsys.readouterr().out
    assert episodes == {"Box0-Box1": [[6, 7, 8, 9]]}  # the 2-frame run of Box1-Box2 is too short now
    assert "First frame with a single boxpair: 6\nFirst frame with multiple boxpairs: 8\n" in out
    assert test_frame == 6 and len(votes) == 5


def test_an_episode_at_the_first_frame_takes_its_last_frames(tmp_path, capsys):
    clip = make_clip(tmp_path, steady_masks(9))
    rows = [(f, "Box0-Box1") for f in range(0, 4)] + [(2, "Box1-Box2")] + [(f, "Box1-Box2") for f in range(5, 9)]
    test_frame, _, _, votes = vu.process_overlap_frames(overlap_table(rows), clip, Predictor())
    out = capsys.readouterr().out
    assert "Box Pair: Box0-Box1\nFirst frame with a single boxpair: 3\nFirst frame with multiple boxpairs: 2\n" \
           "reverse_track: True\n" in out
    assert "Box Pair: Box1-Box2\nFirst frame with a single boxpair: 5\nFirst frame with multiple boxpairs: nan\n" \
           "reverse_track: False\n" in out  # the last pair decides the direction: forward
    assert test_frame == 2 and len(votes) == 2  # window -3..1: frames 0 and 1, compared with frame 3


def test_an_episode_whose_first_frame_holds_several_pairs_takes_its_last_frames(tmp_path, capsys):
    clip = make_clip(tmp_path, steady_masks(9))
    rows = [(f, "Box0-Box1") for f in range(0, 4)] + [(0, "Box1-Box2"), (2, "Box1-Box2")]
    test_frame, _, episodes, votes = vu.process_overlap_frames(overlap_table(rows), clip, Predictor())
    assert episodes == {"Box0-Box1": [[0, 1, 2, 3]]}
    assert "Box Pair: Box0-Box1\nFirst frame with a single boxpair: 3\nFirst frame with multiple boxpairs: 2\n" \
           "reverse_track: True\n" in capsys.readouterr().out
    assert test_frame == 2 and len(votes) == 5  # window 2..6, compared with frame 1


def test_reverse_window_follows_the_test_frame(tmp_path, capsys):
    masks = steady_masks(8, {0: (3, 5)})
    clip = make_clip(tmp_path, masks)
    test_frame, box, _, votes = vu.process_overlap_frames(overlap_table([(0, "Box0-Box1"), (1, "Box0-Box1")]), clip,
                                                          Predictor())
    assert "reverse_track: True" in capsys.readouterr().out
    # the last single frame is 1: window 1..5, each compared with frame 0, where Box1 lies elsewhere
    assert (test_frame, box, votes) == (1, "Box1", ["Box1"] * 5)


@pytest.mark.parametrize("start, clip_length, expected_votes", [(3, 8, 3), (2, 8, 2), (0, 8, 5), (1, 3, 1)])
def test_window_frames_outside_the_clip_are_skipped(tmp_path, start, clip_length, expected_votes, capsys):
    clip = make_clip(tmp_path, steady_masks(clip_length))
    rows = [(f, "Box0-Box1") for f in range(start, start + 2)]
    test_frame, _, _, votes = vu.process_overlap_frames(overlap_table(rows), clip, Predictor())
    # start 0 reverses: window 1..5 against frame 0
    assert len(votes) == expected_votes


def test_a_box_without_a_vector_gets_the_vote(tmp_path, capsys):
    masks = steady_masks(6)
    masks[5]["Box0"] = rect(2, 2, 3, 3)  # 9 pixels: no appearance vector in the comparison frame
    clip = make_clip(tmp_path, masks)
    _, box, _, votes = vu.process_overlap_frames(overlap_table([(4, "Box0-Box1"), (5, "Box0-Box1")]), clip,
                                                 Predictor())
    assert box == "Box0" and votes == ["Box0"] * 4


def test_no_episode_raises_type_error_with_a_note(tmp_path, capsys):
    clip = make_clip(tmp_path, steady_masks(3))
    rows = [(10, "Box0-Box1"), (11, "Box0-Box1"), (4, "Box1-Box2")]
    with pytest.raises(TypeError, match="unsupported operand") as caught:
        vu.process_overlap_frames(overlap_table(rows), clip, Predictor())
    assert caught.value.__notes__ == ["no overlap episode of 4 consecutive frames in the overlap table"]
    assert capsys.readouterr().out == "dict_keys([])\n"


def test_no_window_frame_inside_the_clip_raises_index_error_with_a_note(tmp_path, capsys):
    clip = make_clip(tmp_path, steady_masks(3))
    with pytest.raises(IndexError, match="list index out of range") as caught:
        vu.process_overlap_frames(overlap_table([(2, "Box0-Box1"), (3, "Box0-Box1")]), clip, Predictor())
    assert caught.value.__notes__ == ["no frame of the window lies inside the clip (window frames -3 to 1, "
                                      "compared with frame 3; the clip has 3 frames)"]


@pytest.mark.parametrize("damage, error", [
    (lambda clip: clip.pop(1), KeyError),                                            # keys not 0 .. N-1
    (lambda clip: clip[1]["masks_dict"].pop("Box1"), KeyError),                      # box missing in a frame
    (lambda clip: clip[1].update(image_path="missing.png"), FileNotFoundError),
    (lambda clip: clip[1]["masks_dict"].update(Box1=np.ones(5)), ValueError),        # mask of the wrong rank
])
def test_bad_clips_raise_the_host_error(tmp_path, damage, error, capsys):
    clip = make_clip(tmp_path, steady_masks(8))
    damage(clip)
    with pytest.raises(error) as caught:
        vu.process_overlap_frames(overlap_table([(4, "Box0-Box1"), (5, "Box0-Box1")]), clip, Predictor())
    if error is KeyError and 1 not in clip:
        assert "positions 0 to" in caught.value.__notes__[0]


@pytest.mark.parametrize("table", [overlap_table([(4, "Box0-Box1")]).drop(columns="Box Pair"),
                                   overlap_table([(4, "Box0-Box1")]).drop(columns="Frame ID")])
def test_overlap_tables_without_the_columns_raise_key_error(tmp_path, table, capsys):
    with pytest.raises(KeyError):
        vu.process_overlap_frames(table, make_clip(tmp_path, steady_masks(2)), Predictor())


def test_encoder_without_vision_features_raises_key_error(tmp_path, capsys):
    clip = make_clip(tmp_path, steady_masks(6))
    with pytest.raises(KeyError, match="vision_features"):
        vu.process_overlap_frames(overlap_table([(4, "Box0-Box1"), (5, "Box0-Box1")]), clip, Predictor("other"))


def test_helpers_are_found_by_name_and_the_cosine_matrix_is_computed_inline(tmp_path, monkeypatch, capsys):
    clip = make_clip(tmp_path, steady_masks(6))
    calls = []
    find, features = vu.find_continuous_frames, vu.generate_sam2_image_features

    def recording_find(frames_df, group_by, n_consecutive):
        calls.append(("find", group_by, n_consecutive))
        return find(frames_df, group_by, n_consecutive)

    def recording_features(image, masks, image_predictor):
        calls.append(("features", masks.dtype, masks.shape))
        return features(image, masks, image_predictor)

    def refused(*args):
        raise AssertionError("cosine_scores_cal is not called by name")

    monkeypatch.setattr(vu, "find_continuous_frames", recording_find)
    monkeypatch.setattr(vu, "generate_sam2_image_features", recording_features)
    monkeypatch.setattr(vu, "cosine_scores_cal", refused)
    vu.process_overlap_frames(overlap_table([(4, "Box0-Box1"), (5, "Box0-Box1")]), clip, Predictor(), 1)
    assert calls == [("find", "Box Pair", 1)] + [("features", np.float32, (2, H, W))] * 8


def test_a_failure_inside_bb_iou_has_its_own_traceback_entry(tmp_path, monkeypatch, capsys):
    clip = make_clip(tmp_path, steady_masks(6))
    monkeypatch.setattr(vu, "sv", types.SimpleNamespace(mask_to_xyxy=lambda masks: [["x"] * 4] * len(masks)))
    with pytest.raises(TypeError) as caught:
        vu.process_overlap_frames(overlap_table([(4, "Box0-Box1"), (5, "Box0-Box1")]), clip, Predictor())
    names = [entry.name for entry in traceback.extract_tb(caught.value.__traceback__)]
    assert names[-2:] == ["vexo_utils.process_overlap_frames", "vexo_utils.process_overlap_frames.bb_iou"]


# ---- end to end: files on disk -> report -> the swapped box ----------------------------

def polygon(mask_box, height, width):
    top, left, bottom, right = mask_box
    x0, y0, x1, y1 = left / width, top / height, right / width, bottom / height
    return f"0 {x0} {y0} {x1} {y0} {x1} {y1} {x0} {y1}"


def test_a_loaded_clip_through_the_report_names_the_swapped_box(tmp_path, capsys):
    """Three pigs; from frame 6 on the track of Box1 jumps onto Box0 (and takes Box0's looks)."""
    height, width = 96, 128
    textures = [np.random.default_rng(k).integers(0, 256, (height, width, 3), dtype=np.uint8) for k in range(3)]
    places = {0: (5, 5, 45, 60), 1: (55, 70, 80, 100), 2: (50, 5, 90, 40)}  # top, left, bottom, right
    swapped = (10, 15, 30, 40)  # inside Box0
    annotations = tmp_path / "annotations"
    annotations.mkdir()
    for f in range(12):
        image = np.zeros((height, width, 3), np.uint8)
        for k, (t, l, b, r) in places.items():
            image[t:b, l:r] = textures[k][t:b, l:r]
        path = tmp_path / f"frame{f}.png"
        Image.fromarray(image).save(path)
        detections = [{"object_id": k + 1, "formatted_polygon": [polygon(swapped if k == 1 and f >= 6 else box,
                                                                         height, width)]}
                      for k, box in places.items()]
        (annotations / f"output_pp_{f}.json").write_text(json.dumps({"image_path": str(path),
                                                                     "detections": detections}))
    _, clip = vu.get_vexo_annotation_data(None, save_dir_base=str(annotations))
    overlap, zero, frames, last = vu.generate_tracking_report(clip, str(tmp_path))
    assert frames == list(range(6, 12)) and set(overlap["Box Pair"]) == {"Box1-Box0"} and zero == []
    test_frame, box, episodes, votes = vu.process_overlap_frames(overlap, clip, Predictor())
    assert (test_frame, box, episodes) == (6, "Box1", {"Box1-Box0": [list(range(6, 12))]})
    assert votes == ["Box1"] * 5
