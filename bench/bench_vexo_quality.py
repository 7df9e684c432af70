"""How good the tracks are on a pen whose paths are known: `vexo run` with the demo's stand-in models, scored
by `vexo evaluate` against the plan.

The recording is the planned pen of examples/planned_pen.py: ten pigs, two of
them crossing, two touching across a window seam, one lying still, one walked
over and hidden by another for a few frames; FRAMES frames at 25 fps, cut
into windows of 0.01 minutes (15 frames), every frame extracted. It is tracked
with the demo's settings on a local cluster of two single-threaded workers,
every window exported as CVAT would get it, labelled from the plan in every
frame, and scored: HOTA, IDF1, MOTA, identity switches per pig-hour and the
seam score, the regression figures for any change to seeding, matching or
refinement. The scoring's own time is printed against the tracking's.

    scripts/bench vexo_quality [FRAMES] [FOLDER]   (default: 90; FOLDER keeps the files to look into)
"""
import contextlib
import json
import os
import sys
import tempfile
import time
from pathlib import Path

EXAMPLES = str(Path(__file__).resolve().parents[1] / "examples")
sys.path.insert(0, EXAMPLES)
os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [EXAMPLES, os.environ.get("PYTHONPATH")]))  # the workers'

from distributed import Client, LocalCluster  # noqa: E402
from pipeline_standins import StandinModels  # noqa: E402
from planned_pen import evaluate_against_plan, planned_ellipses, write_planned_recording  # noqa: E402
from vexo_pipeline import ExtractSettings, RunSettings, TrackSettings, run_study  # noqa: E402
from vexo_pipeline.evaluate.command import score_table  # noqa: E402

VIDEO = "Camera61_2_20230615083000"
PEN_W, PEN_H = 575, 720  # the crop, 1150 x 1440, at a frame height of 720


def main(frames, keep=None):
    with (contextlib.nullcontext(keep) if keep else tempfile.TemporaryDirectory(prefix="bench-vexo-quality-")) as work:
        recordings = os.path.join(work, "recordings", "week1")
        os.makedirs(recordings)
        write_planned_recording(os.path.join(recordings, f"{VIDEO}.mp4"), frames)
        pen = os.path.join(work, "pen.json")
        with open(pen, "w") as file:
            json.dump({"shapes": [{"label": "pen", "points": [[5, 5], [PEN_W - 5, 5], [PEN_W - 5, PEN_H - 5],
                                                               [5, PEN_H - 5]]}]}, file)
        out = os.path.join(work, "out")
        extract = ExtractSettings(os.path.dirname(recordings), os.path.join(out, "frames"), sample_step=0,
                                  time_step=0.01, resize_dim=(0, PEN_H))
        track = TrackSettings(extract.output, out, pigs=10, seed_step=5, pen=pen, stack_min_frame=0,
                              stack_min_count=3)
        with LocalCluster(n_workers=2, threads_per_worker=1, host="127.0.0.1", dashboard_address=":0") as cluster, \
                Client(cluster) as client:
            started = time.perf_counter()
            run_study(RunSettings(extract, track), StandinModels(), client=client)
            tracking = time.perf_counter() - started
        started = time.perf_counter()
        report = evaluate_against_plan(out, work, planned_ellipses)
        scoring = time.perf_counter() - started
    print(f"The planned pen: {frames} frames of ten pigs, tracked by vexo run with the stand-in models")
    print(score_table(report.rows))
    for switch in report.switches:
        print(f"  switch: frame {switch['frame']} ({switch['window']}, frame {switch['window_frame']}): pig "
              f"{switch['pig']} from tracked {switch['tracked_before']} to {switch['tracked_after']}")
    lost = {}
    for loss in report.seam_losses:
        lost.setdefault(loss["window_after"], []).append(str(loss["pig"]))
    for window, pigs in lost.items():
        print(f"  lost at the seam into {window}: pigs {' '.join(pigs)}")
    print(f"tracking {tracking:.1f} s, export and scoring {scoring:.1f} s ({tracking / scoring:.1f}x faster)")


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 90, sys.argv[2] if len(sys.argv) > 2 else None)
