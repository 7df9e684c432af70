"""Tiny real models on disk for the pipeline commands, a factory that gives designed detections, a broken one.

The workers of the test clusters import this module by name (the tests put
this folder on their PYTHONPATH), so the factory pickles by reference.
"""
from dataclasses import dataclass

import torch

from real_models import (PIG_TOKEN, SAM2_CONFIG, DesignedDetections, grounding_dino_model, grounding_dino_processor,
                         sam2_model)
from vexo_pipeline.models import TrackingModels, TrackingModelsFromDisk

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


@dataclass(frozen=True)
class PredictorWithoutImages:
    """Factory of an image predictor that cannot take an image: the overlap review fails when it calls it."""

    def __call__(self):
        return object()
