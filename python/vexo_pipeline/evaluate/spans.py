"""An exported span: its folder, its manifest, and the ground truth an annotator put beside it.

`vexo export` writes one folder per span of consecutive windows of a chain:

    <span>/images/000000.jpg ...   the frames, in the cropped coordinates of the masks (CVAT's frame i is
                                   the i-th image by name)
    <span>/tracks.xml              the tracks as "CVAT for video 1.1" pre-annotations
    <span>/vexo-span.json          the manifest: each frame's window (DATE/VIDEO/WINDOW) and frame number

CVAT's export, unzipped into the span folder, gives the ground truth:
annotations.xml ("CVAT for video 1.1") or gt/gt.txt ("MOT 1.1").
"""
import json
import os
from dataclasses import dataclass

from vexo_pipeline.evaluate.cvat import GroundTruthUnreadable, read_cvat
from vexo_pipeline.evaluate.mot import read_mot

MANIFEST = "vexo-span.json"
FORMAT = "vexo-cvat-span 1"
IMAGES = "images"
PRE_ANNOTATIONS = "tracks.xml"
CVAT_GROUND_TRUTH = "annotations.xml"
MOT_GROUND_TRUTH = os.path.join("gt", "gt.txt")


class BadGroundTruth(Exception):
    """Ground truth that cannot be scored: no span, a manifest or file that does not read, unknown frames."""


@dataclass(frozen=True)
class Span:
    folder: str
    manifest: dict

    @property
    def name(self):
        return self.manifest["span"]

    @property
    def camera(self):
        return self.manifest["camera"]

    @property
    def size(self):
        return self.manifest["width"], self.manifest["height"]

    @property
    def frames(self):
        """(window DATE/VIDEO/WINDOW, frame number) of each frame, in CVAT's order."""
        return [(frame["window"], frame["frame"]) for frame in self.manifest["frames"]]

    @property
    def windows(self):
        return [window["window"] for window in self.manifest["windows"]]

    @property
    def seconds(self):
        """How long the span's windows last in their recordings."""
        return sum(60 * (window["end"] - window["start"]) for window in self.manifest["windows"])


def manifest(name, camera, source, width, height, every, windows, frames):
    """The manifest of a span: `windows` as (TrackedWindow), `frames` as (window name, frame number, image)."""
    return {"format": FORMAT, "span": name, "camera": camera, "source": source, "width": width, "height": height,
            "every": every,
            "windows": [{"window": window.name, "start": window.minutes[0], "end": window.minutes[1]}
                        for window in windows],
            "frames": [{"window": window, "frame": number, "image": image} for window, number, image in frames]}


def find_spans(ground_truth):
    """The spans under GT: GT itself when it holds a manifest, else each of its folders that holds one."""
    if not os.path.isdir(ground_truth):
        raise BadGroundTruth(f"GT is not a folder: {ground_truth}")
    if os.path.isfile(os.path.join(ground_truth, MANIFEST)):
        return [read_span(ground_truth)]
    spans = [read_span(os.path.join(ground_truth, name)) for name in sorted(os.listdir(ground_truth))
             if os.path.isfile(os.path.join(ground_truth, name, MANIFEST))]
    if not spans:
        raise BadGroundTruth(f"no exported span in {ground_truth}: no {MANIFEST} there or in its folders")
    return spans


def read_span(folder):
    path = os.path.join(folder, MANIFEST)
    try:
        with open(path, encoding="utf-8") as file:
            document = json.load(file)
        span = Span(folder, document)
        if document.get("format") != FORMAT:
            raise ValueError(f"not a manifest of this version ({FORMAT})")
        _ = (span.frames, span.windows, span.seconds, span.name, span.camera)  # each raises when damaged
        if not (isinstance(span.size[0], int) and isinstance(span.size[1], int) and span.frames):
            raise ValueError("no frame size or no frames")
    except (OSError, ValueError, KeyError, TypeError) as error:
        raise BadGroundTruth(f"the span manifest {path} does not read: {error}") from None
    return span


def read_ground_truth(span):
    """({frame: [Shape]}, labelled frames) of the span's ground truth; every frame must be the manifest's."""
    paths = [os.path.join(span.folder, name) for name in (CVAT_GROUND_TRUTH, MOT_GROUND_TRUTH)]
    present = [path for path in paths if os.path.isfile(path)]
    if len(present) != 1:
        found = "both" if present else "neither"
        raise BadGroundTruth(f"the span {span.folder} must hold one ground truth, {CVAT_GROUND_TRUTH} (CVAT for "
                             f"video 1.1) or {MOT_GROUND_TRUTH} (MOT 1.1), and holds {found}")
    try:
        frames, labelled = (read_cvat if present[0] == paths[0] else read_mot)(present[0])
    except GroundTruthUnreadable as error:
        raise BadGroundTruth(str(error)) from None
    unknown = sorted(frame for frame in labelled if frame >= len(span.frames))
    if unknown:
        raise BadGroundTruth(f"{present[0]} labels frame {unknown[0]}, which the span's manifest does not know "
                             f"(it has frames 0 to {len(span.frames) - 1})")
    if not labelled:
        raise BadGroundTruth(f"{present[0]} labels no frame")
    return frames, labelled
