import json
import types

import numpy as np
import pytest
import torch
from PIL import Image

import vexo_utils

H, W = 60, 80
WHOLE_PEN = [[-5000, -5000], [5000, -5000], [5000, 5000], [-5000, 5000]]


# ---- stand-ins for the caller's detector and segmenter ---------------------------


class Inputs(dict):
    """The processor's tensors after `to`: a mapping that also carries input_ids."""

    def __init__(self, frame):
        super().__init__(pixel_values=torch.zeros(1, 3, 2, 2), frame=frame)
        self.input_ids = torch.tensor([[101, 13021, 1012, 102]])


class ProcessorOutput:
    def __init__(self, log, inputs):
        self.log, self.inputs = log, inputs

    def to(self, device):
        self.log.append(("to", device))
        return self.inputs


class Processor:
    """Detections per frame file name: (boxes, scores, labels), in detector order."""

    def __init__(self, log, detections):
        self.log, self.detections = log, detections

    def __call__(self, images, text, return_tensors):
        name = images.filename.rsplit("/", 1)[-1]
        self.log.append(("processor", name, text, return_tensors))
        return ProcessorOutput(self.log, Inputs(name))

    def post_process_grounded_object_detection(self, outputs, input_ids, text_threshold, target_sizes):
        self.log.append(("post_process", outputs.frame, input_ids.tolist(), text_threshold, target_sizes))
        boxes, scores, labels = self.detections.get(outputs.frame, ([], [], []))
        return [
            {
                "scores": torch.tensor(scores, dtype=torch.float32),
                "labels": list(labels),
                "boxes": torch.tensor(boxes, dtype=torch.float32).reshape(-1, 4),
            }
        ]


class Model:
    def __init__(self, log):
        self.log = log

    def __call__(self, **inputs):
        self.log.append(("model", sorted(inputs), torch.is_grad_enabled()))
        return types.SimpleNamespace(frame=inputs["frame"])


def disjoint_blobs(boxes):
    """One 4 x 4 blob per box, on a diagonal, so no two masks overlap."""
    masks = np.zeros((len(boxes), 1, H, W), np.float32)
    for k in range(len(boxes)):
        masks[k, 0, 4 * k : 4 * k + 4, 4 * k : 4 * k + 4] = 1
    return masks


class Predictor:
    def __init__(self, log, make_masks=disjoint_blobs):
        self.log, self.make_masks = log, make_masks

    def set_image(self, image):
        self.log.append(("set_image", image.shape, image.dtype))

    def predict(self, point_coords, point_labels, box, multimask_output):
        self.log.append(("predict", point_coords, point_labels, np.array(box).tolist(), multimask_output))
        masks = self.make_masks(box)
        return masks, np.ones((len(masks), 1), np.float32), np.zeros((len(masks), 1, 8, 8), np.float32)


class Clip:
    """Frame files, a pen file and the stand-ins, ready for `initializer`."""

    def __init__(self, tmp_path, detections, n_frames=1, pen=WHOLE_PEN, make_masks=disjoint_blobs):
        self.log = []
        self.frames = []
        for k in range(n_frames):
            path = tmp_path / f"{k:05d}.png"
            Image.new("RGB", (W, H), (10 * k, 80, 120)).save(path)
            self.frames.append(str(path))
        self.pen = tmp_path / "pen.json"
        self.pen.write_text(json.dumps({"shapes": [{"points": pen}]}))
        self.processor = Processor(self.log, detections)
        self.model = Model(self.log)
        self.predictor = Predictor(self.log, make_masks)

    def run(self, **options):
        options.setdefault("custom_pen_json_path", str(self.pen))
        return vexo_utils.initializer(
            r"D:\frames\Camera61_x", self.frames, self.processor, self.model, "cpu", self.predictor, **options
        )

    def calls(self, kind):
        return [entry for entry in self.log if entry[0] == kind]


def row_of_boxes(n, top=5):
    """n boxes side by side, in reading order."""
    return [[10 + 6 * k, top, 15 + 6 * k, top + 5] for k in range(n)]


def printed(capsys):
    return capsys.readouterr().out.split("\n")


# ---- the search ------------------------------------------------------------------------


def test_first_frame_with_the_expected_count_is_accepted(tmp_path, capsys):
    boxes = [[50, 20, 60, 30], [10, 5, 20, 15], [30, 5, 40, 15]]  # reading order: 1, 2, 0
    clip = Clip(tmp_path, {"00000.png": (boxes, [0.5, 0.6, 0.7], ["pig", "pig", "pig"])})

    masks, objects, index, annotated = clip.run(close_set_num=3, gdino_thr=0.3)

    assert printed(capsys) == [
        f"Using pen JSON path: {clip.pen}",
        "Boxes will be kept: [0 1 2], totally 3 keys",
        "ann_frame_idx [0] works!!!",
        str(np.float32([0.6, 0.7, 0.5])),
        "",
    ]
    assert clip.log == [
        ("processor", "00000.png", "pig.", "pt"),
        ("to", "cpu"),
        ("model", ["frame", "pixel_values"], False),
        ("post_process", "00000.png", [[101, 13021, 1012, 102]], 0.3, [(H, W)]),
        ("set_image", (H, W, 3), np.uint8),
        ("predict", None, None, [boxes[1], boxes[2], boxes[0]], False),
    ]
    assert index == 0
    assert objects.tolist() == ["pig"] * 3
    np.testing.assert_array_equal(masks, disjoint_blobs(boxes)[:, 0])
    expected = vexo_utils.img_bbx_drawing(Image.open(clip.frames[0]), {f"Box{k}": masks[k] for k in range(3)})
    assert annotated.mode == "RGBA"
    assert annotated.tobytes() == expected.tobytes()


def test_frames_are_tried_every_step_until_one_works(tmp_path, capsys):
    detections = {
        "00001.png": ([], [], []),
        "00003.png": (row_of_boxes(4), [0.9] * 4, ["pig"] * 4),
        "00005.png": (row_of_boxes(2), [0.9] * 2, ["pig"] * 2),
        "00007.png": (row_of_boxes(3), [0.9] * 3, ["pig"] * 3),
    }
    clip = Clip(tmp_path, detections, n_frames=10)

    result = clip.run(start_index=1, step=2, close_set_num=3)

    assert printed(capsys)[1:-2] == [
        "No boxes found in frame 1. Skipping to next frame.",
        "Boxes will be kept: [0 1 2 3], totally 4 keys",
        "ann_frame_idx [3] cannot work, too many bbx found..",
        "",
        "Boxes will be kept: [0 1], totally 2 keys",
        "ann_frame_idx [5] cannot work, too few bbx found..",
        "",
        "Boxes will be kept: [0 1 2], totally 3 keys",
        "ann_frame_idx [7] works!!!",
    ]
    assert result[2] == 7
    assert [c[1] for c in clip.calls("processor")] == ["00001.png", "00003.png", "00005.png", "00007.png"]
    assert len(clip.calls("set_image")) == 3  # no embedding for the frame without detections


def test_when_no_frame_works_the_result_is_four_nones(tmp_path, capsys):
    clip = Clip(tmp_path, {}, n_frames=3)

    result = clip.run(step=2, close_set_num=3, custom_pen_json_path=None)

    assert result == (None, None, None, None)
    # the camera table gives the pen file; no frame had boxes, so it was never read
    assert printed(capsys) == [
        r"Using pen JSON path: D:\OneDrive - Durnhall\Research\Porvia\VEXO2_output\Cam61.json",
        "No boxes found in frame 0. Skipping to next frame.",
        "No boxes found in frame 2. Skipping to next frame.",
        "",
    ]


def test_last_frame_failing_reports_that_no_frame_works(tmp_path, capsys):
    detections = {name: (row_of_boxes(2), [0.8, 0.9], ["pig", "pig"]) for name in ("00000.png", "00002.png")}
    clip = Clip(tmp_path, detections, n_frames=3)

    assert clip.run(step=2, close_set_num=3) == (None, None, None, None)

    assert printed(capsys)[-6:] == [
        "Boxes will be kept: [0 1], totally 2 keys",
        "ann_frame_idx [2] cannot work, too few bbx found..",
        "",
        "No frame can work for 3 bbx, potential all stacking ",
        "",
        "",
    ]


def test_start_beyond_the_last_frame_tries_nothing(tmp_path, capsys):
    clip = Clip(tmp_path, {}, n_frames=3)

    assert clip.run(start_index=3) == (None, None, None, None)

    assert printed(capsys) == [f"Using pen JSON path: {clip.pen}", ""]
    assert clip.log == []


# ---- pen and size filters -------------------------------------------------------


def test_boxes_mostly_outside_the_pen_are_dropped(tmp_path, capsys):
    pen = [[0, 0], [W, 0], [W, 40], [0, 40]]
    inside = row_of_boxes(10)
    exactly_40 = [[70, 34, 75, 49]]  # 6 of 15 rows inside: kept
    outside = [[0, 36.5, 10, 46.5], [20, 45, 30, 55]]  # 35 % inside, and none
    boxes = inside[:5] + outside + inside[5:] + exactly_40
    clip = Clip(tmp_path, {"00000.png": (boxes, [0.9] * 13, ["pig"] * 13)}, pen=pen)

    masks, objects, index, _ = clip.run(close_set_num=11)

    assert index == 0 and len(masks) == 11 and len(objects) == 11
    assert clip.calls("predict")[0][3] == inside + exactly_40


def test_box_size_limits_depend_on_the_top_edge(tmp_path):
    half = H / 2
    boxes = [
        [0, 0, 1499, 1000],  # upper, 1 499 000: kept
        [0, 1, 1500, 1001],  # upper, 1 500 000: dropped
        [0, half - 1, 2000, half + 1999],  # upper, 4 000 000: dropped
        [0, half, 1999, half + 2000],  # lower, 3 998 000: kept
        [0, half + 1, 2000, half + 2001],  # lower, 4 000 000: dropped
    ]
    clip = Clip(tmp_path, {"00000.png": (boxes, [0.9] * 5, ["pig"] * 5)})

    result = clip.run(close_set_num=2)

    assert result[2] == 0
    assert clip.calls("predict")[0][3] == [boxes[0], boxes[3]]


def test_frame_whose_boxes_all_fail_the_filters_is_skipped_without_segmenting(tmp_path, capsys):
    # real segmenters refuse an empty prompt, so the frame is rejected before any embedding
    outside = ([[6000, 6000, 6010, 6010]], [0.9], ["pig"])
    detections = {"00000.png": outside, "00001.png": (row_of_boxes(1), [0.9], ["pig"]), "00002.png": outside}
    clip = Clip(tmp_path, detections, n_frames=3)

    result = clip.run(step=1, close_set_num=1)

    assert result[2] == 1
    assert [c[3] for c in clip.calls("predict")] == [row_of_boxes(1)]
    assert len(clip.calls("set_image")) == 1
    assert printed(capsys)[1:5] == [
        "Boxes will be kept: [], totally 0 keys",
        "ann_frame_idx [0] cannot work, too few bbx found..",
        "",
        "Boxes will be kept: [0], totally 1 keys",
    ]


def test_last_frame_without_surviving_boxes_closes_the_search(tmp_path, capsys):
    clip = Clip(tmp_path, {"00000.png": ([[6000, 6000, 6010, 6010]], [0.9], ["pig"])})

    assert clip.run(close_set_num=1) == (None, None, None, None)

    assert clip.calls("predict") == []
    assert printed(capsys)[1:] == [
        "Boxes will be kept: [], totally 0 keys",
        "ann_frame_idx [0] cannot work, too few bbx found..",
        "",
        "No frame can work for 1 bbx, potential all stacking ",
        "",
        "",
    ]


def test_a_frame_without_surviving_boxes_is_segmented_when_no_pig_is_expected(tmp_path):
    clip = Clip(tmp_path, {"00000.png": ([[6000, 6000, 6010, 6010]], [0.9], ["pig"])})

    masks, objects, index, _ = clip.run(close_set_num=0)

    assert clip.calls("predict") == [("predict", None, None, [], False)]
    assert (len(masks), len(objects), index) == (0, 0, 0)


# ---- overlap removal ------------------------------------------------------------------


def overlapping_pair(first_size, second_size, common):
    """Masks of the first two boxes: rectangles sharing `common` pixels in one row."""

    def make_masks(boxes):
        masks = np.zeros((len(boxes), 1, H, W), bool)
        masks[0, 0, 0:first_size[0], 0:first_size[1]] = True
        top = first_size[0] - 1
        left = first_size[1] - common
        masks[1, 0, top : top + second_size[0], left : left + second_size[1]] = True
        return masks

    return make_masks


@pytest.mark.parametrize(
    "scores, kept",
    [
        ([0.9, 0.5], "[0]"),  # A's row is over the limit: the lower-scored B goes
        ([0.5, 0.9], "[1]"),
        ([0.7, 0.7], "[1]"),  # equal scores: the row's detection (A) goes
    ],
)
def test_the_lower_scored_detection_of_an_overlap_goes(tmp_path, capsys, scores, kept):
    # A: 10 x 10 = 100 pixels, B: 10 x 30 = 300, 9 in common: 9 % of A, 3 % of B
    clip = Clip(tmp_path, {"00000.png": (row_of_boxes(2), scores, ["pig", "pig"])},
                make_masks=overlapping_pair((10, 10), (10, 30), 9))

    masks, _, _, _ = clip.run(close_set_num=1)

    assert f"Boxes will be kept: {kept}, totally 1 keys" in printed(capsys)
    np.testing.assert_array_equal(masks, clip.predictor.make_masks([0, 0])[[int(kept[1])], 0])


@pytest.mark.parametrize("scores, kept", [([0.9, 0.5], "[0], totally 1"), ([0.5, 0.9], "[1], totally 1"),
                                          ([0.7, 0.7], "[], totally 0")])
def test_pair_covering_each_other_loses_the_lower_score_or_both_when_equal(tmp_path, capsys, scores, kept):
    clip = Clip(tmp_path, {"00000.png": (row_of_boxes(2), scores, ["pig", "pig"])},
                make_masks=overlapping_pair((10, 10), (10, 10), 9))  # 9 % of each other

    clip.run(close_set_num=1)

    assert f"Boxes will be kept: {kept} keys" in printed(capsys)


def test_kept_masks_are_renumbered_without_gaps(tmp_path, monkeypatch):
    def make_masks(boxes):
        masks = disjoint_blobs(boxes)
        masks[1] = masks[2]  # detection 1 duplicates detection 2 and scores lower
        return masks

    drawn = []

    def record_drawing(image, mask_dict):
        drawn.append((image.size, dict(mask_dict)))
        return "annotated"

    monkeypatch.setattr(vexo_utils, "img_bbx_drawing", record_drawing)
    labels = ["pig", "pig", "pig", "pig"]
    clip = Clip(tmp_path, {"00000.png": (row_of_boxes(4), [0.9, 0.4, 0.8, 0.7], labels)}, make_masks=make_masks)

    masks, objects, _, annotated = clip.run(close_set_num=3)

    assert annotated == "annotated"
    [(size, mask_dict)] = drawn
    assert size == (W, H)
    assert list(mask_dict) == ["Box0", "Box1", "Box2"]
    expected = make_masks(row_of_boxes(4))[[0, 2, 3], 0]
    np.testing.assert_array_equal(np.stack(list(mask_dict.values())), expected)
    np.testing.assert_array_equal(masks, expected)


def test_three_dimensional_predictor_masks_are_one_mask_per_box(tmp_path):
    clip = Clip(tmp_path, {"00000.png": (row_of_boxes(1), [0.9], ["pig"])},
                make_masks=lambda boxes: disjoint_blobs(boxes)[:, 0])

    masks, objects, index, annotated = clip.run(close_set_num=1)

    assert masks.shape == (1, H, W) and index == 0
    assert annotated.size == (W, H)


# ---- call-time lookup and errors ---------------------------------------------------------


def test_helpers_are_found_by_name_at_each_use(tmp_path, monkeypatch):
    used = []
    for name in ["get_pen_json_path", "process_gdino_results", "draw_pen", "calculate_pen_intersection_ratio",
                 "intersection_between_masks", "img_bbx_drawing"]:
        original = getattr(vexo_utils, name)

        def recorder(*args, _name=name, _original=original, **kwargs):
            used.append(_name)
            return _original(*args, **kwargs)

        monkeypatch.setattr(vexo_utils, name, recorder)
    detections = {"00000.png": (row_of_boxes(2), [0.9] * 2, ["pig"] * 2)}

    Clip(tmp_path, detections, n_frames=1).run(close_set_num=2)

    assert used == ["get_pen_json_path", "process_gdino_results", "draw_pen", "calculate_pen_intersection_ratio",
                    "intersection_between_masks", "img_bbx_drawing"]


class BrokenTo(Processor):
    def __call__(self, images, text, return_tensors):
        return types.SimpleNamespace(to=lambda device: None)


class FailingModel(Model):
    def __call__(self, **inputs):
        raise RuntimeError("model failed")


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda clip: setattr(clip, "processor", BrokenTo(clip.log, {})), TypeError,
         "argument after ** must be a mapping, not NoneType"),
        (lambda clip: setattr(clip, "model", FailingModel(clip.log)), RuntimeError, "model failed"),
        (lambda clip: setattr(clip.predictor, "predict", lambda **kw: (np.zeros((1, H, W)), None)), ValueError,
         "need more than 2 values to unpack"),
        (lambda clip: setattr(clip.predictor, "predict", lambda **kw: (1, 2, 3, 4)), ValueError,
         "too many values to unpack (expected 3)"),
        (lambda clip: clip.frames.insert(0, "missing.png"), FileNotFoundError, "missing.png"),
        (lambda clip: clip.pen.unlink(), FileNotFoundError, "pen.json"),
        (lambda clip: clip.pen.write_text('{"shapes": []}'), ValueError, "No shapes found in the JSON file."),
    ],
)
def test_failures_propagate(tmp_path, change, error, message):
    clip = Clip(tmp_path, {"00000.png": (row_of_boxes(1), [0.9], ["pig"])})
    change(clip)

    with pytest.raises(error) as raised:
        clip.run(close_set_num=1)

    assert message in str(raised.value)
    assert "vexo_utils.initializer" in [entry.name for entry in raised.traceback]
    assert torch.is_grad_enabled()  # the no-grad block was left


def test_a_step_of_zero_is_refused_by_range(tmp_path):
    with pytest.raises(ValueError, match="must not be zero"):
        Clip(tmp_path, {}).run(step=0)
