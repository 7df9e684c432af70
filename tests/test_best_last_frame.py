"""Choosing the latest usable frame of a tracked clip."""
import numpy as np
import pytest

import vexo_utils as vu

SHAPE = (40, 60)
NO_FRAME = "No valid frame found with all masks area > {} in the last {} frames for {} tracks.\n"


def square(row, col, side=4, shape=SHAPE, dtype=np.uint8):
    mask = np.zeros(shape, dtype)
    mask[row: row + side, col: col + side] = 1
    return mask


def separate_masks(n=10, side=4):
    """n disjoint squares of side**2 pixels, Box0 .. Box<n-1>."""
    return {f"Box{i}": square(8 * (i // 5), 8 * (i % 5) + 1, side) for i in range(n)}


def frame_record(index, masks_dict):
    return {
        "frame_index": index,
        "masks_dict": masks_dict,
        "mask_areas": {key: int(np.count_nonzero(mask)) for key, mask in masks_dict.items()},
        "json_path": f"clip/output_pp_{index}.json",
        "image_path": f"clip/{index:05d}.jpg",
    }


def clip(masks_per_key):
    """A ClipAnnotations: key -> FrameRecord built from key -> MaskDict."""
    return {key: frame_record(key, masks) for key, masks in masks_per_key.items()}


def with_mask(masks, key, mask):
    changed = dict(masks)
    changed[key] = mask
    return changed


@pytest.fixture
def examined(monkeypatch):
    """Record the masks_dict of every frame the search examines (through the name lookup)."""
    calls = []
    real = vu.intersection_between_masks

    def recording(masks_dict, areas=None):
        calls.append(masks_dict)
        return real(masks_dict, areas)

    monkeypatch.setattr(vu, "intersection_between_masks", recording)
    return calls


@pytest.mark.parametrize("last_key, message", [
    (599, ""),
    (59, "Switched to frame key 59 due to small mask area in later frames.\n"),
])
def test_good_last_frame_is_returned_and_switch_is_reported_unless_key_599(capsys, last_key, message):
    annotations = clip({last_key - 1: separate_masks(), last_key: separate_masks()})
    best, not_last = vu.find_best_laste_frame(annotations)
    assert best is annotations[last_key] and not_last is False
    assert capsys.readouterr().out == message


# Each defect spoils the last frame (key 2), so key 1 is chosen; the boundary
# twins pass the same test and keep the last frame.
@pytest.mark.parametrize("last_masks, chosen", [
    pytest.param(with_mask(separate_masks(), "Box4", square(30, 50, side=1) + square(35, 50, side=3)), 1,
                 id="mask of exactly min_area"),
    pytest.param(with_mask(separate_masks(), "Box4", square(30, 50, side=1) + square(35, 50, side=3)
                           + square(38, 55, side=1)), 2, id="mask of min_area + 1"),
    pytest.param(separate_masks(9), 1, id="nine masks"),
    pytest.param(with_mask(separate_masks(), "Box9", square(2, 1)), 1, id="overlap of exactly 50 percent"),
    pytest.param(with_mask(separate_masks(), "Box9", square(3, 1)), 2, id="overlap of 25 percent"),
    pytest.param(with_mask(separate_masks(), "Box9", np.zeros(SHAPE, np.uint8)), 1, id="empty mask"),
])
def test_frame_acceptance_tests(last_masks, chosen):
    annotations = clip({0: separate_masks(), 1: separate_masks(), 2: last_masks})
    best, not_last = vu.find_best_laste_frame(annotations)
    assert best is annotations[chosen] and not_last is False


def test_walk_goes_back_over_sorted_keys_at_most_max_attempts_frames(capsys, examined):
    bad = separate_masks(9)
    annotations = clip({key: bad for key in range(12)})
    assert vu.find_best_laste_frame(annotations) == (None, True)
    assert capsys.readouterr().out == NO_FRAME.format(10, 10, 10)
    assert len(examined) == 10

    # Keys are walked in sorted order, not insertion order.
    annotations = clip({7: dict(bad), 5: separate_masks(), 8: dict(bad), 6: dict(bad)})
    examined.clear()
    best, _ = vu.find_best_laste_frame(annotations, min_area=10, max_attempts=3)
    assert best is None and len(examined) == 3
    examined.clear()
    best, _ = vu.find_best_laste_frame(annotations, max_attempts=4)
    assert best is annotations[5]
    assert [frame is annotations[key]["masks_dict"] for frame, key in zip(examined, [8, 7, 6, 5])] == [True] * 4


@pytest.mark.parametrize("n_records", [0, 1, 3])
def test_clip_shorter_than_max_attempts_examines_each_frame_once(capsys, examined, n_records):
    annotations = clip({key: separate_masks(9) for key in range(n_records)})
    assert vu.find_best_laste_frame(annotations, min_area=5, max_attempts=10) == (None, True)
    assert len(examined) == n_records
    assert capsys.readouterr().out == NO_FRAME.format(5, 10, 10)


@pytest.mark.parametrize("remove", [["Box3"], ["Box3", None], ("Box3",)])
def test_stacked_boxes_are_removed_from_every_record(remove):
    default_before = list(vu.find_best_laste_frame.__defaults__[2])
    tiny_box3 = with_mask(separate_masks(), "Box3", square(30, 50, side=2))
    annotations = clip({0: tiny_box3, 1: dict(tiny_box3)})
    best, not_last = vu.find_best_laste_frame(annotations, remove_stack_obs=remove)
    assert best is annotations[1] and not_last is False
    for record in annotations.values():
        assert list(record["masks_dict"]) == [f"Box{i}" for i in range(10) if i != 3]
        assert "Box3" in record["mask_areas"]
    assert vu.find_best_laste_frame.__defaults__[2] == default_before == []


def test_removal_sets_the_track_count():
    masks = separate_masks()
    for remove, n_track in [([], 10), (["Box0", None, None], 9), (["Box0", "Box1"], 8)]:
        annotations = clip({0: dict(masks)})
        best, _ = vu.find_best_laste_frame(annotations, remove_stack_obs=remove)
        assert best is annotations[0]
        # One valid mask fewer than n_track must be rejected.
        short = dict(masks)
        short.pop("Box9")
        annotations = clip({0: short})
        assert vu.find_best_laste_frame(annotations, remove_stack_obs=remove) == (None, True)
        assert len(annotations[0]["masks_dict"]) == n_track - 1


def test_mixed_mask_types_decide_like_plain_masks(rng):
    """Masks of mixed dtypes are stacked through NumPy; plain uint8 masks skip the copy."""
    dtypes = [np.bool_, np.float32, np.float64, np.int64]
    decisions = set()
    for _ in range(40):
        masks = {}
        for i in range(10):
            row, col = rng.integers(0, 36, 2)
            side = int(rng.integers(2, 7)) if rng.random() > 0.03 else 1
            masks[f"Box{i}"] = square(int(row), int(col), side, shape=(42, 42))
        mixed = {key: mask.astype(dtypes[i % 4]) for i, (key, mask) in enumerate(masks.items())}
        plain_best, plain_flag = vu.find_best_laste_frame({0: frame_record(0, masks)}, min_area=3)
        mixed_best, mixed_flag = vu.find_best_laste_frame({0: frame_record(0, mixed)}, min_area=3)
        assert plain_flag == mixed_flag
        decisions.add(plain_flag)
    assert decisions == {True, False}


@pytest.mark.parametrize("laste_frame, kwargs, error, text", [
    (None, {}, AttributeError, "'NoneType' object has no attribute 'keys'"),
    (None, {"remove_stack_obs": ["Box1"]}, AttributeError, "'NoneType' object has no attribute 'values'"),
    ({0: {"frame_index": 0}}, {}, KeyError, "masks_dict"),
    ({0: {"frame_index": 0}}, {"remove_stack_obs": ["Box1"]}, KeyError, "masks_dict"),
    ({0: frame_record(0, {"Box0": square(0, 0), "Box1": square(0, 0, shape=(20, 20))})}, {}, ValueError, None),
    # The tiny second mask is never multiplied, so the stacking itself must fail.
    ({0: frame_record(0, {"Box0": square(0, 0), "Box1": np.zeros((20, 20), np.uint8)})}, {}, ValueError, None),
    (clip({0: separate_masks()}), {"remove_stack_obs": None}, TypeError, "not iterable"),
    (clip({0: separate_masks()}), {"max_attempts": "10"}, TypeError, "'<' not supported"),
])
def test_bad_input_raises_the_host_error(laste_frame, kwargs, error, text):
    with pytest.raises(error, match=text) as info:
        vu.find_best_laste_frame(laste_frame, **kwargs)
    assert "vexo_utils.find_best_laste_frame" in "".join(str(entry.name) for entry in info.traceback)
