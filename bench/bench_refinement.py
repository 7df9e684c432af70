"""Mask refinement of a tracked clip: the native method against the plain version written from its description."""
import pathlib
import sys
import tempfile

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

import vexo_utils as vu  # noqa: E402
from common import median_seconds, report  # noqa: E402
from plain_refinement import PlainRefinement, random_clip, write_pen  # noqa: E402

FRAMES, OBJECTS, SHAPE = 100, 10, (720, 1070)


def fresh(clip):
    """A new mapping over the same mask arrays (the cleaning replaces entries, never changes an array)."""
    return {frame_idx: dict(segments) for frame_idx, segments in clip.items()}


def main():
    clip = random_clip(np.random.default_rng(7), FRAMES, OBJECTS, SHAPE, fragments=(2, 4), scale=3)
    with tempfile.TemporaryDirectory() as folder:
        pen = f"{folder}/pen.json"
        height, width = SHAPE
        write_pen(pen, [[10, 5], [width - 5, 0], [width - 20, height - 1], [0, height - 10]])
        names = [f"frame_{k}.jpg" for k in range(FRAMES)]
        native = median_seconds(
            lambda: vu.Mask_Refinement(custom_pen_json_path=pen).process_video_segments(fresh(clip), "clip", names),
            repeats=5, warmup=1)
        plain = median_seconds(
            lambda: PlainRefinement(custom_pen_json_path=pen).process_video_segments(fresh(clip), "clip", names),
            repeats=3, warmup=0)
    report(f"process_video_segments, {FRAMES} frames x {OBJECTS} objects at {SHAPE[0]} x {SHAPE[1]}, 2-4 fragments",
           [("plain NumPy/OpenCV", plain), ("vexo_utils", native)])


if __name__ == "__main__":
    main()
