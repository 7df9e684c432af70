import copy
import traceback

import cv2
import numpy as np
import pytest

import vexo_utils as vu
from plain_refinement import PlainRefinement, random_clip, write_pen

SHAPE = (120, 160)


def frame(*rects, shape=SHAPE, dtype=bool):
    """A 1 x H x W mask with the given (top, left, height, width) rectangles set."""
    mask = np.zeros((1,) + shape, dtype)
    for top, left, height, width in rects:
        mask[0, top:top + height, left:left + width] = 1
    return mask


def clean(refiner, mask, frame_idx=0, segments=None, prev=None, object_id=0):
    """get_main_blob then get_dis_to_main_and_prev_blob, as the clip loop calls them."""
    prev_centroids = {} if prev is None else {object_id: np.array(prev, float)}
    num_labels, stats, centroids, min_area, max_distance, best_idx, labels = refiner.get_main_blob(
        mask, prev_centroids, object_id)
    return refiner.get_dis_to_main_and_prev_blob(num_labels, labels, stats, centroids, max_distance, min_area,
                                                 best_idx, prev_centroids, object_id, frame_idx, mask,
                                                 segments or {frame_idx: {}})


@pytest.fixture
def pen_file(tmp_path):
    """A pen covering the whole frame."""
    path = tmp_path / "pen.json"
    write_pen(path, [[0, 0], [SHAPE[1] - 1, 0], [SHAPE[1] - 1, SHAPE[0] - 1], [0, SHAPE[0] - 1]])
    return str(path)


@pytest.fixture(params=["native", "literal"])
def opencv(request, monkeypatch):
    """The module's OpenCV as imported (rectangle fast paths) or behind wrappers (whole-frame calls)."""
    if request.param == "literal":
        class Wrapped:
            def __getattr__(self, name):
                value = getattr(cv2, name)
                return (lambda *args, **kwargs: value(*args, **kwargs)) if callable(value) else value
        monkeypatch.setattr(vu, "cv2", Wrapped())
    return request.param


def test_fields_and_the_shared_ratio_list():
    first, second = vu.Mask_Refinement(), vu.Mask_Refinement()
    assert (first.MIN_AREA_RATIO, first.MAX_DISTANCE_RATIOS, first.MAX_PREV_DIST, first.custom_pen_json_path) == (
        0.3, [0.5, 1.5], 200, "pen_polygon.json")
    assert first.MAX_DISTANCE_RATIOS is second.MAX_DISTANCE_RATIOS is vu.Mask_Refinement.__init__.__defaults__[1]
    assert first.prev_centroids == {} and first.prev_centroids is not second.prev_centroids
    ratios = [0.1, 0.2]
    assert vu.Mask_Refinement(max_distance_ratios=ratios).MAX_DISTANCE_RATIOS is ratios


@pytest.mark.parametrize("mask1, mask2, expected", [
    (frame((10, 10, 5, 5)), frame((10, 30, 5, 5)), 16.0),          # nearest corners (14, y) and (30, y)
    (frame((10, 10, 5, 5)), frame((20, 20, 1, 1)), np.hypot(6, 6)),  # a one-pixel blob is a one-point list
    (frame((10, 10, 5, 5)), frame((10, 10, 5, 5)), 0.0),
    (frame((10, 10, 5, 5)), frame(), np.inf),
    (frame(), frame((10, 10, 5, 5)), np.inf),
])
def test_blob_shortest_distance(opencv, mask1, mask2, expected):
    refiner = vu.Mask_Refinement()
    assert refiner.blob_shortest_distance(mask1[0].astype(np.uint8), mask2[0].astype(np.uint8)) == expected


def test_vertex_distance_uses_compressed_contour_vertices(opencv):
    # The long edge of the bar keeps only its end points: the nearest vertex is a corner 20 px to the side,
    # not the edge pixel 8 px above the dot.
    bar, dot = frame((10, 10, 3, 41)), frame((20, 30, 1, 1))
    assert vu.Mask_Refinement().blob_shortest_distance(bar[0].astype(np.uint8), dot[0].astype(np.uint8)) == np.hypot(
        20, 8)


@pytest.mark.parametrize("main_area, expected", [
    (1000, np.sqrt(1000 / np.pi) * 0.5),
    (999, np.sqrt(999 / np.pi) * 1.5),
])
def test_get_main_blob_values_and_ratio_switch(opencv, main_area, expected):
    mask = np.zeros((1,) + SHAPE, np.uint8)
    mask[0].flat[:main_area] = 1  # rows of 160 pixels and a partial row: one blob
    num_labels, stats, centroids, min_area, max_distance, best_idx, labels = vu.Mask_Refinement().get_main_blob(
        mask, {}, 0)
    assert (num_labels, best_idx, stats[1, cv2.CC_STAT_AREA]) == (2, 1, main_area)
    assert min_area == main_area * 0.3 and max_distance == expected
    assert labels.shape == SHAPE and centroids.shape == (2, 2)


@pytest.mark.parametrize("second, drop_corner, kept", [
    ((50, 59, 20, 35), False, True),    # area 700 whose corner is 10 px from the main blob's corner
    ((50, 69, 20, 35), False, False),   # 20 px away, beyond the 12.62 px threshold
    ((50, 59, 20, 30), True, False),    # area 599, under the 600 px minimum
])
def test_fragments_kept_by_area_and_distance(opencv, second, drop_corner, kept):
    main = (50, 0, 40, 50)  # area 2000: distance threshold sqrt(2000 / pi) * 0.5
    mask = frame(main, second)
    if drop_corner:
        mask[0, 69, 88] = False
    cleaned = clean(vu.Mask_Refinement(), mask)
    assert cleaned.shape == (1,) + SHAPE and cleaned.dtype == bool
    assert np.array_equal(cleaned, mask if kept else frame(main))


@pytest.mark.parametrize("area_edge, distance_edge, prev_edge, kept", [
    (600, 10.0, 200, True),
    (600.5, 10.0, 200, False),
    (600, 9.99, 200, False),
    (600, 10.0, 199.99, False),
])
def test_retention_bounds_are_inclusive(opencv, area_edge, distance_edge, prev_edge, kept):
    # Main blob 40 x 50, fragment 20 x 30 (area 600) whose nearest vertex lies 10 px away.
    mask = frame((40, 0, 40, 50), (40, 59, 20, 30))
    refiner = vu.Mask_Refinement(max_prev_dist=prev_edge)
    num_labels, stats, centroids, _, _, best_idx, labels = refiner.get_main_blob(mask, {}, 0)
    fragment = 3 - best_idx
    prev = centroids[fragment] + np.array([0.0, 200.0])  # the fragment's centroid lies exactly 200 away
    prev_centroids = {0: prev}
    assert np.linalg.norm(centroids[best_idx] - prev) <= 200
    cleaned = refiner.get_dis_to_main_and_prev_blob(num_labels, labels, stats, centroids, distance_edge, area_edge,
                                                    best_idx, prev_centroids, 0, 0, mask, {0: {}})
    assert cleaned[0][labels == fragment].all() == kept


def test_only_the_five_largest_are_candidates(opencv):
    # Seven blobs, largest first from the left; the previous centroid sits on the smallest one.
    rects = [(10, 5 + 22 * k, 20 - 2 * k, 15) for k in range(7)]
    mask = frame(*rects)
    smallest_center = (5 + 22 * 6 + 7, 10 + 4)
    result = vu.Mask_Refinement().get_main_blob(mask, {0: np.array(smallest_center, float)}, 0)
    assert result[5] == 5  # the nearest of the five largest, not the sixth or seventh


def test_candidate_ties(opencv):
    # Equal distance to the previous centroid: the larger (listed first) wins over the lower label.
    mask = frame((10, 10, 10, 10), (10, 60, 12, 10))
    prev = np.array([39.5, 15.0])
    assert vu.Mask_Refinement().get_main_blob(mask, {0: prev}, 0)[5] == 2
    # Equal areas without a previous centroid: the lower label comes first.
    mask = frame((10, 60, 10, 10), (40, 10, 10, 10))
    assert vu.Mask_Refinement().get_main_blob(mask, {}, 0)[5] == 1


@pytest.mark.parametrize("frame_idx", [0, 12])
def test_a_jump_beyond_max_prev_dist(opencv, capsys, frame_idx):
    mask = frame((10, 10, 20, 20), (60, 100, 5, 5))
    segments = {0: {3: mask}, 12: {3: mask}}
    cleaned = clean(vu.Mask_Refinement(), mask, frame_idx, segments, prev=(15 + 300, 20), object_id=3)
    if frame_idx == 0:
        assert np.array_equal(cleaned, mask) and capsys.readouterr().out == ""
    else:
        assert not cleaned.any() and cleaned.shape == mask.shape
        assert capsys.readouterr().out == "clean frame12--obj_id3\n"


def test_dist_to_prev_failure_has_its_own_traceback_entry():
    with pytest.raises(ValueError) as raised:
        vu.Mask_Refinement().get_main_blob(frame((10, 10, 5, 5)), {0: np.zeros(3)}, 0)
    names = [entry.name for entry in traceback.extract_tb(raised.value.__traceback__)]
    assert names[-2:] == ["vexo_utils.Mask_Refinement.get_main_blob",
                          "vexo_utils.Mask_Refinement.get_main_blob.dist_to_prev"]


@pytest.mark.parametrize("prev, error", [(None, IndexError), ((5.0, 5.0), ValueError)])
def test_a_mask_without_foreground_is_refused(opencv, prev, error):
    prev_centroids = {} if prev is None else {0: np.array(prev)}
    with pytest.raises(error):
        vu.Mask_Refinement().get_main_blob(frame(), prev_centroids, 0)


# ---- the clip loop -------------------------------------------------------------------------------


def test_clip_cleaning_follows_the_object(opencv, pen_file, capsys):
    pig, far = (40, 20, 30, 40), (10, 130, 8, 8)
    bigger, near = (70, 110, 40, 45), (45, 30, 25, 30)
    empty = frame()
    clip = {0: {1: frame(pig, far), 2: empty},
            1: {1: frame(bigger, near), 2: empty},
            2: {1: frame((5, 120, 10, 10))}}   # 93 px from the last centroid
    refiner = vu.Mask_Refinement(custom_pen_json_path=pen_file, max_prev_dist=60)

    assert refiner.process_video_segments(clip, r"D:\x\Camera99_1", ["f0", "f1", "f2"]) is clip
    assert np.array_equal(clip[0][1], frame(pig))                 # the distant fragment is gone
    assert clip[0][2] is empty                                     # empty masks stay the very same object
    assert np.array_equal(clip[1][1], frame(near))                # the blob nearest the pig wins over a larger one
    assert not clip[2][1].any() and clip[2][1].shape == (1,) + SHAPE
    assert np.array_equal(refiner.prev_centroids[1], [44.5, 57.0])  # centroid of `near`, kept after frame 2
    assert capsys.readouterr().out == "clean frame2--obj_id1\nframe 2--obj_id1-- no mask\n"

    # A second clip on the same instance starts from the centroids of the first.
    second = {5: {1: frame(bigger, near)}}
    refiner.process_video_segments(second, r"D:\x\Camera99_1", [None] * 6)
    assert np.array_equal(second[5][1], frame(near))


def test_mask_outside_the_pen(tmp_path, capsys):
    pen = tmp_path / "pen.json"
    write_pen(pen, [[0, 0], [50, 0], [50, 50], [0, 50]])
    mask = frame((80, 100, 10, 10))
    clip = {0: {7: mask}}
    refiner = vu.Mask_Refinement(custom_pen_json_path=str(pen))
    refiner.process_video_segments(clip, "clip", ["f0"])
    assert clip[0][7] is not mask and clip[0][7].dtype == bool and not clip[0][7].any()
    assert refiner.prev_centroids == {} and capsys.readouterr().out == ""


def test_first_frame_fallback_restores_the_uncleaned_mask(tmp_path):
    # Pixels outside the pen come back too: the fallback hands over the input as it was.
    pen = tmp_path / "pen.json"
    write_pen(pen, [[0, 0], [80, 0], [80, 119], [0, 119]])
    mask = frame((10, 10, 20, 20), (10, 100, 20, 20), dtype=np.uint8)
    refiner = vu.Mask_Refinement(custom_pen_json_path=str(pen))
    refiner.prev_centroids[0] = np.array([400.0, 400.0])
    clip = {0: {0: mask}}
    refiner.process_video_segments(clip, "clip", ["f0"])
    assert np.array_equal(clip[0][0], mask.astype(bool))


def test_overrides_are_reached_by_name(monkeypatch, pen_file):
    calls = []

    class Spied(vu.Mask_Refinement):
        def blob_shortest_distance(self, blob_mask1, blob_mask2):
            calls.append(blob_mask1.shape)
            return 0.0  # every fragment counts as touching

    mask = frame((40, 20, 30, 40), (10, 130, 8, 8))
    cleaned = clean(Spied(min_area_ratio=0), mask)
    assert np.array_equal(cleaned, mask) and calls == [SHAPE, SHAPE]

    instance = vu.Mask_Refinement(min_area_ratio=0)
    instance.blob_shortest_distance = lambda m1, m2: 0.0
    assert np.array_equal(clean(instance, mask), mask)

    pen_reads = []
    real_draw_pen = vu.draw_pen
    monkeypatch.setattr(vu, "draw_pen", lambda *args, **kwargs: pen_reads.append(args) or real_draw_pen(*args, **kwargs))
    clip = {0: {0: mask, 1: frame(), 2: mask}, 1: {0: mask}}
    vu.Mask_Refinement(custom_pen_json_path=pen_file).process_video_segments(clip, "clip", ["a", "b"])
    assert [args[0] for args in pen_reads] == ["a", "a", "b"]  # read for every non-empty object

    monkeypatch.setattr(vu, "get_in_pen_mask", lambda frame_idx, mask, path, names: np.zeros_like(mask, bool))
    clip = {0: {0: mask}}
    vu.Mask_Refinement(custom_pen_json_path=pen_file).process_video_segments(clip, "clip", ["a"])
    assert not clip[0][0].any()


def test_the_pen_follows_each_frame(monkeypatch):
    halves = {"left": [(0, 0), (79, 0), (79, 119), (0, 119)], "right": [(80, 0), (159, 0), (159, 119), (80, 119)]}
    monkeypatch.setattr(vu, "draw_pen", lambda image_path, json_path, drawout=False: halves[image_path])
    blob = (40, 70, 20, 20)  # straddles column 80
    clip = {0: {0: frame(blob)}, 1: {0: frame(blob)}, 2: {0: frame(blob)}}
    vu.Mask_Refinement().process_video_segments(clip, "clip", ["left", "right", "left"])
    assert np.array_equal(clip[0][0], frame((40, 70, 20, 10))) and np.array_equal(clip[2][0], clip[0][0])
    assert np.array_equal(clip[1][0], frame((40, 80, 20, 10)))


@pytest.mark.parametrize("bad_clip, error", [
    (None, AttributeError),
    ({0: None}, AttributeError),
    ({0: {0: np.ones(5, bool)}}, ValueError),          # wrong rank
    ({0: {0: np.array([[1, "x"], [None, 2]], dtype=object)}}, TypeError),  # None * 255
])
def test_bad_clips_raise(pen_file, bad_clip, error):
    with pytest.raises(error):
        vu.Mask_Refinement(custom_pen_json_path=pen_file).process_video_segments(bad_clip, "clip", ["f0"])


def test_masks_cleaned_before_a_failure_stay_replaced(tmp_path, pen_file):
    mask = frame((40, 20, 30, 40), (10, 130, 8, 8))
    clip = {0: {0: mask}, 1: {0: mask}}
    with pytest.raises(IndexError):  # no frame name for frame 1
        vu.Mask_Refinement(custom_pen_json_path=pen_file).process_video_segments(clip, "clip", ["f0"])
    assert np.array_equal(clip[0][0], frame((40, 20, 30, 40))) and clip[1][0] is mask

    with pytest.raises(FileNotFoundError):
        vu.Mask_Refinement(custom_pen_json_path=str(tmp_path / "missing.json")).process_video_segments(
            {0: {0: mask}}, "clip", ["f0"])


# ---- the rectangle fast paths against the plain version -----------------------------------------


def assert_same(native, plain):
    assert type(native) is type(plain) or (np.isscalar(native) and np.isscalar(plain))
    if isinstance(plain, np.ndarray):
        assert native.dtype == plain.dtype and np.array_equal(native, plain, equal_nan=True)
    else:
        assert native == plain


class PassThrough(vu.Mask_Refinement):
    """Overrides that change nothing: the clip loop calls each method by name instead of cleaning in one pass."""

    def get_main_blob(self, *args):
        return super().get_main_blob(*args)


@pytest.mark.parametrize("refinement", [vu.Mask_Refinement, PassThrough])
@pytest.mark.parametrize("dtype", [bool, np.uint8])
def test_clip_cleaning_matches_the_plain_version(opencv, tmp_path, rng, capsys, dtype, refinement):
    shape = (97, 131)
    pen = tmp_path / "pen.json"
    write_pen(pen, [[3, 2], [125, 10], [128, 94], [0, 90]])  # frame corners fall outside
    clip = random_clip(rng, frames=12, objects=6, shape=shape, dtype=dtype)
    native_clip, plain_clip = copy.deepcopy(clip), copy.deepcopy(clip)
    native = refinement(custom_pen_json_path=str(pen), max_prev_dist=40)
    plain = PlainRefinement(custom_pen_json_path=str(pen), max_prev_dist=40)

    for run in range(2):  # the second run starts from the first run's centroids
        native.process_video_segments(native_clip, "clip", ["f"] * 12)
        native_out = capsys.readouterr().out
        plain.process_video_segments(plain_clip, "clip", ["f"] * 12)
        assert native_out == capsys.readouterr().out
        for frame_idx, segments in plain_clip.items():
            for object_id, mask in segments.items():
                assert_same(native_clip[frame_idx][object_id], mask)
        assert native.prev_centroids.keys() == plain.prev_centroids.keys()
        for object_id, centroid in plain.prev_centroids.items():
            assert_same(native.prev_centroids[object_id], centroid)


@pytest.mark.parametrize("dtype", [bool, np.uint8])
def test_blob_operations_match_the_plain_version(opencv, rng, dtype):
    shape = (64, 90)
    native, plain = vu.Mask_Refinement(), PlainRefinement()
    clip = random_clip(rng, frames=30, objects=2, shape=shape, fragments=(1, 6), dtype=dtype)
    masks = [mask for segments in clip.values() for mask in segments.values()]
    masks.append(np.ones((1,) + shape, dtype))          # the whole frame is one blob
    full_rows = np.zeros((1,) + shape, dtype)
    full_rows[0, :5] = 1
    full_rows[0, 40:, 80:] = 1
    masks.append(full_rows)                             # background without the top rows
    for k, mask in enumerate(masks):
        prev_centroids = {} if k % 3 == 0 else {0: rng.uniform(0, 90, 2)}
        got = native.get_main_blob(mask, prev_centroids, 0)
        want = plain.get_main_blob(mask, prev_centroids, 0)
        for value, expected in zip(got, want):
            assert_same(value, expected)
        num_labels, stats, centroids, min_area, max_distance, best_idx, labels = want
        args = (num_labels, labels, stats, centroids, max_distance, min_area, best_idx, prev_centroids, 0, 1, mask,
                {0: {}, 1: {}})
        assert_same(native.get_dis_to_main_and_prev_blob(*args), plain.get_dis_to_main_and_prev_blob(*args))
        for label in range(1, min(num_labels, 4)):
            blob1 = (labels == best_idx).astype(np.uint8)
            blob2 = (labels == label).astype(np.uint8)
            assert_same(native.blob_shortest_distance(blob1, blob2), plain.blob_shortest_distance(blob1, blob2))


@pytest.mark.parametrize("shape", [(40, 1), (1, 40), (1, 40, 1), (1, 1, 40), (1, 2, 40)])
def test_clip_cleaning_of_frames_one_pixel_wide_matches_the_plain_version(tmp_path, capsys, shape):
    # Squeezing such a mask leaves one axis: the cleaning works on what the squeezed mask becomes.
    pen = tmp_path / "pen.json"
    write_pen(pen, [[0, 0], [shape[-1] - 1, 0], [shape[-1] - 1, shape[-2] - 1], [0, shape[-2] - 1]])
    mask = np.zeros(shape, bool)
    mask.reshape(-1)[[5, 6, 7, 8, 20, 21]] = True
    results = []
    for refinement in (vu.Mask_Refinement, PlainRefinement):
        clip = {0: {0: mask.copy()}, 1: {0: mask.copy()}}
        refiner = refinement(custom_pen_json_path=str(pen))
        refiner.process_video_segments(clip, "clip", ["f0", "f1"])
        results.append((clip, refiner.prev_centroids, capsys.readouterr().out))
    (native, native_centroids, native_out), (plain, plain_centroids, plain_out) = results
    assert native_out == plain_out
    for frame_idx in plain:
        assert_same(native[frame_idx][0], plain[frame_idx][0])
    assert_same(native_centroids[0], plain_centroids[0])


@pytest.mark.parametrize("rects, prev", [
    # The larger blob starts on row 11, the smaller one on row 12 further left: over the whole frame rows
    # 10-11 are scanned first and the larger blob is label 1; a scan starting on row 11 meets the smaller first.
    ([(11, 40, 4, 4), (12, 10, 3, 3)], None),
    ([(11, 40, 4, 4), (12, 10, 3, 3), (30, 25, 5, 5)], (11.0, 13.0)),
    ([(21, 30, 2, 9), (22, 3, 8, 2)], (30.0, 30.0)),  # left column odd as well
])
def test_rectangles_starting_on_an_odd_row_keep_the_frames_labels(rects, prev):
    mask = frame(*rects)
    prev_centroids = {} if prev is None else {0: np.array(prev)}
    got = vu.Mask_Refinement().get_main_blob(mask, prev_centroids, 0)
    want = PlainRefinement().get_main_blob(mask, prev_centroids, 0)
    for value, expected in zip(got, want):
        assert_same(value, expected)


def test_components_match_on_a_full_size_frame(rng):
    # Large frames may be labelled in parallel stripes: the rectangle's labels must still be the frame's.
    shape = (720, 1070)
    clip = random_clip(rng, frames=3, objects=4, shape=shape, fragments=(3, 6), scale=3)
    native, plain = vu.Mask_Refinement(), PlainRefinement()
    for segments in clip.values():
        for mask in segments.values():
            for value, expected in zip(native.get_main_blob(mask, {}, 0), plain.get_main_blob(mask, {}, 0)):
                assert_same(value, expected)


@pytest.mark.parametrize("shape", [(0,), (0, 5), (1, 0, 3)])
def test_mask_without_elements_is_refused_before_labelling(shape):
    # older OpenCV releases crash the process when asked to label an image without pixels
    with pytest.raises(cv2.error, match="the mask has no pixels"):
        vu.Mask_Refinement().get_main_blob(np.zeros(shape, bool), {}, 1)
