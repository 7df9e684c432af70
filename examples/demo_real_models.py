"""The pipeline on real recordings with the caller's real models, loaded from disk.

Grounding DINO comes from a local folder (as written by `save_pretrained`), SAM2
from a configuration name and a checkpoint file. The first two windows of the
first recording are cut into frames; the first is seeded, its seed masks are
propagated with the SAM2 video predictor and written as frame annotation files;
the clip is loaded back and its best last frame seeds the second window.
Nothing is downloaded.
"""
import contextlib
import io
import json
import os
import sys
import warnings

import cv2
import numpy as np
import torch
from tqdm import tqdm

import vexo_utils as vu
from vexo_pipeline.annotation_files import detection

BOX_KEYS = 10  # tracks the continuity steps know: Box0 to Box9


def add_arguments(parser):
    models = parser.add_argument_group("real models (all three turn this mode on; FOLDER is then the recordings)")
    models.add_argument("--detector", metavar="DIR", help="Grounding DINO folder (processor and model)")
    models.add_argument("--sam2-config", metavar="CFG", help='SAM2 configuration, e.g. "configs/sam2.1/sam2.1_hiera_t.yaml"')
    models.add_argument("--sam2-checkpoint", metavar="CKPT", help="SAM2 checkpoint file")
    models.add_argument("--sam2-override", metavar="KEY=VALUE", action="append", default=[],
                        help="extra configuration override for SAM2, may be repeated")
    models.add_argument("--output", metavar="DIR", help="folder for frames and annotation files (default: temporary)")
    models.add_argument("--pen", metavar="JSON", help="pen outline file (default: the whole frame)")
    models.add_argument("--pigs", type=int, default=10, help="pigs in the pen (default 10)")
    models.add_argument("--minutes", type=float, default=0.1, help="length of each of the two clips (default 0.1)")
    models.add_argument("--frame-height", type=int, default=720,
                        help="frames are resized to this height; 0 keeps their size (default 720)")
    models.add_argument("--seed-step", type=int, default=10, help="frames between seeding attempts (default 10)")
    models.add_argument("--no-crop", action="store_true", help="keep whole frames (no crop marker in view)")
    models.add_argument("--device", default="cuda" if torch.cuda.is_available() else "cpu")


def real_mode(parser, args):
    """Whether the options ask for the real models; refuses a half-given set."""
    given = [args.detector, args.sam2_config, args.sam2_checkpoint]
    if any(given) and not (all(given) and args.folder):
        parser.error("the real models need FOLDER (the recordings), --detector, --sam2-config and --sam2-checkpoint")
    return all(given)


def step(title):
    print(f"\n=== {title}", flush=True)


class ExtractionProgress(io.TextIOBase):
    """Stands in for standard output while frames are extracted: every "Processing frame"
    line advances the progress bar, other lines are shown as they are."""

    def __init__(self, bar, out):
        self.bar, self.out, self.pending = bar, out, ""

    def write(self, text):
        self.pending += text
        *lines, self.pending = self.pending.split("\n")
        for line in lines:
            if line.startswith("Processing frame "):
                self.bar.update(1)
            else:
                self.bar.write(line, file=self.out)
        return len(text)


def extract_clips(recordings, work, minutes, crop, height):
    """The first two windows of the first catalogued recording, as lists of frame paths."""
    sub_dirs = sorted(name for name in os.listdir(recordings) if os.path.isdir(os.path.join(recordings, name)))
    table = vu.VideoMetadata(recordings, sub_dirs + ["."], sample_step=0).get_filtered_video_dataframe()
    if table.empty:
        raise SystemExit(f"no recording named like Camera61_2_20230615083000.mp4 in {recordings}")
    row = table.iloc[0]
    processor = vu.VideoProcessor(resize_dim=(0, height) if height else None)
    clips = []
    for start in (0, minutes):
        folder = os.path.join(work, "frames", row["Video Name"], f"{start}min_to_{start + minutes}min")
        with tqdm(desc=f"frames extracted, {start} to {start + minutes} min", unit="frame") as bar:
            with contextlib.redirect_stdout(ExtractionProgress(bar, sys.stdout)):
                processor.crop_video_to_frames(row["File Path"], folder, start, start + minutes, row["Camera Number"],
                                               crop)
        clips.append(folder)
    return clips


def frame_paths(folder):
    return sorted(vu.list_all_files(folder, ".jpg"))


def whole_frame_pen(path, frame):
    height, width = cv2.imread(frame).shape[:2]
    with open(path, "w") as file:
        json.dump({"shapes": [{"label": "pen", "points": [[0, 0], [width, 0], [width, height], [0, height]]}]}, file)
    return path


def load_detector(folder, device):
    from transformers import AutoModelForZeroShotObjectDetection, AutoProcessor

    processor = AutoProcessor.from_pretrained(folder, local_files_only=True)
    model = AutoModelForZeroShotObjectDetection.from_pretrained(folder, local_files_only=True)
    return processor, model.to(device).eval()


def load_sam2(config, checkpoint, overrides, device):
    """The SAM2 image predictor and video predictor of one checkpoint."""
    with warnings.catch_warnings():  # the package still uses the deprecated torch.jit.script
        warnings.simplefilter("ignore", FutureWarning)
        from sam2.build_sam import build_sam2, build_sam2_video_predictor
        from sam2.sam2_image_predictor import SAM2ImagePredictor

        image_predictor = SAM2ImagePredictor(build_sam2(config, checkpoint, device=device,
                                                        hydra_overrides_extra=overrides))
    # The image predictor's feature sizes assume the usual 1024-pixel input; follow the model's own size.
    size = image_predictor.model.image_size
    image_predictor._bb_feat_sizes = [(size // stride,) * 2 for stride in (4, 8, 16)]
    video_predictor = build_sam2_video_predictor(config, checkpoint, device=device, hydra_overrides_extra=overrides)
    return image_predictor, video_predictor


def propagate(video_predictor, clip_folder, seed_index, seed_masks):
    """Frame index -> (object id -> H x W bool mask) from the seed frame to the clip's end."""
    state = video_predictor.init_state(video_path=clip_folder)
    for object_id, mask in enumerate(seed_masks, start=1):
        video_predictor.add_new_mask(state, frame_idx=seed_index, obj_id=object_id, mask=np.asarray(mask) > 0)
    segments = {}
    # the predictor shows its own progress bar
    for frame_idx, object_ids, logits in video_predictor.propagate_in_video(state, start_frame_idx=seed_index):
        segments[frame_idx] = {object_id: (logits[k, 0] > 0).cpu().numpy() for k, object_id in enumerate(object_ids)}
    return segments


def write_annotations(segments, frames, folder):
    os.makedirs(folder, exist_ok=True)
    for frame_idx, masks in tqdm(sorted(segments.items()), desc="annotation files written", unit="file"):
        document = {"image_path": frames[frame_idx],
                    "detections": [detection(object_id, mask) for object_id, mask in masks.items()]}
        with open(os.path.join(folder, f"output_pp_{frame_idx}.json"), "w") as file:
            json.dump(document, file)


def main(args, work):
    step("Catalogue and frame extraction (first two windows of the first recording)")
    first_folder, second_folder = extract_clips(args.folder, work, args.minutes, not args.no_crop,
                                                 args.frame_height)
    first_clip, second_clip = frame_paths(first_folder), frame_paths(second_folder)
    print(f"{len(first_clip)} + {len(second_clip)} frames written")

    step("Loading the models")
    processor, detector = load_detector(args.detector, args.device)
    image_predictor, video_predictor = load_sam2(args.sam2_config, args.sam2_checkpoint, args.sam2_override,
                                                 args.device)
    pen = args.pen or whole_frame_pen(os.path.join(work, "pen.json"), first_clip[0])

    step("First-frame seeding")
    masks, labels, seed_index, overlay = vu.initializer(first_folder, first_clip, processor, detector, args.device,
                                                        image_predictor, step=args.seed_step,
                                                        close_set_num=args.pigs, custom_pen_json_path=pen)
    if masks is None:
        print(f"no tried frame of the first clip holds {args.pigs} separate pigs; stopping here")
        return
    overlay.save(os.path.join(work, "seed_overlay.png"))
    print(f"seeded {len(masks)} pigs on frame {seed_index}; overlay saved to {work}/seed_overlay.png")

    step("Propagating the seed masks with the video predictor")
    segments = propagate(video_predictor, first_folder, seed_index, masks)
    annotations = os.path.join(work, "annotations", "clip0")
    write_annotations(segments, first_clip, annotations)

    step("Clip loading")
    last_frame, clip = vu.get_vexo_annotation_data(None, save_dir_base=annotations)
    print(f"loaded {len(clip)} frames; last frame {last_frame['frame_index']} holds "
          f"{len(last_frame['masks_dict'])} masks")
    stacked = vu.find_boxes_with_small_area_from_last_video(clip, min_frame_id=0, area_threshold=100, min_count=3)
    print("stacked boxes:", stacked)

    step("Seeding the next clip from the best last frame")
    absent = [f"Box{k}" for k in range(args.pigs, BOX_KEYS)]  # a pen of fewer pigs tracks fewer boxes
    new_masks, _, keep_box, best, failed = vu.matcher(clip, second_clip, image_predictor=image_predictor,
                                                      remove_stack_box=stacked + absent)
    if not failed:
        print(f"{len(new_masks)} masks carried over from frame {best['frame_index']}; tracks kept: {keep_box}")
