"""The standard multi-object tracking scores of labelled frames, by TrackEval's metric classes.

A sequence is the labelled frames of a span, each with its ground truth pig
ids, its tracked ids and their similarity matrix (IoU); the metrics are fed
these in memory. Spans are combined per camera and over all as TrackEval
combines sequences.
"""
from dataclasses import dataclass

import numpy as np

MATCH_THRESHOLD = 0.5   # the IoU from which a ground truth pig and a tracked one can be matched (CLEAR, Identity)
COLUMNS = ("HOTA", "DetA", "AssA", "IDF1", "IDP", "IDR", "MOTA", "IDSW", "Frag")


@dataclass(frozen=True)
class LabelledFrames:
    """A span's labelled frames in order: per frame, its ground truth ids, tracked ids and IoU matrix."""
    frames: tuple         # the span's frame indices
    ground_truth: tuple   # per frame, a list of pig ids
    tracked: tuple        # per frame, a list of tracked ids
    similarity: tuple     # per frame, an array (ground truth x tracked)

    @property
    def pigs_per_frame(self):
        return float(np.mean([len(ids) for ids in self.ground_truth]))


class MetricsMissing(ImportError):
    """TrackEval, an optional dependency, is not installed."""


def _metrics():
    try:
        from trackeval.metrics import CLEAR, HOTA, Identity
    except ImportError as error:
        # An extra of its own: TrackEval asks for the full OpenCV build, whose files the headless one shares.
        raise MetricsMissing("vexo evaluate scores with TrackEval's metric classes, which are not installed: "
                             "pip install 'vexo_utils[evaluate]' (or trackeval)") from error
    config = {"THRESHOLD": MATCH_THRESHOLD, "PRINT_CONFIG": False}
    return {"HOTA": HOTA({"PRINT_CONFIG": False}), "CLEAR": CLEAR(config), "Identity": Identity(config)}


def sequence_scores(labelled):
    """TrackEval's results of one sequence: metric name -> its result dict."""
    data = _sequence_data(labelled)
    return {name: metric.eval_sequence(data) for name, metric in _metrics().items()}


def combined_scores(results):
    """Several sequences' results (as sequence_scores gives them) combined into one."""
    return {name: metric.combine_sequences({str(key): result[name] for key, result in enumerate(results)})
            for name, metric in _metrics().items()}


def summary(result):
    """The reported numbers of a result: HOTA, DetA and AssA averaged over their IoU thresholds."""
    hota, clear, identity = result["HOTA"], result["CLEAR"], result["Identity"]
    return {"HOTA": float(np.mean(hota["HOTA"])), "DetA": float(np.mean(hota["DetA"])),
            "AssA": float(np.mean(hota["AssA"])), "IDF1": float(identity["IDF1"]), "IDP": float(identity["IDP"]),
            "IDR": float(identity["IDR"]), "MOTA": float(clear["MOTA"]), "IDSW": int(clear["IDSW"]),
            "Frag": int(clear["Frag"])}


def _sequence_data(labelled):
    """TrackEval's sequence: ids numbered 0, 1, ... in order of first sight."""
    gt_number, tracked_number = _numbering(labelled.ground_truth), _numbering(labelled.tracked)
    return {"num_timesteps": len(labelled.frames), "num_gt_ids": len(gt_number),
            "num_tracker_ids": len(tracked_number),
            "num_gt_dets": sum(len(ids) for ids in labelled.ground_truth),
            "num_tracker_dets": sum(len(ids) for ids in labelled.tracked),
            "gt_ids": [np.array([gt_number[pig] for pig in ids], dtype=int) for ids in labelled.ground_truth],
            "tracker_ids": [np.array([tracked_number[pig] for pig in ids], dtype=int) for ids in labelled.tracked],
            "similarity_scores": [np.asarray(scores, dtype=float) for scores in labelled.similarity]}


def _numbering(frames):
    numbers = {}
    for ids in frames:
        for pig in ids:
            numbers.setdefault(pig, len(numbers))
    return numbers
