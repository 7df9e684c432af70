"""The pipeline's steps on a synthetic recording (no camera, detector or GPU needed).

A recording of ten pigs in a pen with an orange crop marker is catalogued and cut
into frames; the first clip is seeded with stand-in detector and segmenter
objects, a stand-in tracking run is cleaned by the mask refinement before its
annotation files are written, the clip is loaded back and its best last frame
seeds the next clip.
"""
import argparse
import json
import os
import tempfile
import time
import types

import cv2
import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import torch

import demo_real_models
import vexo_utils as vu
from vexo_pipeline.annotation_files import detection
from pipeline_standins import (FLOOR_BGR, PIG_BGR, DetectorModel, DetectorProcessor, ImagePredictor,
                               write_tracking_run)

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


def step(title):
    print(f"\n=== {title}")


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


def pictures_step(work, clip):
    step("Pictures: annotation rendering and intersection heat map")
    position = max(clip, key=lambda k: clip[k]["intersections_df"].to_numpy().max())
    record = clip[position]
    rendering_path = os.path.join(work, f"annotation_frame_{record['frame_index']}.png")
    vu.retrieve_annotation(record["json_path"], rendering_path, box_drawing=True)
    vu.draw_intersection_heatmap(record["intersections_df"])
    heatmap_path = os.path.join(work, f"intersection_heatmap_frame_{record['frame_index']}.png")
    plt.gcf().savefig(heatmap_path, bbox_inches="tight")
    plt.close("all")
    print(f"frame {record['frame_index']} has the largest overlap "
          f"({record['intersections_df'].to_numpy().max():.2f} %)")
    print(f"annotation rendering saved to {rendering_path}")
    print(f"intersection heat map saved to {heatmap_path}")


def appearance_predictor():
    """The caller's image predictor as the overlap review uses it: set_image and a small image encoder
    (randomly initialised, fixed seed) whose feature map describes the crop it is given."""
    torch.manual_seed(0)
    encoder = torch.nn.Conv2d(3, 16, kernel_size=16, stride=16)
    model = types.SimpleNamespace(image_encoder=lambda tensor: {"vision_features": encoder(tensor)})
    return types.SimpleNamespace(set_image=lambda image: None, model=model)


def review_step(clip, work):
    step("Tracking question report and overlap review")
    folder = os.path.join(work, "review")
    os.makedirs(folder, exist_ok=True)
    overlap, vanished, frames, _ = vu.generate_tracking_report(clip, folder)
    print(f"{len(frames)} frames with a high overlap, {len(vanished)} vanished masks; "
          f"report: {os.path.join(folder, 'tracking_question_report.csv')}")
    if frames:
        test_frame, box, episodes, votes = vu.process_overlap_frames(overlap, clip, appearance_predictor())
        print(f"episodes {episodes}; window votes {votes}")
        print(f"overlap review: around frame {test_frame}, {box} most likely took another pig's identity")


def refine_tracking_run(raw_folder, folder, frame_paths, pen_path):
    """Clean the tracked masks with Mask_Refinement, then write the clip's annotation files from them.

    The stand-in tracker is exact where real propagation leaves specks behind, so every third frame gets
    one stray speck on the first pig: the cleaning should remove exactly those.
    """
    height, width = cv2.imread(frame_paths[0]).shape[:2]
    video_segments = {}
    for number in range(len(frame_paths)):
        raw = os.path.join(raw_folder, f"output_pp_{number}.json")
        _, masks, keys = vu.process_json_and_generate_masks(raw, height, width)
        video_segments[number] = {key + 1: mask[None].astype(bool) for key, mask in zip(keys, masks)}
        if number % 3 == 0:
            video_segments[number][1][0, height - 40:height - 34, width // 2:width // 2 + 6] = True
    before = sum(np.count_nonzero(mask) for segments in video_segments.values() for mask in segments.values())
    refiner = vu.Mask_Refinement(custom_pen_json_path=pen_path)
    refiner.process_video_segments(video_segments, r"D:\frames\Camera61_20230615\clip0", frame_paths)
    after = sum(np.count_nonzero(mask) for segments in video_segments.values() for mask in segments.values())
    print(f"refined {len(video_segments)} frames: {before - after} stray pixels removed "
          f"({36 * len(range(0, len(frame_paths), 3))} were added)")

    os.makedirs(folder, exist_ok=True)
    for number, path in enumerate(frame_paths):
        detections = [detection(object_id, mask[0]) for object_id, mask in video_segments[number].items()]
        with open(os.path.join(folder, f"output_pp_{number}.json"), "w") as file:
            json.dump({"image_path": path, "detections": detections}, file)


def main(work):
    intersections_step()

    step("Catalogue and frame extraction")
    os.makedirs(os.path.join(work, "recordings", "week1"), exist_ok=True)
    write_recording(os.path.join(work, "recordings", "week1", "Camera61_2_20230615083000.mp4"))
    table = vu.VideoMetadata(os.path.join(work, "recordings"), ["week1"], sample_step=0).get_filtered_video_dataframe()
    print(table.to_string())
    processor = vu.VideoProcessor(resize_dim=(0, 720), time_step=0.01, output_dir_base=os.path.join(work, "frames"))
    processor.process_videos_to_frames(table)
    clips = sorted(vu.list_all_files(os.path.join(work, "frames"), ".jpg"))
    first_clip = [p for p in clips if "/0min_to_" in p]
    second_clip = [p for p in clips if "/0.01min_to_" in p]
    print(f"{len(first_clip)} + {len(second_clip)} frames written")

    step("First-frame seeding")
    height, width = cv2.imread(first_clip[0]).shape[:2]
    pen_path = os.path.join(work, "pen.json")
    write_pen_file(pen_path, width, height)
    masks, labels, seed_index, overlay = vu.initializer(
        r"D:\frames\Camera61_20230615\clip0", first_clip, DetectorProcessor(), DetectorModel(), "cpu",
        ImagePredictor(), step=5, custom_pen_json_path=pen_path)
    overlay_path = os.path.join(work, "seed_overlay.png")
    overlay.save(overlay_path)
    print(f"seeded {len(masks)} pigs on frame {seed_index}; overlay saved to {overlay_path}")

    step("Tracking run (stand-in), mask refinement and clip loading")
    annotations = os.path.join(work, "annotations", "clip0")
    raw_run = os.path.join(work, "tracking_raw", "clip0")
    write_tracking_run(first_clip[seed_index:], masks, raw_run)
    refine_tracking_run(raw_run, annotations, first_clip[seed_index:], pen_path)
    last_frame, clip = vu.get_vexo_annotation_data(None, save_dir_base=annotations)
    print(f"loaded {len(clip)} frames; last frame {last_frame['frame_index']} holds "
          f"{len(last_frame['masks_dict'])} masks, largest overlap "
          f"{last_frame['intersections_df'].to_numpy().max():.2f} %")
    stacked = vu.find_boxes_with_small_area_from_last_video(clip, min_frame_id=0, area_threshold=100, min_count=3)
    print("stacked boxes:", stacked)

    pictures_step(work, clip)
    review_step(clip, work)

    step("Seeding the next clip from the best last frame")
    new_masks, objects, keep_box, best, failed = vu.matcher(clip, second_clip, image_predictor=ImagePredictor(),
                                                            remove_stack_box=stacked)
    if not failed:
        print(f"{len(new_masks)} masks carried over from frame {best['frame_index']}; tracks kept: {keep_box}")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="The pipeline on a synthetic recording with stand-in models, "
                                                 "or on real recordings with real models.")
    parser.add_argument("folder", nargs="?", metavar="FOLDER",
                        help="stand-ins: folder that keeps the demo's files (default: a temporary folder)")
    demo_real_models.add_arguments(parser)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="vexo_demo_") as folder:
        if demo_real_models.real_mode(parser, args):
            demo_real_models.main(args, args.output or folder)
        else:
            main(args.folder or folder)
