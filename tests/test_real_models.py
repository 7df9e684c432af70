"""Seeding with the caller's real detector and segmenter classes (random weights).

Random SAM2 weights give masks that cover most of the frame whatever the box, so
every two masks of one frame overlap far beyond the limits: the cases below are
designed so that their outcome does not hang on the noise.
"""
import json

import numpy as np
import pytest
from PIL import Image, ImageDraw

import vexo_utils as vu
from real_models import PIG_TOKEN, DesignedDetections

# The detector's post-processing deprecates the "labels" key that the filter reads.
pytestmark = pytest.mark.filterwarnings("ignore:The key `labels`:FutureWarning")

W, H = 120, 90
DOT_TOKEN = 2  # a detection labelled "." instead of "pig"


def frame(path, boxes=()):
    image = Image.new("RGB", (W, H), (40, 70, 50))
    draw = ImageDraw.Draw(image)
    for box in boxes:
        draw.ellipse(box, fill=(235, 150, 170))
    image.save(path)
    return str(path)


def printed(capsys):
    return capsys.readouterr().out.split("\n")


def test_initializer_skips_an_out_of_pen_frame_and_accepts_a_designed_one(tmp_path, capsys, grounding_dino,
                                                                        sam2_predictor):
    pen = tmp_path / "pen.json"
    pen.write_text(json.dumps({"shapes": [{"points": [[0, 0], [80, 0], [80, H], [0, H]]}]}))
    pigs = [(5, 5, 35, 30), (40, 10, 75, 40), (10, 50, 50, 85)]
    frames = [frame(tmp_path / "00000.png", [(90, 10, 115, 40)]), frame(tmp_path / "00001.png", pigs)]
    processor, model = grounding_dino
    detector = DesignedDetections(model, (W, H), [
        [(90, 10, 115, 40, 0.9, PIG_TOKEN)],  # outside the pen
        [(*pigs[2], 0.7, PIG_TOKEN), (45, 50, 75, 85, 0.95, DOT_TOKEN), (*pigs[0], 0.9, PIG_TOKEN),
         (*pigs[1], 0.8, PIG_TOKEN)],
    ])

    masks, objects, index, annotated = vu.initializer(r"D:\frames\Camera61_x", frames, processor, detector, "cpu",
                                                      sam2_predictor, step=1, close_set_num=1,
                                                      custom_pen_json_path=str(pen))

    lines = printed(capsys)
    assert lines[1:4] == ["Boxes will be kept: [], totally 0 keys",
                          "ann_frame_idx [0] cannot work, too few bbx found..", ""]
    # the "." detection is dropped by label; of the three overlapping pigs the best-scored stays
    assert lines[4:6] == ["Boxes will be kept: [0], totally 1 keys", "ann_frame_idx [1] works!!!"]
    assert (index, detector.calls) == (1, 2)
    assert objects.tolist() == ["pig"]
    predicted = sam2_predictor.predict(point_coords=None, point_labels=None, box=np.array(pigs, np.float32),
                                       multimask_output=False)[0]
    assert predicted.shape == (3, 1, H, W)
    np.testing.assert_array_equal(masks, predicted[:1, 0])
    assert annotated.mode == "RGBA" and annotated.size == (W, H)


def write_clip(folder, image_path, square, frames=2):
    """A tracked clip of one object: `square` (x0, y0, x1, y1) in pixels, in every frame."""
    folder.mkdir()
    x0, y0, x1, y1 = square
    polygon = " ".join(["0"] + [f"{x / W} {y / H}" for x, y in [(x0, y0), (x1, y0), (x1, y1), (x0, y1)]])
    for number in range(frames):
        document = {"image_path": image_path, "detections": [{"object_id": 1, "formatted_polygon": [polygon]}]}
        (folder / f"output_pp_{number}.json").write_text(json.dumps(document))


def test_matcher_reseeds_from_the_best_last_frame_of_a_loaded_clip(tmp_path, capsys, sam2_predictor):
    square = (30, 20, 60, 50)
    write_clip(tmp_path / "clip0", frame(tmp_path / "old.png", [square]), square)
    _, clip = vu.get_vexo_annotation_data(None, save_dir_base=str(tmp_path / "clip0"))
    new_frames = [frame(tmp_path / "00000.png", [(35, 22, 66, 52)])]
    others = [f"Box{k}" for k in range(1, 10)]  # a pen of one pig

    masks, objects, keep_box, best, failed = vu.matcher(clip, new_frames, image_predictor=sam2_predictor,
                                                        remove_stack_box=others)

    assert failed is False, printed(capsys)
    assert best is clip[1] and keep_box == ["Box0"] and objects == ["pig"]
    predicted = sam2_predictor.predict(point_coords=None, point_labels=None, box=np.array([square], np.float32),
                                       multimask_output=False)[0]
    assert predicted.shape == (1, H, W)  # one box: no box axis from this predictor
    np.testing.assert_array_equal(masks, predicted)
    assert printed(capsys) == ["Switched to frame key 1 due to small mask area in later frames.",
                               "ann_frame_idx [0] works for mask finding!!!", ""]


def test_appearance_vectors_from_the_real_image_encoder(sam2_predictor):
    image = Image.new("RGB", (W, H), (40, 70, 50))
    ImageDraw.Draw(image).ellipse((10, 10, 50, 40), fill=(235, 150, 170))
    masks = np.zeros((3, H, W), bool)
    masks[0, 10:40, 10:50] = True
    masks[1, 50:80, 60:110] = True
    masks[2, 0:3, 0:3] = True  # under ten pixels: no vector

    features = vu.generate_sam2_image_features(image, masks, sam2_predictor)

    assert len(features) == 3 and features[2] is None
    for vector in features[:2]:
        assert tuple(vector.shape) == (256,) and vector.dtype.is_floating_point
    assert not np.allclose(features[0].numpy(), features[1].numpy())  # different crops, different vectors
    scores = vu.cosine_scores_cal(features, features[:2])
    assert scores.shape == (3, 2) and np.isneginf(scores[2]).all()
    assert scores[0, 0] == pytest.approx(1.0) and scores[1, 1] == pytest.approx(1.0)
