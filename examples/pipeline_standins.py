"""Small stand-ins for the caller's detector, segmenter and tracking run.

They find the synthetic pigs of the demo recording by colour, which is all the
pipeline needs of them: boxes from the detector, one mask per box from the
image predictor, and masks followed from frame to frame by the video predictor.
"""
import os
import types
from dataclasses import dataclass

import cv2
import numpy as np
import torch

from vexo_pipeline.models import TrackingModels

PIG_BGR = (170, 150, 235)   # pink pigs
FLOOR_BGR = (40, 70, 50)    # dark green floor


def pig_pixels(rgb):
    """Pixels close to the pig colour, from an RGB array."""
    target = np.array(PIG_BGR[::-1], np.int16)
    return (np.abs(rgb.astype(np.int16) - target).max(axis=2) < 45).astype(np.uint8)


def pig_components(rgb, min_area=200):
    count, labels, stats, _ = cv2.connectedComponentsWithStats(pig_pixels(rgb))
    return [(labels == k, stats[k]) for k in range(1, count) if stats[k, cv2.CC_STAT_AREA] >= min_area]


class DetectorInputs(dict):
    def __init__(self, rgb):
        super().__init__(pixel_values=torch.from_numpy(rgb).permute(2, 0, 1)[None].float())
        self.input_ids = torch.tensor([[101, 13021, 1012, 102]])


class DetectorProcessor:
    """Prepares a frame for the detector and turns its output into boxes."""

    def __call__(self, images, text, return_tensors):
        inputs = DetectorInputs(np.asarray(images.convert("RGB")))
        return types.SimpleNamespace(to=lambda device: inputs)

    def post_process_grounded_object_detection(self, outputs, input_ids, text_threshold, target_sizes):
        boxes = [[x, y, x + w, y + h] for _, (x, y, w, h, _) in outputs.components]
        return [{"scores": torch.linspace(0.9, 0.6, len(boxes)), "labels": ["pig"] * len(boxes),
                 "boxes": torch.tensor(boxes, dtype=torch.float32).reshape(-1, 4)}]


class DetectorModel:
    def __call__(self, pixel_values):
        rgb = pixel_values[0].permute(1, 2, 0).numpy().astype(np.uint8)
        return types.SimpleNamespace(components=pig_components(rgb))


class ImagePredictor:
    """One mask per prompt box: the pig pixels inside the box."""

    def set_image(self, image):
        self.pixels = pig_pixels(image)

    def predict(self, point_coords, point_labels, box, multimask_output):
        masks = np.zeros((len(box), 1) + self.pixels.shape, np.float32)
        for k, (x0, y0, x1, y1) in enumerate(np.asarray(box, int)):
            masks[k, 0, y0:y1 + 1, x0:x1 + 1] = self.pixels[y0:y1 + 1, x0:x1 + 1]
        return masks, np.ones(len(box), np.float32), np.zeros_like(masks)


class VideoPredictor:
    """The caller's video propagation: follows each seed mask from frame to frame by overlap with the
    pig-coloured blobs, in the calls and shapes of the SAM2 video predictor."""

    def init_state(self, video_path):
        names = sorted(name for name in os.listdir(video_path) if name.endswith(".jpg"))
        return {"frames": [os.path.join(video_path, name) for name in names], "seeds": {}}

    def add_new_mask(self, state, frame_idx, obj_id, mask):
        state["seeds"][obj_id] = np.asarray(mask, bool)
        state["seed_frame"] = frame_idx

    def propagate_in_video(self, state, start_frame_idx):
        previous = dict(state["seeds"])
        for frame_idx in range(start_frame_idx, len(state["frames"])):
            rgb = cv2.cvtColor(cv2.imread(state["frames"][frame_idx]), cv2.COLOR_BGR2RGB)
            blobs = [blob for blob, _ in pig_components(rgb)]
            taken = []
            for object_id, last in previous.items():
                # A blob already followed by another track counts half, so tracks that shared a blob while
                # two pigs touched part again when the pigs do.
                def overlap(blob):
                    shared = np.count_nonzero(blob & last)
                    return shared / 2 if any(blob is other for other in taken) else shared

                previous[object_id] = max(blobs, key=overlap)
                taken.append(previous[object_id])
            masks = np.stack([previous[object_id] for object_id in previous])[:, None]
            yield frame_idx, list(previous), torch.from_numpy(np.where(masks, 10.0, -10.0).astype(np.float32))


@dataclass(frozen=True)
class StandinModels:
    """The model factory of the demo: the stand-ins, built on each worker."""

    def __call__(self):
        return TrackingModels(DetectorProcessor(), DetectorModel(), ImagePredictor(), VideoPredictor(), "cpu")


@dataclass(frozen=True)
class AppearanceStandin:
    """Factory of the image predictor as the overlap review uses it: set_image and a small image encoder
    (randomly initialised, fixed seed) whose feature map describes the crop it is given."""

    def __call__(self):
        torch.manual_seed(0)
        encoder = torch.nn.Conv2d(3, 16, kernel_size=16, stride=16)
        model = types.SimpleNamespace(image_encoder=lambda tensor: {"vision_features": encoder(tensor)})
        return types.SimpleNamespace(set_image=lambda image: None, model=model)
