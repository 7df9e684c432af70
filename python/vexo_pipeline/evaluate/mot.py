"""Ground truth as CVAT's "MOT 1.1" export writes it: gt/gt.txt, one box per line.

A line is `frame, id, x, y, width, height, not ignored, class, visibility`
with frames counted from 1 and boxes in pixels; a line whose `not ignored`
is 0 labels its frame but holds no pig.
"""
import csv

from vexo_pipeline.evaluate.cvat import GroundTruthUnreadable
from vexo_pipeline.evaluate.shapes import box_shape


def read_mot(path):
    """Ground truth of a MOT 1.1 gt.txt: ({frame counted from 0: [Shape]}, labelled frames)."""
    frames, labelled = {}, set()
    try:
        with open(path, encoding="utf-8", newline="") as file:
            for number, row in enumerate(csv.reader(file), start=1):
                if not row or not "".join(row).strip():
                    continue
                try:
                    frame, shape = _read_row(row)
                except ValueError as error:
                    raise GroundTruthUnreadable(f"{path}, line {number}: not a MOT 1.1 line: {error}") from None
                labelled.add(frame)
                if shape is not None:
                    frames.setdefault(frame, []).append(shape)
    except (OSError, UnicodeDecodeError) as error:
        raise GroundTruthUnreadable(f"{path} does not read: {error}") from None
    return frames, labelled


def _read_row(row):
    if len(row) < 6:
        raise ValueError(f"{len(row)} fields, not 6 or more")
    frame = int(float(row[0])) - 1
    if frame < 0:
        raise ValueError(f"frame {row[0]} (frames count from 1)")
    pig = str(int(float(row[1])))
    x, y, width, height = (float(value) for value in row[2:6])
    if len(row) > 6 and float(row[6]) == 0:
        return frame, None
    return frame, box_shape(pig, x, y, x + width, y + height)
