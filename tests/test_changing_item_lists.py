"""Mappings whose items() hands out a list of their own, changed by the caller's code while the module walks it.

The module walks the entries as they were when the call began, the same as for a plain dict, and never reads
the list after its owner changed it.
"""
import cv2
import numpy as np
import pandas as pd
import pytest

import vexo_utils as vu
from conftest import ellipse_mask
from plain_refinement import write_pen

SHAPE = (40, 50)


class OwnItemList(dict):
    """items() hands out one list of its own; reading or storing an entry empties `emptied` (that list by default)."""

    def __init__(self, entries, emptied=None):
        super().__init__(entries)
        self.item_list = list(dict.items(self))
        self.emptied = self.item_list if emptied is None else emptied

    def items(self):
        return self.item_list

    def __getitem__(self, key):
        self.emptied.clear()
        return dict.__getitem__(self, key)

    def __setitem__(self, key, value):
        self.emptied.clear()
        dict.__setitem__(self, key, value)


class EmptyingMask(np.ndarray):
    """A mask whose use (astype, comparison) empties the item list of the mapping holding it."""

    def empty_holder(self):
        self.holder.item_list.clear()

    def astype(self, *args, **kwargs):
        self.empty_holder()
        return np.asarray(self).astype(*args, **kwargs)

    def __gt__(self, other):
        self.empty_holder()
        return np.asarray(self) > other


def pig_masks():
    return {f"Box{k}": ellipse_mask(SHAPE, (6 + 5 * k, 8 + 7 * k), (4, 6)) for k in range(5)}


def held_by_own_list(masks):
    holder = OwnItemList({})
    for key, mask in masks.items():
        mask = mask.view(EmptyingMask)
        mask.holder = holder
        dict.__setitem__(holder, key, mask)
    holder.item_list[:] = dict.items(holder)
    return holder


@pytest.fixture
def frames(tmp_path):
    texture = cv2.GaussianBlur(np.random.default_rng(4).integers(0, 256, SHAPE, dtype=np.uint8), (7, 7), 2)
    paths = []
    for k, frame in enumerate([texture] * 5 + [np.roll(texture, 2, axis=1)]):
        paths.append(str(tmp_path / f"{k:05d}.png"))
        cv2.imwrite(paths[-1], frame)
    return paths


@pytest.mark.parametrize("function", ["cluster_masks_and_print", "compute_motion_score_in_polygon"])
def test_masks_that_change_their_mapping(function, frames):
    call = {"cluster_masks_and_print": lambda masks: vu.cluster_masks_and_print(masks, eps=12),
            "compute_motion_score_in_polygon": lambda masks: vu.compute_motion_score_in_polygon(frames, masks)}[function]
    assert call(held_by_own_list(pig_masks())) == call(pig_masks())


def test_clip_cleaning_stores_into_mappings_that_change(tmp_path):
    pen = tmp_path / "pen.json"
    write_pen(pen, [[0, 0], [SHAPE[1] - 1, 0], [SHAPE[1] - 1, SHAPE[0] - 1], [0, SHAPE[0] - 1]])

    def clip(make):
        return make({frame: make({k: mask[None].astype(bool) for k, mask in enumerate(pig_masks().values())})
                     for frame in range(3)})

    plain, changing = clip(dict), clip(OwnItemList)
    for segments in (plain, changing):
        vu.Mask_Refinement(custom_pen_json_path=str(pen)).process_video_segments(segments, "clip", ["f"] * 3)
    for frame, objects in plain.items():
        for object_id, mask in objects.items():
            assert np.array_equal(dict.__getitem__(dict.__getitem__(changing, frame), object_id), mask)


def test_report_over_records_that_change_the_clip(tmp_path, capsys):
    keys = ["Box0", "Box1"]
    table = pd.DataFrame([[0.0, 90.0], [90.0, 0.0]], index=keys, columns=keys)
    records = [{"mask_areas": {"Box0": 0, "Box1": 50}, "intersections_df": table} for _ in range(3)]
    changing = OwnItemList({})
    for frame, record in enumerate(records):
        dict.__setitem__(changing, frame, OwnItemList(record, emptied=changing.item_list))
    changing.item_list[:] = dict.items(changing)
    got = vu.generate_tracking_report(changing, str(tmp_path), 80)
    expected = vu.generate_tracking_report(dict(enumerate(records)), str(tmp_path), 80)
    pd.testing.assert_frame_equal(got[0], expected[0])
    assert got[1:3] == expected[1:3]
