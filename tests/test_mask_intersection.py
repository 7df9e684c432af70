"""Mask intersection percentages, native counts against NumPy as written."""
import numpy as np
import pandas as pd
import pytest

import vexo_utils as vu
from conftest import ellipse_mask


def reference_pair(mask1, mask2, area1, area2):
    intersection = np.count_nonzero(mask1 * mask2)
    result_1 = intersection / area1 * 100 if area1 > 0 else 0
    result_2 = intersection / area2 * 100 if area2 > 0 else 0
    return result_1, result_2


def reference_table(masks_dict, areas):
    keys = list(masks_dict.keys())
    n = len(keys)
    table = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            area1 = areas[keys[i]] if areas else None
            area2 = areas[keys[j]] if areas else None
            if area1 is not None and area1 <= 1:
                continue
            if i <= j:
                continue
            table[i, j], table[j, i] = reference_pair(masks_dict[keys[i]], masks_dict[keys[j]], area1, area2)
    return pd.DataFrame(table, index=keys, columns=keys)


def areas_of(masks_dict):
    return {key: int(np.count_nonzero(mask)) for key, mask in masks_dict.items()}


def square(shape, top, left, size):
    mask = np.zeros(shape, np.uint8)
    mask[top:top + size, left:left + size] = 1
    return mask


A_IN_B = {"A": square((40, 40), 10, 10, 10), "B": square((40, 40), 5, 5, 20)}


@pytest.mark.parametrize("masks, areas, expected", [
    ({}, {}, np.zeros((0, 0))),
    ({"Box0": square((8, 8), 0, 0, 3)}, {"Box0": 9}, [[0.0]]),
    ({"A": square((20, 20), 0, 0, 5) * 1, "B": square((20, 20), 0, 0, 5)}, None, None),
    (A_IN_B, {"A": 100, "B": 400}, [[0.0, 100.0], [25.0, 0.0]]),
    ({"A": square((20, 20), 0, 0, 4), "B": square((20, 20), 10, 10, 4)}, {"A": 16, "B": 16}, [[0, 0], [0, 0]]),
    # a later tiny mask skips the pair; an earlier one divides by its given area
    ({"A": square((9, 9), 0, 0, 3), "B": square((9, 9), 1, 1, 3)}, {"A": 9, "B": 1}, [[0, 0], [0, 0]]),
    ({"B": square((9, 9), 1, 1, 3), "A": square((9, 9), 0, 0, 3)}, {"B": 1, "A": 9}, [[0, 400.0], [4 / 9 * 100, 0]]),
    ({"B": square((9, 9), 1, 1, 3), "A": square((9, 9), 0, 0, 3)}, {"B": 0, "A": 9}, [[0, 0], [4 / 9 * 100, 0]]),
])
def test_tables(masks, areas, expected):
    table = vu.intersection_between_masks(masks, areas)
    if expected is None:  # identical masks with areas counted from the masks
        expected = [[0.0, 100.0], [100.0, 0.0]]
    keys = list(masks)
    pd.testing.assert_frame_equal(table, pd.DataFrame(np.array(expected, float).reshape(len(keys), len(keys)),
                                                      index=keys, columns=keys), check_exact=True)
    assert list(table.index) == keys and list(table.columns) == keys


def test_pair_functions():
    empty, one = np.zeros((4, 4), np.uint8), square((4, 4), 0, 0, 2)
    result = vu.calculate_masks_intersection(empty, one)
    assert result == 0 and type(result) is int
    assert vu.calculate_masks_intersection(one, square((4, 4), 1, 1, 2)) == 25.0
    assert vu.calculate_masks_intersection_new(one, one, 4, 0) == (100.0, 0)
    assert vu.calculate_masks_intersection_new(one, one, 2, 8) == (200.0, 50.0)  # areas are used as given
    # result types are NumPy's: shares take the type of np.count_nonzero(...) / area * 100
    share_type = type(np.count_nonzero(one) / 4 * 100)
    assert [type(x) for x in vu.calculate_masks_intersection_new(one, one, 4, 0)] == [share_type, int]
    assert type(vu.calculate_masks_intersection(one, one)) is share_type


def test_uint8_products_wrap_like_numpy():
    sixteen = np.full((3, 3), 16, np.uint8)
    assert vu.calculate_masks_intersection(sixteen, sixteen) == 0.0
    full = np.full((3, 3), 255, np.uint8)
    assert vu.calculate_masks_intersection(full, full) == 100.0
    table = vu.intersection_between_masks({"a": sixteen, "b": sixteen}, {"a": 9, "b": 9})
    assert (table.to_numpy() == 0).all()


def test_missing_area_raises_key_error_even_for_skipped_pairs():
    masks = {"Box0": square((5, 5), 0, 0, 2), "Box1": square((5, 5), 0, 0, 2)}
    with pytest.raises(KeyError, match="Box1"):
        vu.intersection_between_masks(masks, {"Box0": 1})


def test_masks_of_different_shapes_fail_like_numpy():
    with pytest.raises(ValueError, match="broadcast"):
        vu.intersection_between_masks({"a": np.ones((3, 4)), "b": np.ones((4, 3))}, {"a": 12, "b": 12})


def test_replacement_is_called_for_every_computed_pair(monkeypatch):
    calls = []

    def recording(mask1, mask2, area1, area2):
        calls.append((int(mask1.sum()), int(mask2.sum()), area1, area2))
        return 7, 11.5

    monkeypatch.setattr(vu, "calculate_masks_intersection_new", recording)
    masks = {f"Box{k}": square((10, 10), 0, 0, k + 1) for k in range(4)}
    areas = {"Box0": 1, "Box1": 4, "Box2": 9, "Box3": 16}
    table = vu.intersection_between_masks(masks, areas)
    assert calls == [(4, 1, 4, 1), (9, 1, 9, 1), (9, 4, 9, 4), (16, 1, 16, 1), (16, 4, 16, 4), (16, 9, 16, 9)]
    assert table.loc["Box3", "Box0"] == 7.0 and table.loc["Box0", "Box3"] == 11.5


def random_masks(rng, n, shape, kind):
    masks = {}
    for k in range(n):
        if k % 5 == 4:
            mask = np.zeros(shape, np.uint8)  # empty
        else:
            center = (rng.integers(-5, shape[0] + 5), rng.integers(-5, shape[1] + 5))  # may touch or cross edges
            radii = (rng.integers(2, shape[0] // 2), rng.integers(2, shape[1] // 2))
            mask = ellipse_mask(shape, center, radii)
        if kind == "bool":
            mask = mask.astype(bool)
        elif kind == "0/255":
            mask = mask * np.uint8(255)
        elif kind == "any-uint8":
            mask = mask * rng.integers(0, 256, shape, dtype=np.uint8)
        elif kind in ("float32", "float64"):
            mask = mask.astype(kind)
        elif kind == "float-nan":
            mask = mask.astype(np.float32)
            mask[rng.integers(0, shape[0]), rng.integers(0, shape[1])] = np.nan
        elif kind == "strided":
            mask = np.repeat(mask, 2, axis=1)[:, ::2]
        elif kind == "mixed":
            mask = mask.astype(bool) if k % 2 else mask
        masks[f"Box{k}"] = mask
    return masks


@pytest.mark.parametrize("kind", ["uint8", "bool", "0/255", "any-uint8", "float32", "float64",
                                  "float-nan", "strided", "mixed"])
@pytest.mark.parametrize("seed", range(4))
def test_native_counts_equal_numpy(kind, seed):
    rng = np.random.default_rng(seed)
    shape = (int(rng.integers(1, 60)), int(rng.integers(1, 300)))
    masks = random_masks(rng, int(rng.integers(0, 9)), shape, kind)
    areas = areas_of(masks)
    if seed % 2:
        areas = {key: area + int(rng.integers(-2, 3)) for key, area in areas.items()}  # areas used as given
    pd.testing.assert_frame_equal(vu.intersection_between_masks(masks, areas), reference_table(masks, areas),
                                  check_exact=True)
    keys = list(masks)
    for a, b in zip(keys, keys[1:]):
        result = vu.calculate_masks_intersection_new(masks[a], masks[b], areas[a], areas[b])
        expected = reference_pair(masks[a], masks[b], areas[a], areas[b])
        assert result == expected and [type(x) for x in result] == [type(x) for x in expected]


@pytest.mark.parametrize("area_type", [np.int64, float, np.float32])
def test_area_number_types_follow_host_arithmetic(area_type):
    masks = random_masks(np.random.default_rng(7), 6, (30, 30), "uint8")
    areas = {key: area_type(area) for key, area in areas_of(masks).items()}
    pd.testing.assert_frame_equal(vu.intersection_between_masks(masks, areas), reference_table(masks, areas),
                                  check_exact=True)


def test_areas_absent_are_counted_from_the_masks():
    masks = random_masks(np.random.default_rng(3), 5, (25, 25), "uint8")
    expected = reference_table(masks, areas_of(masks))
    pd.testing.assert_frame_equal(vu.intersection_between_masks(masks), expected, check_exact=True)
    pd.testing.assert_frame_equal(vu.intersection_between_masks(masks, {}), expected, check_exact=True)


class KeysThatChange:
    """A mapping whose keys() hands out its own key list and changes that list while its items are read."""

    def __init__(self, masks, change):
        self.masks = dict(masks)
        self.key_list = ["".join(key) for key in masks]  # equal, new objects: only this list owns them
        self.change = change

    def keys(self):
        return self.key_list

    def __getitem__(self, key):
        self.change(self.key_list)
        return self.masks[key]


@pytest.mark.parametrize("change", [
    list.clear,
    lambda keys: keys.extend(["Box7", "Box8"]),
    lambda keys: keys.__setitem__(slice(None), ["other" + str(i) for i in range(len(keys))]),
], ids=["emptied", "grown", "replaced"])
@pytest.mark.parametrize("given_areas", [True, False], ids=["areas", "counted"])
def test_key_list_changed_while_items_are_read(change, given_areas):
    # The table is built from the keys as they were when the call began.
    masks = random_masks(np.random.default_rng(5), 4, (20, 20), "uint8")
    areas = areas_of(masks) if given_areas else None
    table = vu.intersection_between_masks(KeysThatChange(masks, change), areas)
    pd.testing.assert_frame_equal(table, reference_table(masks, areas_of(masks)), check_exact=True)
