"""`vexo export`'s API: spans of tracked windows written as CVAT tasks, to be corrected into ground truth.

The chosen windows (all, when none are named) are grouped into spans of
consecutive windows of one chain. Each span becomes a folder (see spans.py):
its frames as images, its tracks as pre-annotations, its manifest. A span
is written into a hidden folder beside its place and moved there whole; a
span folder that exists already is never written over (it may hold an
annotator's ground truth).
"""
import json
import math
import os
import shutil
import tempfile
from dataclasses import dataclass, field

import cv2

from vexo_pipeline.evaluate.cvat import cvat_document
from vexo_pipeline.evaluate.shapes import tracked_shapes
from vexo_pipeline.evaluate.spans import IMAGES, MANIFEST, PRE_ANNOTATIONS, manifest
from vexo_pipeline.evaluate.tracked import NotTracked, TrackedStudy
from vexo_pipeline.files import write_text_whole


class SpanExists(Exception):
    """A span's folder exists in DIR already."""


@dataclass
class ExportReport:
    spans: list = field(default_factory=list)   # the span folders written
    frames: int = 0


def export_study(tracked, dest, windows=None, every=10, scratch=None):
    """Writes a CVAT task per span of the chosen windows ('DATE/VIDEO/WINDOW') of the tracked study under `dest`.

    Raises NotTracked for a window the study does not hold, SpanExists for a
    span already in `dest`, both before anything is written.
    """
    if every < 1:
        raise ValueError(f"keyframes every {every} frames: must be 1 or more")
    study = TrackedStudy(tracked)
    chosen = ([study.window(name) for name in windows] if windows
              else [window for chain in study.chains for window in chain])
    if not chosen:
        raise NotTracked(f"no tracked window in {tracked}")
    spans = _spans(chosen)
    for span in spans:
        if os.path.exists(os.path.join(dest, _span_name(span))):
            raise SpanExists(f"{os.path.join(dest, _span_name(span))} exists (it may hold ground truth); remove "
                             "it or export into another folder")
    report = ExportReport()
    for span in spans:
        report.frames += _export_span(study, span, dest, every, scratch)
        report.spans.append(os.path.join(dest, _span_name(span)))
    return report


def _spans(windows):
    """The windows grouped into runs of consecutive windows of one chain, in study order."""
    spans = []
    for window in sorted(set(windows), key=lambda window: (window.chain, window.place)):
        if spans and _follows(spans[-1][-1], window):
            spans[-1].append(window)
        else:
            spans.append([window])
    return spans


def _follows(last, window):
    """Whether `window` comes right after `last` in their chain: a window that was not tracked between
    them (and so carried no identity across) ends the span."""
    if last.chain != window.chain or last.place + 1 != window.place:
        return False
    return last.recording != window.recording or math.isclose(last.minutes[1], window.minutes[0])


def _span_name(span):
    first = span[0]
    return f"{first.date}_{first.recording}_{first.window}"


def _export_span(study, span, dest, every, scratch):
    os.makedirs(dest, exist_ok=True)
    name = _span_name(span)
    staging = tempfile.mkdtemp(dir=dest, prefix=f".{name}.", suffix=".exporting")
    try:
        frames, shapes, size = _write_frames(study, span, staging, scratch)
        width, height = size
        write_text_whole(os.path.join(staging, PRE_ANNOTATIONS), cvat_document(name, width, height, shapes, every))
        document = manifest(name, span[0].camera, os.path.abspath(study.folder), width, height, every, span, frames)
        write_text_whole(os.path.join(staging, MANIFEST), json.dumps(document, indent=1))
        os.rename(staging, os.path.join(dest, name))
    except BaseException:
        shutil.rmtree(staging, ignore_errors=True)
        raise
    return len(frames)


def _write_frames(study, span, staging, scratch):
    """Copies the span's frames into staging/images; (window, frame, image) and the tracked shapes of each."""
    os.makedirs(os.path.join(staging, IMAGES))
    frames, shapes, size = [], [], None
    for window in span:
        with study.frames(window, scratch) as documents:
            for number, document in documents:
                image = os.path.join(IMAGES, f"{len(frames):06d}.jpg")
                size = _check_size(document["image_path"], size, window)
                shutil.copyfile(document["image_path"], os.path.join(staging, image))
                frames.append((window.name, number, image))
                shapes.append(tracked_shapes(document, *size))
    return frames, shapes, size


def _check_size(path, size, window):
    """The (width, height) of the frame image; NotTracked when it does not read or differs from the span's."""
    image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if image is None:
        raise NotTracked(f"the frame {path} of {window.name} does not read as an image")
    found = (image.shape[1], image.shape[0])
    if size is not None and found != size:
        raise NotTracked(f"the frames of one span differ in size: {path} is {found[0]} x {found[1]}, the span's "
                         f"first frame {size[0]} x {size[1]}")
    return found
