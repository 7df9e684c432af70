"""`vexo track`'s options and how the command line calls track_study; the tracking options `vexo run` shares."""
import argparse
import json
import os
import re

from vexo_pipeline.models import TrackingModelsFromDisk
from vexo_pipeline.options import (BadInput, add_engine_options, add_model_options, check_detector, check_sam2,
                                   dashboard_printer, not_negative, positive, report_failures)
from vexo_pipeline.track.driver import TrackSettings, track_study


TRACK_HELP = """\
Track every window that vexo extract wrote, with the caller's detector and SAM2 models, on Dask.

A chain is one camera's windows of one date in time order. Its first window is
seeded by the initializer (the detector and image predictor find --pigs pigs
inside the pen); each later window by the matcher from the previous window's
annotation files (stacked boxes removed), or by the initializer again when the
matcher fails. The seed masks are propagated with the SAM2 video predictor,
cleaned by one Mask_Refinement per chain and written as frame annotation files
(output_pp_<n>.json) into ANNOTATIONS/<date>/<video>/<window>/. Chains run in
parallel; each worker loads the models once. Complete windows are skipped, so
a rerun resumes every chain where it stopped. The run summary is
ANNOTATIONS/vexo-track-summary.csv, the printed lines go to
ANNOTATIONS/vexo-track-<time>.log; a window that fails is listed there and the
exit status is 1.
"""


def add_commands(commands):
    command = commands.add_parser("track", help="seed, propagate, clean and write every window's masks",
                                  description=TRACK_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("frames", metavar="FRAMES", help="the folder vexo extract wrote")
    command.add_argument("annotations", metavar="ANNOTATIONS", help="folder the annotation files are written under")
    add_model_options(command, detector=True)
    seeding = command.add_argument_group("seeding")
    command.add_argument("--side", choices=["right", "left"], default="right",
                         help="track the windows' right_cropped_frames or left_cropped_frames folders (vexo extract "
                              "--side); each side is its own pen and needs its own ANNOTATIONS (default: "
                              "%(default)s)")
    seeding.add_argument("--pigs", type=positive(int), default=10, metavar="N",
                         help="pigs in every pen (default: %(default)s)")
    seeding.add_argument("--seed-step", type=positive(int), default=10, metavar="N",
                         help="frames between the initializer's attempts (default: %(default)s)")
    seeding.add_argument("--pen", action="append", default=[], metavar="[CAMERA=]JSON",
                         help="pen outline file: JSON for every camera, or CAMERA=JSON for one camera; may be "
                              "repeated (default: the whole frame)")
    seeding.add_argument("--stack-min-frame", type=not_negative(int), default=500, metavar="N",
                         help="stacked boxes: only frames after the N-th of a window count (default: %(default)s)")
    seeding.add_argument("--stack-area", type=not_negative(int), default=100, metavar="PX",
                         help="stacked boxes: a mask of at most PX pixels is small (default: %(default)s)")
    seeding.add_argument("--stack-min-count", type=not_negative(int), default=100, metavar="N",
                         help="stacked boxes: a box small in more than N frames is dropped (default: %(default)s)")
    add_engine_options(command)
    command.set_defaults(run=run_track, writes_to="annotations")


def check_pen(path):
    """Refuses a pen file whose first shape's points are not a list of (x, y) pairs."""
    try:
        with open(path) as file:
            points = json.load(file)["shapes"][0]["points"]
        if len(points) < 3 or not all(len(point) == 2 and all(isinstance(v, (int, float)) for v in point)
                                      for point in points):
            raise ValueError("its first shape needs at least three (x, y) points")
    except OSError as error:
        raise BadInput(f"cannot read the pen file {path}: {error.strerror}") from None
    except (ValueError, KeyError, IndexError, TypeError) as error:
        raise BadInput(f"the pen file {path} does not parse: {error}") from None
    return os.path.abspath(path)


def pens_of(values):
    """(pen for every camera, ((camera, pen), ...)) from the --pen values."""
    every, cameras = None, {}
    for value in values:
        camera, separator, path = value.partition("=")
        if separator and re.fullmatch(r"\d+", camera):
            cameras[camera] = check_pen(path)
        elif every is None:
            every = check_pen(value)
        else:
            raise BadInput("--pen JSON (for every camera) is given twice")
    return every, tuple(sorted(cameras.items()))


def track_settings(arguments):
    frames, annotations = os.path.abspath(arguments.frames), os.path.abspath(arguments.annotations)
    if not os.path.isdir(frames):
        raise BadInput(f"FRAMES is not a folder: {arguments.frames}")
    if os.path.exists(annotations) and not os.path.isdir(annotations):
        raise BadInput(f"ANNOTATIONS exists and is not a folder: {arguments.annotations}")
    if os.path.commonpath([frames, annotations]) in (frames, annotations):
        raise BadInput("ANNOTATIONS and FRAMES must be separate folders, neither inside the other")
    return tracking_settings(arguments, frames, annotations, arguments.side)


def tracking_settings(arguments, frames, annotations, side):
    """The tracking options of `vexo track` (and `vexo run`) for these folders."""
    pen, camera_pens = pens_of(arguments.pen)
    return TrackSettings(frames, annotations, pigs=arguments.pigs, seed_step=arguments.seed_step, pen=pen,
                         camera_pens=camera_pens, stack_min_frame=arguments.stack_min_frame,
                         stack_area=arguments.stack_area, stack_min_count=arguments.stack_min_count, side=side)


def tracking_models(arguments):
    """The model factory of --detector and the SAM2 options, once they are checked."""
    check_detector(arguments.detector)
    check_sam2(arguments.sam2_config, arguments.sam2_checkpoint)
    return TrackingModelsFromDisk(os.path.abspath(arguments.detector), arguments.sam2_config,
                                  os.path.abspath(arguments.sam2_checkpoint), tuple(arguments.sam2_override),
                                  arguments.device)


def run_track(arguments):
    settings = track_settings(arguments)
    factory = tracking_models(arguments)
    report = track_study(settings, factory, scheduler=arguments.scheduler, workers=arguments.workers,
                         on_start=dashboard_printer(arguments))
    print(f"{report.tracked} windows tracked ({report.propagated} frames propagated); "
          f"summary: {report.summary_path}; log: {report.log_path}")
    return report_failures("track", report.failures, report.log_path)
