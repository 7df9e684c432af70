"""The main job on real recordings with the caller's real models, loaded from disk.

Grounding DINO comes from a local folder (as written by `save_pretrained`), SAM2
from a configuration name and a checkpoint file; each worker of the local Dask
cluster loads them once. The first recording found is cut into windows of
--minutes by `vexo extract`; `vexo track` seeds the first window, propagates
the seed masks with the SAM2 video predictor, cleans and writes them, and
seeds every later window from the one before; `vexo review` writes the review
pages. Nothing is downloaded.
"""
import os

import torch

from demo_pipeline import run_pipeline
from vexo_pipeline import ExtractSettings
from vexo_pipeline.models import Sam2ImageFromDisk, TrackingModelsFromDisk


def add_arguments(parser):
    models = parser.add_argument_group("real models (all three turn this mode on; FOLDER is then the recordings)")
    models.add_argument("--detector", metavar="DIR", help="Grounding DINO folder (processor and model)")
    models.add_argument("--sam2-config", metavar="CFG", help='SAM2 configuration, e.g. "configs/sam2.1/sam2.1_hiera_t.yaml"')
    models.add_argument("--sam2-checkpoint", metavar="CKPT", help="SAM2 checkpoint file")
    models.add_argument("--sam2-override", metavar="KEY=VALUE", action="append", default=[],
                        help="extra configuration override for SAM2, may be repeated")
    models.add_argument("--output", metavar="DIR", help="folder for frames, annotation files and the review (default: ./demo-output)")
    models.add_argument("--pen", metavar="JSON", help="pen outline file (default: the whole frame)")
    models.add_argument("--pigs", type=int, default=10, help="pigs in the pen (default 10)")
    models.add_argument("--minutes", type=float, default=0.1, help="length of each window in minutes (default 0.1)")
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


def main(args, work):
    """The main job on the first recording found, with the models loaded from disk on every worker."""
    recordings = args.folder
    folders = sorted(name for name in os.listdir(recordings) if os.path.isdir(os.path.join(recordings, name)))
    settings = ExtractSettings(recordings, os.path.join(work, "frames"), folders=tuple(folders) + (".",),
                               sample_step=0, top_n=1, time_step=args.minutes,
                               resize_dim=(0, args.frame_height) if args.frame_height else None,
                               crop=not args.no_crop)
    overrides = tuple(args.sam2_override)
    checkpoint = os.path.abspath(args.sam2_checkpoint)
    models = TrackingModelsFromDisk(os.path.abspath(args.detector), args.sam2_config, checkpoint, overrides,
                                    args.device)
    track_options = {"pigs": args.pigs, "seed_step": args.seed_step,
                     "pen": os.path.abspath(args.pen) if args.pen else None}
    run_pipeline(work, settings, models, track_options,
                 review_factory=Sam2ImageFromDisk(args.sam2_config, checkpoint, overrides, args.device))
