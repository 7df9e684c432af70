"""Listing objects whose masks stayed small late in a clip."""
import pytest

import vexo_utils as vu


def areas_clip(areas_per_key, frame_index_offset=0):
    """A ClipAnnotations reduced to what the pruning reads: key -> record with "mask_areas"."""
    return {key: {"frame_index": key + frame_index_offset, "mask_areas": dict(areas)}
            for key, areas in areas_per_key.items()}


@pytest.mark.parametrize("n_records, expected", [(600, []), (601, []), (602, ["Box2"])])
def test_defaults_need_101_small_frames_after_key_500(n_records, expected):
    annotations = areas_clip({key: {"Box1": 500, "Box2": 100} for key in range(n_records)})
    assert vu.find_boxes_with_small_area_from_last_video(annotations) == expected


def test_thresholds_are_inclusive_for_area_and_strict_for_count_and_key():
    annotations = areas_clip({
        0: {"Box0": 1, "Box1": 1, "Box2": 1},           # key not above min_frame_id
        1: {"Box0": 10, "Box1": 11, "Box2": 0},
        2: {"Box0": 10, "Box1": 11, "Box2": 0},
        3: {"Box0": 10, "Box1": 11},                    # an absent object is not counted
    }, frame_index_offset=1000)                         # "frame_index" plays no part
    found = vu.find_boxes_with_small_area_from_last_video(annotations, min_frame_id=0, area_threshold=10,
                                                          min_count=2)
    assert found == ["Box0"]
    assert vu.find_boxes_with_small_area_from_last_video(annotations, 0, 10, 1) == ["Box0", "Box2"]
    assert vu.find_boxes_with_small_area_from_last_video(annotations, 5, 10, 0) == []


def test_boxes_are_listed_in_order_of_their_first_small_frame():
    annotations = areas_clip({
        9: {"Box2": 50, "Box7": 5},
        4: {"Box2": 5, "Box7": 50},                     # mapping order, not key order
        6: {"Box2": 5, "Box7": 5, "Box1": 5},
    })
    before = {key: dict(record["mask_areas"]) for key, record in annotations.items()}
    found = vu.find_boxes_with_small_area_from_last_video(annotations, 0, 10, 1)
    assert found == ["Box7", "Box2"]
    assert {key: record["mask_areas"] for key, record in annotations.items()} == before


@pytest.mark.parametrize("laste_frame, error, text", [
    (None, AttributeError, "'NoneType' object has no attribute 'items'"),
    ({501: {"frame_index": 501}}, KeyError, "mask_areas"),
    ({"501": {"mask_areas": {}}}, TypeError, "'>' not supported"),
    ({501: {"mask_areas": {"Box0": None}}}, TypeError, "'<=' not supported"),
])
def test_bad_input_raises_the_host_error(laste_frame, error, text):
    with pytest.raises(error, match=text):
        vu.find_boxes_with_small_area_from_last_video(laste_frame)
