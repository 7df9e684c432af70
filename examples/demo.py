"""The main job on a synthetic recording (no camera, detector or GPU needed), through the pipeline package.

A recording of ten pigs in a pen with an orange crop marker is cut into frames
by `vexo extract`, tracked window by window by `vexo track` with stand-ins for
the caller's detector, segmenter and video predictor (handed in through the
model factory), reviewed by `vexo review` and measured by `vexo measure` (a
row per pig per second and per hour, with pictures), all on a local Dask
cluster. The files stay in FOLDER (default ./demo-output); the demo ends by
scoring the tracks against the pigs' known paths (`vexo export`, then
`vexo evaluate`).
"""
import argparse
import json
import os
import time

import cv2
import numpy as np
import pandas as pd
import pyarrow.parquet as pq

import demo_real_models
import vexo_utils as vu
from demo_pipeline import run_pipeline, step
from pipeline_standins import FLOOR_BGR, PIG_BGR, AppearanceStandin, StandinModels
from planned_pen import evaluate_against_plan
from vexo_pipeline import ExtractSettings, measure_study
from vexo_pipeline.evaluate.command import score_table

FULL_W, FULL_H, FPS, FRAMES = 2560, 1440, 25, 40
MARKER_X = 1200          # the crop keeps x from MARKER_X - 50 to 2300
CROP_X0, CROP_X1 = MARKER_X - 50, 2300


# Pig 1 walks onto pig 0 and back: frame -> how far it has come (the two touch beyond 100 px).
PIG1_VISIT = {3: 60, 4: 120, 5: 160, 6: 160, 7: 160, 8: 160, 9: 160, 10: 100, 11: 50}


def pig_centers(frame_number):
    """Ten pigs in two columns inside the crop, drifting a little to the right; pig 1 visits pig 0."""
    drift = 2 * frame_number
    centers = [(CROP_X0 + 300 + 560 * (k % 2) + drift, 160 + 280 * (k // 2)) for k in range(10)]
    centers[1] = (centers[1][0] - PIG1_VISIT.get(frame_number, 0), centers[1][1])
    return centers


def write_recording(path):
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"mp4v"), FPS, (FULL_W, FULL_H))
    for number in range(FRAMES):
        frame = np.full((FULL_H, FULL_W, 3), FLOOR_BGR, np.uint8)
        cv2.rectangle(frame, (MARKER_X, 300), (MARKER_X + 60, 800), (0, 140, 255), -1)  # orange marker
        for cx, cy in pig_centers(number):
            cv2.ellipse(frame, (cx, cy), (230, 105), 0, 0, 360, PIG_BGR, -1)
        writer.write(frame)
    writer.release()


def write_pen_file(path, width, height):
    pen = [[5, 5], [width - 5, 5], [width - 5, height - 5], [5, height - 5]]
    with open(path, "w") as file:
        json.dump({"shapes": [{"label": "pen", "points": pen}]}, file)


def intersections_step():
    step("Intersection table: native against a plain NumPy loop")
    masks = {f"Box{k}": np.zeros((720, 1070), np.uint8) for k in range(10)}
    for k, mask in enumerate(masks.values()):
        cv2.ellipse(mask, (110 + 212 * (k % 5), 200 + 300 * (k // 5)), (115, 140), 0, 0, 360, 1, -1)
    areas = {key: int(np.count_nonzero(mask)) for key, mask in masks.items()}

    def numpy_table():
        keys = list(masks)
        table = np.zeros((len(keys), len(keys)))
        for i, key_i in enumerate(keys):
            for j, key_j in enumerate(keys[:i]):
                common = np.count_nonzero(masks[key_i] * masks[key_j])
                table[i, j] = common / areas[key_i] * 100
                table[j, i] = common / areas[key_j] * 100
        return pd.DataFrame(table, index=keys, columns=keys)

    def best_of(func):
        times = []
        for _ in range(7):
            start = time.perf_counter()
            func()
            times.append(time.perf_counter() - start)
        return min(times)

    native = best_of(lambda: vu.intersection_between_masks(masks, areas))
    plain = best_of(numpy_table)
    with pd.option_context("display.width", 200, "display.precision", 2):
        print(vu.intersection_between_masks(masks, areas))
    print(f"native {native * 1e3:.2f} ms, plain NumPy {plain * 1e3:.2f} ms: {plain / native:.1f}x faster")


def evaluation_step(work):
    step("vexo export and vexo evaluate: the tracks against the pigs' known paths")
    report = evaluate_against_plan(os.path.join(work, "annotations"), work,
                                   lambda frame: [(x, y, 230, 105) for x, y in pig_centers(frame)],
                                   crop=(CROP_X0, 0, CROP_X1, FULL_H), fps=FPS, review=os.path.join(work, "review"))
    print(score_table(report.rows))
    print(f"every switch and seam loss: file://{os.path.abspath(os.path.join(report.out, 'switches.html'))}")


def write_zones_file(path):
    """A feeder along the top left and a drinker at the bottom right of the cropped frames (575 x 720)."""
    zones = {"feeder": [[5, 5], [280, 5], [280, 200], [5, 200]],
             "drinker": [[290, 500], [570, 500], [570, 715], [290, 715]]}
    with open(path, "w") as file:
        json.dump({"shapes": [{"label": name, "points": points} for name, points in zones.items()]}, file)


def measures_step(work):
    step("vexo measure: a row per pig per second, per hour, and their pictures")
    zones = os.path.join(work, "zones.json")
    write_zones_file(zones)
    measures = os.path.join(work, "measures")
    report = measure_study(os.path.join(work, "annotations"), measures, zones={"": zones}, fps=FPS, workers=2)
    table = pq.read_table(os.path.join(measures, "per_second")).to_pandas()
    per_pig = table.groupby("pig").agg(seconds=("time", "size"), distance=("distance", "sum"),
                                       feeder=("zone_feeder", "sum"), drinker=("zone_drinker", "sum"),
                                       contacts=("contacts", "max"))
    print(per_pig.round(1).to_string())
    print(f"{report.chains} chains measured ({report.rows} rows); tables and pictures: "
          f"file://{os.path.abspath(os.path.join(measures, 'index.html'))}")


def main(work):
    intersections_step()
    step("A synthetic recording of ten pigs")
    recordings = os.path.join(work, "recordings")
    os.makedirs(os.path.join(recordings, "week1"), exist_ok=True)
    write_recording(os.path.join(recordings, "week1", "Camera61_2_20230615083000.mp4"))
    pen_path = os.path.join(work, "pen.json")
    write_pen_file(pen_path, 1070, 720)
    print(f"recording: {recordings}/week1/Camera61_2_20230615083000.mp4; pen: {pen_path}")
    settings = ExtractSettings(recordings, os.path.join(work, "frames"), sample_step=0, time_step=0.01,
                               resize_dim=(0, 720))
    run_pipeline(work, settings, StandinModels(), {"pigs": 10, "seed_step": 5, "pen": pen_path,
                                                   "stack_min_frame": 0, "stack_min_count": 3},
                 review_factory=AppearanceStandin())
    measures_step(work)
    evaluation_step(work)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="The main job on a synthetic recording with stand-in models, "
                                                 "or on real recordings with real models, through the pipeline "
                                                 "package on a local Dask cluster.")
    parser.add_argument("folder", nargs="?", metavar="FOLDER",
                        help="stand-ins: folder that keeps the demo's files (default: ./demo-output)")
    demo_real_models.add_arguments(parser)
    args = parser.parse_args()
    if demo_real_models.real_mode(parser, args):
        demo_real_models.main(args, args.output or "demo-output")
    else:
        main(args.folder or "demo-output")
