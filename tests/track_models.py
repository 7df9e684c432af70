"""Tiny real models on disk for the pipeline commands, factories that give designed detections and masks, a broken one.

The workers of the test clusters import this module by name (the tests put
this folder on their PYTHONPATH), so the factory pickles by reference.
"""
import dataclasses
from dataclasses import dataclass

import cv2
import torch

from real_models import (PIG_TOKEN, SAM2_CONFIG, DesignedDetections, grounding_dino_model, grounding_dino_processor,
                         sam2_model)
from vexo_pipeline.models import TrackingModels, TrackingModelsFromDisk
from vexo_pipeline.track.plan import frame_paths

SAM2_IMAGE_SIZE = 64  # video propagation at the usual sizes costs seconds per frame on a CPU
SAM2_OVERRIDES = (f"++model.image_size={SAM2_IMAGE_SIZE}",)


def save_tiny_models(folder):
    """(detector folder, SAM2 checkpoint) written as the caller's own models would be."""
    detector = folder / "grounding-dino"
    detector.mkdir()
    grounding_dino_processor(folder).save_pretrained(detector)
    grounding_dino_model().save_pretrained(detector)
    checkpoint = folder / "sam2.pt"
    torch.save({"model": sam2_model(SAM2_IMAGE_SIZE).state_dict()}, checkpoint)
    return str(detector), str(checkpoint)


def disk_factory(detector, checkpoint):
    return TrackingModelsFromDisk(detector, SAM2_CONFIG, checkpoint, SAM2_OVERRIDES, "cpu")


class _EveryCall:
    def __init__(self, detections):
        self.detections = detections

    def __getitem__(self, call):
        return self.detections


@dataclass(frozen=True)
class DesignedTrackingModels:
    """The models loaded from disk, with the detector finding the pigs at `boxes` on every frame."""
    disk: TrackingModelsFromDisk
    frame_size: tuple          # (width, height)
    boxes: tuple               # (x0, y0, x1, y1) per pig

    def __call__(self):
        models = self.disk()
        detector = DesignedDetections(models.detector, self.frame_size, [])
        detector.frames = _EveryCall([(*box, 0.9, PIG_TOKEN) for box in self.boxes])
        return TrackingModels(models.processor, detector, models.image_predictor, models.video_predictor,
                              models.device)


class PinkVideoPredictor:
    """A video predictor whose every object is, on every frame, the frame's pink pixels (the drawn pigs)."""

    def init_state(self, video_path):
        return {"frames": frame_paths(video_path), "objects": []}

    def add_new_mask(self, state, frame_idx, obj_id, mask):
        state["objects"].append(obj_id)

    def propagate_in_video(self, state, start_frame_idx=0):
        objects = state["objects"]
        for index in range(start_frame_idx, len(state["frames"])):
            pink = torch.from_numpy(cv2.imread(state["frames"][index])[:, :, 2] > 150)
            logits = torch.where(pink, 10.0, -10.0)
            yield index, list(objects), logits.expand(len(objects), 1, *pink.shape)


@dataclass(frozen=True)
class DesignedMasks:
    """The designed detections, with every tracked mask the pink pixels of its frame."""
    detections: DesignedTrackingModels

    def __call__(self):
        return dataclasses.replace(self.detections(), video_predictor=PinkVideoPredictor())


@dataclass(frozen=True)
class PredictorWithoutImages:
    """Factory of an image predictor that cannot take an image: the overlap review fails when it calls it."""

    def __call__(self):
        return object()
