"""Best last frame of a clip of 20-pig frames (720 x 1070), and re-seeding the next clip."""
import contextlib
import io
import os
import tempfile

import numpy as np
import supervision as sv
from PIL import Image

import vexo_utils as vu
from bench_intersections import HEIGHT, WIDTH, pig_masks
from common import median_seconds, numpy_intersections, report

N_RECORDS, N_BAD = 12, 5  # the last five frames hold a shrunken mask, so six frames are examined


def make_clip():
    good = pig_masks(np.uint8)
    bad = dict(good)
    bad["Box19"] = np.zeros((HEIGHT, WIDTH), np.uint8)
    bad["Box19"][:3, :3] = 1
    clip = {}
    for key in range(N_RECORDS):
        masks = bad if key >= N_RECORDS - N_BAD else good
        clip[key] = {"frame_index": key, "masks_dict": masks,
                     "mask_areas": {k: int(np.count_nonzero(m)) for k, m in masks.items()},
                     "json_path": f"output_pp_{key}.json", "image_path": f"{key:05d}.jpg"}
    return clip


def numpy_best_frame(laste_frame, min_area=10, max_attempts=10, remove_stack_obs=()):
    """The search as a plain Python/NumPy version would write it."""
    n_track = 10 - len([box for box in remove_stack_obs if box is not None])
    keys_sorted = sorted(laste_frame.keys())
    for attempts in range(min(max_attempts, len(keys_sorted))):
        key = keys_sorted[-1 - attempts]
        masks_dict = laste_frame[key]["masks_dict"]
        areas = {k: int(np.count_nonzero(m)) for k, m in masks_dict.items()}
        int_df = numpy_intersections(masks_dict, areas)
        laste_masks = np.array(list(masks_dict.values()))
        mask_areas_last = [np.count_nonzero(m) for m in laste_masks]
        n_valid = sum(1 for area in mask_areas_last if area > 0)
        if all(area > min_area for area in mask_areas_last) and n_valid >= n_track and (int_df.values < 50).all():
            return laste_frame[key], False
    return None, True


class StandInPredictor:
    def __init__(self, masks):
        self.masks = masks

    def set_image(self, image):
        pass

    def predict(self, **kwargs):
        return self.masks, None, None


def numpy_matcher(laste_frame, frame_names, predictor):
    best, _ = numpy_best_frame(laste_frame)
    masks_dict = best["masks_dict"]
    boxes = sv.mask_to_xyxy(np.array(list(masks_dict.values())))
    image = Image.open(frame_names[0])
    predictor.set_image(np.array(image.convert("RGB")))
    masks, _, _ = predictor.predict(point_coords=None, point_labels=None, box=boxes, multimask_output=False)
    new = {f"Box{i}": mask for i, mask in enumerate(masks)}
    areas = {k: int(np.count_nonzero(m)) for k, m in new.items()}
    table = numpy_intersections(new, areas)
    return (table.values <= 10).all() and len(masks) == len(masks_dict) and all(a >= 10 for a in areas.values())


def main():
    clip = make_clip()
    with contextlib.redirect_stdout(io.StringIO()):
        assert vu.find_best_laste_frame(clip)[0] is clip[N_RECORDS - N_BAD - 1] is numpy_best_frame(clip)[0]
    with contextlib.redirect_stdout(io.StringIO()):  # the "Switched to frame key" lines
        rows = [
            ("NumPy", median_seconds(lambda: numpy_best_frame(clip), repeats=5)),
            ("native", median_seconds(lambda: vu.find_best_laste_frame(clip), repeats=15)),
        ]
    report(f"find_best_laste_frame, {N_RECORDS} frames of 20 masks {HEIGHT}x{WIDTH}, {N_BAD + 1} examined", rows)

    # The predictor answers the next clip's frame with the previous frame's masks.
    predictor = StandInPredictor(np.array(list(pig_masks(np.float32).values())))
    with tempfile.TemporaryDirectory() as folder:
        frame = os.path.join(folder, "00000.jpg")
        Image.fromarray(np.full((HEIGHT, WIDTH, 3), 90, np.uint8)).save(frame)
        with contextlib.redirect_stdout(io.StringIO()):
            assert numpy_matcher(clip, [frame], predictor) and vu.matcher(clip, [frame], 0, predictor)[4] is False
            rows = [
                ("NumPy", median_seconds(lambda: numpy_matcher(clip, [frame], predictor), repeats=5)),
                ("native", median_seconds(lambda: vu.matcher(clip, [frame], 0, predictor), repeats=15)),
            ]
    report("matcher on that clip, stand-in predictor answering 20 float32 masks", rows)


if __name__ == "__main__":
    main()
