"""The `vexo` command: argument parsing, help, exit statuses, the progress bar and the run log.

Exit status 0: all done; 1: the run finished but some work failed (listed on
stderr and in the run log); 2: bad input (one line on stderr, nothing written);
130: interrupted by Ctrl-C, 143: stopped by SIGTERM (the run stops its workers
and writes its log; a rerun goes on where it stopped).
"""
import argparse
import contextlib
import importlib.metadata
import json
import logging
import os
import re
import signal
import sys
import threading
import tomllib

from vexo_pipeline.engine import EngineUnavailable, dashboard_link
from vexo_pipeline.extract import ExtractSettings, NothingToExtract, extract_study
from vexo_pipeline.extract_plan import TimeStepTooShort
from vexo_pipeline.lock import OutputBusy, OutputUnwritable
from vexo_pipeline.models import (Sam2ImageFromDisk, TrackingModelsFromDisk, check_detector_folder,
                                  check_sam2_checkpoint)
from vexo_pipeline.review import CannotReview, review_study
from vexo_pipeline.track import NothingToTrack, TrackSettings, track_study
from vexo_pipeline.run import RunSettings, run_study
from vexo_pipeline.store import StoreError, stores_in
from vexo_pipeline.unpack import UnknownWindow, unpack_study

DESCRIPTION = """\
Track the pigs of a whole study of pen-camera recordings, on Dask: vexo extract
cuts the recordings into cropped frames, one folder per time window; vexo track
follows every pig through those windows with the detector and SAM2 models;
vexo review writes static pages to check the tracking; vexo run extracts and
tracks in one pass, keeping each recording's annotation files in one archive,
and vexo unpack writes them out again. Each runs on a local
cluster (--workers N) or on a running Dask scheduler (--scheduler ADDRESS);
'vexo COMMAND --help' lists a command's options.
"""

EXIT_STATUSES = """\
exit status:
  0    all done
  1    the run finished, but some work failed: listed on stderr and in the run log
  2    bad input: one line on stderr, nothing written
  130  interrupted by Ctrl-C: the run stops its workers and writes its log; a rerun
       goes on where it stopped
  143  stopped by SIGTERM, as by Ctrl-C
"""

BAD_INPUT = (NothingToExtract, NothingToTrack, EngineUnavailable, TimeStepTooShort, OutputBusy, OutputUnwritable)


class BadInput(Exception):
    """Input the command refuses before it writes anything."""


class Terminated(KeyboardInterrupt):
    """SIGTERM: the run stops as on Ctrl-C."""


def main(argv=None):
    parser = _parser()
    arguments, unknown = parser.parse_known_args(argv)
    if unknown:
        arguments.parser.error(f"unrecognized arguments: {' '.join(unknown)}")
    with _terminal(arguments.command), _sigterm_stops_the_run():
        try:
            return arguments.run(arguments)
        except (BadInput, *BAD_INPUT) as error:
            print(f"vexo {arguments.command}: error: {error}", file=sys.stderr)
            return 2
        except KeyboardInterrupt as stop:
            terminated = isinstance(stop, Terminated)
            print(f"vexo {arguments.command}: {'stopped by SIGTERM' if terminated else 'interrupted'}; "
                  "a rerun goes on where this run stopped", file=sys.stderr)
            return 143 if terminated else 130


@contextlib.contextmanager
def _terminal(command):
    """The package's own notes (such as the cluster's start-up) on stderr, as lines of this command."""
    handler = logging.StreamHandler(sys.stderr)
    handler.setFormatter(logging.Formatter(f"vexo {command}: %(message)s"))
    logger = logging.getLogger("vexo_pipeline")
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.INFO)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(level)


@contextlib.contextmanager
def _sigterm_stops_the_run():
    if threading.current_thread() is not threading.main_thread():
        yield
        return
    previous = signal.signal(signal.SIGTERM, _raise_terminated)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


def _raise_terminated(number, frame):
    raise Terminated


class _Parser(argparse.ArgumentParser):
    """Reports a wrong argument as every bad input is reported: one line, exit status 2."""

    def error(self, message):
        self.exit(2, f"{self.prog}: error: {message} (see {self.prog} --help)\n")


def _parser():
    parser = _Parser(prog="vexo", description=DESCRIPTION, epilog=EXIT_STATUSES,
                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    _add_extract(commands)
    _add_track(commands)
    _add_review(commands)
    _add_run(commands)
    _add_unpack(commands)
    for command in commands.choices.values():
        command.epilog = EXIT_STATUSES
        command.set_defaults(parser=command)
    return parser


def _version():
    """The installed distribution's version; in the checkout, its project file's."""
    try:
        return importlib.metadata.version("vexo_utils")
    except importlib.metadata.PackageNotFoundError:
        project = os.path.join(os.path.dirname(__file__), os.pardir, os.pardir, "pyproject.toml")
        try:
            with open(project, "rb") as file:
                return tomllib.load(file)["project"]["version"]
        except (OSError, tomllib.TOMLDecodeError, KeyError):
            return "(version unknown: neither installed nor in its checkout)"


# ---- shared option types and groups ----------------------------------------------------------------

def _number(text):
    """An int for an integer literal, else a float: folder names show the value as the field holds it."""
    try:
        return int(text) if re.fullmatch(r"[+-]?\d+", text) else float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number: {text!r}") from None


def _checked(convert, holds, wording):
    def check(text):
        try:
            value = convert(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
        if not holds(value):
            raise argparse.ArgumentTypeError(f"must be {wording}, got {text}")
        return value
    return check


def _positive(convert):
    return _checked(convert, lambda value: value > 0, "greater than 0")


def _not_negative(convert):
    return _checked(convert, lambda value: value >= 0, "0 or more")


def _time_of_day(text):
    match = re.fullmatch(r"(\d\d):(\d\d):(\d\d)", text)
    if not (match and int(match[1]) <= 23 and int(match[2]) <= 59 and int(match[3]) <= 59):
        raise argparse.ArgumentTypeError(f"not a time of day HH:MM:SS from 00:00:00 to 23:59:59: {text!r}")
    return text


def _add_engine_options(command):
    engine = command.add_argument_group("engine")
    where = engine.add_mutually_exclusive_group()
    where.add_argument("--workers", type=_positive(int), metavar="N",
                       help="worker processes of the local Dask cluster (default: one per core, "
                            f"{os.cpu_count()} here)")
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="run on the Dask scheduler at ADDRESS (e.g. tcp://10.0.0.5:8786) instead; its "
                            "workers must see the input and output folders at the same paths")


def _dashboard_printer(arguments):
    def show(client):
        link = dashboard_link(client, local=arguments.scheduler is None)
        if link:
            print(f"Dask dashboard: {link}", file=sys.stderr)
    return show


def _report_failures(command, failures, log_path):
    for failure in failures:
        print(f"vexo {command}: failed: {failure.what}: {failure.error}", file=sys.stderr)
    if failures:
        print(f"vexo {command}: {len(failures)} failed; the run log is {log_path}", file=sys.stderr)
    return 1 if failures else 0


# ---- vexo extract ----------------------------------------------------------------------------------

EXTRACT_HELP = """\
Cut a study's recordings into cropped frames, one folder per time window, on Dask.

The window folders and frames under OUTPUT are exactly those one sequential
VideoProcessor(...).process_videos_to_frames(VideoMetadata(...).get_filtered_video_dataframe())
writes with the same settings, file for file, whatever the number of workers.
Complete windows are skipped; windows an interrupted run left unfinished are
extracted again whole. Unlike the sequential loop, a window that fails (a
corrupt recording) does not stop the run: every other window is extracted, the
failures are listed at the end and the exit status is 1. The printed lines of
every window go to the run log OUTPUT/vexo-extract-<time>.log in table order.
"""


def _add_extract(commands):
    command = commands.add_parser("extract", help="cut recordings into cropped frames, one folder per window",
                                  description=EXTRACT_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("recordings", metavar="RECORDINGS", help="folder whose subfolders hold the recordings "
                         "(Camera<n>_<n>_<YYYYMMDDhhmmss>.mp4)")
    command.add_argument("output", metavar="OUTPUT", help="folder the window folders are written under")
    found = command.add_argument_group("catalogue")
    found.add_argument("--folders", nargs="+", metavar="NAME",
                       help="subfolders of RECORDINGS to catalogue, in this order (default: every subfolder, "
                            "in sorted order)")
    found.add_argument("--start", type=_time_of_day, default="06:00:00", metavar="HH:MM:SS",
                       help="keep recordings starting after this time of day (default: %(default)s)")
    found.add_argument("--end", type=_time_of_day, default="17:00:00", metavar="HH:MM:SS",
                       help="keep recordings starting before this time of day (default: %(default)s)")
    found.add_argument("--sample-step", type=_not_negative(int), default=3, metavar="N",
                       help="keep every N-th recording of the time window, 0 for all (default: %(default)s)")
    found.add_argument("--top-n", type=int, default=-1, metavar="N",
                       help="keep at most the first N recordings, below 1 for all (default: %(default)s)")
    found.add_argument("--camera", metavar="N", help="keep only this camera's recordings, its number as written "
                       "in the file names (default: every camera)")
    cut = command.add_argument_group("extraction")
    cut.add_argument("--time-step", type=_positive(_number), default=0.1, metavar="MIN",
                     help="window length in minutes, at least one frame of the recordings (default: "
                          "%(default)s)")
    cut.add_argument("--frame-height", type=_positive(int), metavar="H",
                     help="resize frames to H rows, keeping the aspect ratio (default: no resizing)")
    cut.add_argument("--frame-skip", type=_positive(int), default=1, metavar="N",
                     help="write every N-th frame and each window's last (default: %(default)s)")
    cut.add_argument("--side", choices=["right", "left", "marker"], default="right",
                     help="part of the frame kept beside the orange marker: right of it (from just left of "
                          "it), left of it, or the marker's own box (default: %(default)s)")
    cut.add_argument("--no-crop", action="store_true", help="write whole frames, without marker detection")
    _add_engine_options(command)
    command.set_defaults(run=run_extract)


def extract_settings(arguments):
    recordings = os.path.abspath(arguments.recordings)
    output = os.path.abspath(arguments.output)
    if not os.path.isdir(recordings):
        raise BadInput(f"RECORDINGS is not a folder: {arguments.recordings}")
    if os.path.exists(output) and not os.path.isdir(output):
        raise BadInput(f"OUTPUT exists and is not a folder: {arguments.output}")
    if _within(output, recordings):
        raise BadInput(f"OUTPUT must not be RECORDINGS or inside it (a rerun would catalogue the frames as "
                       f"recordings): {arguments.output}")
    side = {"right": False, "left": True, "marker": None}[arguments.side]
    return ExtractSettings(
        recordings=recordings, output=output,
        folders=tuple(arguments.folders) if arguments.folders else None,
        filter_start=arguments.start, filter_end=arguments.end, sample_step=arguments.sample_step,
        top_n=arguments.top_n, camera_number=arguments.camera, time_step=arguments.time_step,
        resize_dim=(0, arguments.frame_height) if arguments.frame_height else None,
        frame_skip=arguments.frame_skip, left_crop=side, crop=not arguments.no_crop)


def _within(folder, parent):
    folder, parent = os.path.realpath(folder), os.path.realpath(parent)
    return os.path.commonpath([folder, parent]) == parent


def run_extract(arguments):
    settings = extract_settings(arguments)
    report = extract_study(settings, scheduler=arguments.scheduler, workers=arguments.workers,
                           on_start=_dashboard_printer(arguments))
    print(f"{report.extracted} windows extracted ({report.frames} frames), {report.skipped} already done; "
          f"log: {report.log_path}")
    return _report_failures("extract", report.failures, report.log_path)


# ---- vexo track ------------------------------------------------------------------------------------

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


def _add_track(commands):
    command = commands.add_parser("track", help="seed, propagate, clean and write every window's masks",
                                  description=TRACK_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("frames", metavar="FRAMES", help="the folder vexo extract wrote")
    command.add_argument("annotations", metavar="ANNOTATIONS", help="folder the annotation files are written under")
    _add_model_options(command, detector=True)
    seeding = command.add_argument_group("seeding")
    command.add_argument("--side", choices=["right", "left"], default="right",
                         help="track the windows' right_cropped_frames or left_cropped_frames folders (vexo extract "
                              "--side); each side is its own pen and needs its own ANNOTATIONS (default: "
                              "%(default)s)")
    seeding.add_argument("--pigs", type=_positive(int), default=10, metavar="N",
                         help="pigs in every pen (default: %(default)s)")
    seeding.add_argument("--seed-step", type=_positive(int), default=10, metavar="N",
                         help="frames between the initializer's attempts (default: %(default)s)")
    seeding.add_argument("--pen", action="append", default=[], metavar="[CAMERA=]JSON",
                         help="pen outline file: JSON for every camera, or CAMERA=JSON for one camera; may be "
                              "repeated (default: the whole frame)")
    seeding.add_argument("--stack-min-frame", type=_not_negative(int), default=500, metavar="N",
                         help="stacked boxes: only frames after the N-th of a window count (default: %(default)s)")
    seeding.add_argument("--stack-area", type=_not_negative(int), default=100, metavar="PX",
                         help="stacked boxes: a mask of at most PX pixels is small (default: %(default)s)")
    seeding.add_argument("--stack-min-count", type=_not_negative(int), default=100, metavar="N",
                         help="stacked boxes: a box small in more than N frames is dropped (default: %(default)s)")
    _add_engine_options(command)
    command.set_defaults(run=run_track)


def _add_model_options(command, detector):
    models = command.add_argument_group("models (loaded from disk on every worker; nothing is downloaded)")
    if detector:
        models.add_argument("--detector", required=True, metavar="DIR",
                            help="Grounding DINO folder (processor and model, as save_pretrained writes them)")
    models.add_argument("--sam2-config", required=detector, metavar="CFG",
                        help='SAM2 configuration name, e.g. "configs/sam2.1/sam2.1_hiera_t.yaml"')
    models.add_argument("--sam2-checkpoint", required=detector, metavar="CKPT", help="SAM2 checkpoint file")
    models.add_argument("--sam2-override", action="append", default=[], metavar="KEY=VALUE",
                        help="extra SAM2 configuration override, may be repeated (e.g. ++model.image_size=512)")
    models.add_argument("--device", choices=["cuda", "cpu"],
                        help="where the models run (default: cuda when PyTorch sees one, else cpu)")


def check_sam2(config, checkpoint):
    import importlib.util

    spec = importlib.util.find_spec("sam2")
    if spec is None:
        raise BadInput("the sam2 package is not installed")
    package = spec.submodule_search_locations[0]
    if not os.path.isfile(os.path.join(package, config)):
        raise BadInput(f"no SAM2 configuration {config!r} in the sam2 package ({package})")
    _check_readable(checkpoint, "SAM2 checkpoint")
    try:
        check_sam2_checkpoint(checkpoint)
    except ValueError as error:
        raise BadInput(f"the SAM2 checkpoint {checkpoint} cannot be used: {error}") from None


def check_detector(folder):
    if not os.path.isfile(os.path.join(folder, "config.json")):
        raise BadInput(f"not a Grounding DINO folder (no config.json): {folder}")
    _check_readable(os.path.join(folder, "config.json"), "detector configuration")
    try:
        check_detector_folder(folder)
    except ValueError as error:
        raise BadInput(f"the detector folder {folder} cannot be used: {error}") from None


def _check_readable(path, what):
    try:
        with open(path, "rb") as file:
            file.read(1)
    except OSError as error:
        raise BadInput(f"cannot read the {what} {path}: {error.strerror}") from None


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
    return _tracking_settings(arguments, frames, annotations, arguments.side)


def _tracking_settings(arguments, frames, annotations, side):
    """The tracking options of `vexo track` (and `vexo run`) for these folders."""
    pen, camera_pens = pens_of(arguments.pen)
    return TrackSettings(frames, annotations, pigs=arguments.pigs, seed_step=arguments.seed_step, pen=pen,
                         camera_pens=camera_pens, stack_min_frame=arguments.stack_min_frame,
                         stack_area=arguments.stack_area, stack_min_count=arguments.stack_min_count, side=side)


def _tracking_models(arguments):
    """The model factory of --detector and the SAM2 options, once they are checked."""
    check_detector(arguments.detector)
    check_sam2(arguments.sam2_config, arguments.sam2_checkpoint)
    return TrackingModelsFromDisk(os.path.abspath(arguments.detector), arguments.sam2_config,
                                  os.path.abspath(arguments.sam2_checkpoint), tuple(arguments.sam2_override),
                                  arguments.device)


def run_track(arguments):
    settings = track_settings(arguments)
    factory = _tracking_models(arguments)
    report = track_study(settings, factory, scheduler=arguments.scheduler, workers=arguments.workers,
                         on_start=_dashboard_printer(arguments))
    print(f"{report.tracked} windows tracked ({report.propagated} frames propagated); "
          f"summary: {report.summary_path}; log: {report.log_path}")
    return _report_failures("track", report.failures, report.log_path)


# ---- vexo review -----------------------------------------------------------------------------------

REVIEW_HELP = """\
Review a study's tracked windows: static HTML pages per window, per chain and for the study, on Dask.

ANNOTATIONS is what vexo track wrote: <date>/<video>/<start>min_to_<end>min/
folders of frame annotation files (output_pp_<n>.json), each video named
Camera<n>_<n>_<YYYYMMDDhhmmss>; or the OUT of vexo run, reviewed as vexo unpack
would write it out: each window is unpacked into the worker's temporary folder,
and only the windows with flagged frames have their frames extracted again from
the recording (unless OUT/frames holds them). A chain, one camera's windows of
one date in time order, is one task. A window's page,
DIR/<date>/<video>/<window>/index.html, shows the tracking question report
(its first 1,000 rows; the CSV beside it holds every one), every flagged frame
(a vanished mask or a high overlap) rendered with its masks and boxes and as
an intersection heat map, and the overlap episodes; with a SAM2 configuration
and checkpoint, also the box most likely to have taken another pig's identity.
A chain's page, DIR/<date>/camera-<n>.html, lists its windows in time order
with their counts and their row of the tracking summary
(vexo-track-summary.csv), a window that was not tracked with its failure.
DIR/index.html lists every chain with its counts; DIR/attention.html ranks the
windows that need attention: failed ones first, then by flagged frames,
vanished masks, a box named, overlap episodes. Every list is cut into pages of
500 rows (index-2.html, camera-<n>-2.html, attention-2.html, ...). The pages
open from disk in any browser, offline. A rerun replaces the pages and removes
the files of the earlier review that it no longer writes; the review touches
no other file, and refuses a DIR that holds files no earlier review wrote
unless --overwrite is given. A window whose files do not load is listed as
failed, the others are reviewed, and the exit status is 1. The printed lines
of every window go to the run log DIR/vexo-review-<time>.log, chain by chain.
"""


def _add_review(commands):
    command = commands.add_parser("review", help="static review pages: one per tracked window, and a study index",
                                  description=REVIEW_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("annotations", metavar="ANNOTATIONS", help="the folder vexo track wrote: "
                         "<date>/<video>/<window>/ folders of frame annotation files (output_pp_<n>.json); "
                         "or the OUT of vexo run")
    command.add_argument("--out", required=True, metavar="DIR", help="folder the pages are written under")
    command.add_argument("--overwrite", action="store_true",
                         help="write into DIR even when it holds files no earlier review wrote; the review's "
                              "pages then replace any file in their way")
    command.add_argument("--max-pictures", type=_positive(int), default=200, metavar="N",
                         help="picture at most the first N flagged frames of a window; the report lists "
                              "them all (default: %(default)s)")
    _add_model_options(command, detector=False)
    _add_engine_options(command)
    command.set_defaults(run=run_review)


def run_review(arguments):
    if not os.path.isdir(arguments.annotations):
        raise BadInput(f"ANNOTATIONS is not a folder: {arguments.annotations}")
    if os.path.exists(arguments.out) and not os.path.isdir(arguments.out):
        raise BadInput(f"--out exists and is not a folder: {arguments.out}")
    if (arguments.sam2_config is None) != (arguments.sam2_checkpoint is None):
        raise BadInput("--sam2-config and --sam2-checkpoint go together")
    factory = None
    if arguments.sam2_config is not None:
        check_sam2(arguments.sam2_config, arguments.sam2_checkpoint)
        factory = Sam2ImageFromDisk(arguments.sam2_config, os.path.abspath(arguments.sam2_checkpoint),
                                    tuple(arguments.sam2_override), arguments.device)
    try:
        report = review_study(arguments.annotations, arguments.out, factory, scheduler=arguments.scheduler,
                              workers=arguments.workers, max_pictures=arguments.max_pictures,
                              on_start=_dashboard_printer(arguments), overwrite=arguments.overwrite)
    except CannotReview as error:
        raise BadInput(str(error)) from None
    print(f"{report.reviewed} windows reviewed ({report.frames} frames), {report.flagged} with flagged "
          f"frames; index: {report.index_path}; log: {report.log_path}")
    status = _report_failures("review", report.failures, report.log_path)
    if report.failed > len(report.failures):
        print(f"vexo review: and {report.failed - len(report.failures)} more failed; the run log and the chain pages "
              "list every one", file=sys.stderr)
    return status


# ---- vexo run --------------------------------------------------------------------------------------

RUN_HELP = """\
Extract and track a study in one pass, keeping each recording's annotation files in one archive, on Dask.

Each chain (one camera's windows of one date, in time order) is one task: a
window's frames are written into scratch space on the worker (--scratch), the
window is seeded, propagated, cleaned and written as vexo track does it, its
annotation files are appended to its recording's archive OUT/<date>/<video>.tar.gz
(a tar.gz any tar reads; its index is OUT/<date>/.<video>.vexo-store.json), and
its frames are removed (--keep-frames keeps them in OUT/frames, as vexo extract
lays them out). The stored files are byte for byte those vexo extract into
OUT/frames and vexo track write. A rerun resumes every chain at its first
window not stored; an OUT written with other settings is refused. The run
summary is OUT/vexo-track-summary.csv, the printed lines go to
OUT/vexo-run-<time>.log. vexo unpack writes the files out as vexo track does.
"""


def _add_run(commands):
    command = commands.add_parser("run", help="extract and track in one pass into one archive per recording",
                                  description=RUN_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("recordings", metavar="RECORDINGS", help="folder whose subfolders hold the recordings "
                         "(Camera<n>_<n>_<YYYYMMDDhhmmss>.mp4)")
    command.add_argument("out", metavar="OUT", help="folder the archives, the summary and the log are written under")
    command.add_argument("--scratch", metavar="DIR", help="where each worker writes a window's frames while it "
                         "tracks it (default: the worker's temporary folder)")
    command.add_argument("--keep-frames", action="store_true", help="keep the frames in OUT/frames, laid out as "
                         "vexo extract writes them")
    for add in (_add_extract, _add_track):
        _borrow_options(command, add)
    _add_engine_options(command)
    command.set_defaults(run=run_run)


def _borrow_options(command, add):
    """Gives `command` the options, in their groups, that the builder `add` gives its own subcommand.

    The engine options and help are left out (added once), and so is the
    tracking's --side: it follows the extraction's.
    """
    holder = argparse.ArgumentParser().add_subparsers()
    add(holder)
    (built,) = holder.choices.values()
    taken = {option for action in command._actions for option in action.option_strings}
    for group in built._action_groups:
        actions = [action for action in group._group_actions
                   if action.option_strings and not taken & set(action.option_strings)
                   and not {"--workers", "--scheduler"} & set(action.option_strings)]
        if actions:
            target = command.add_argument_group(group.title)
            for action in actions:
                target._add_action(action)
                taken.update(action.option_strings)


def run_settings(arguments):
    out = os.path.abspath(arguments.out)
    if os.path.exists(out) and not os.path.isdir(out):
        raise BadInput(f"OUT exists and is not a folder: {arguments.out}")
    if arguments.scratch is not None and os.path.exists(arguments.scratch) and not os.path.isdir(arguments.scratch):
        raise BadInput(f"--scratch exists and is not a folder: {arguments.scratch}")
    arguments.output = os.path.join(out, "frames")
    extract = extract_settings(arguments)
    track = _tracking_settings(arguments, extract.output, out, "left" if extract.left_crop else "right")
    scratch = os.path.abspath(arguments.scratch) if arguments.scratch else None
    return RunSettings(extract, track, scratch, arguments.keep_frames)


def run_run(arguments):
    settings = run_settings(arguments)
    factory = _tracking_models(arguments)
    try:
        report = run_study(settings, factory, scheduler=arguments.scheduler, workers=arguments.workers,
                           on_start=_dashboard_printer(arguments))
    except StoreError as error:
        raise BadInput(str(error)) from None
    print(f"{report.tracked} windows extracted and tracked ({report.propagated} frames propagated); "
          f"summary: {report.summary_path}; log: {report.log_path}")
    return _report_failures("run", report.failures, report.log_path)


# ---- vexo unpack -----------------------------------------------------------------------------------

UNPACK_HELP = """\
Write the annotation files vexo run stored in OUT as vexo track lays them out: DIR/<date>/<video>/<window>/.

The files are byte for byte those stored, for every complete window or the
windows named with --window; --frames also extracts each window's frames
again from its recording into <window>/<side>_cropped_frames, as vexo extract
lays them out. A window written earlier is replaced.
"""


def _add_unpack(commands):
    command = commands.add_parser("unpack", help="write the stored annotation files out as vexo track does",
                                  description=UNPACK_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("out", metavar="OUT", help="the folder vexo run wrote")
    command.add_argument("dir", metavar="DIR", help="folder the windows are written under")
    command.add_argument("--window", action="append", metavar="DATE/VIDEO/WINDOW",
                         help="unpack only this window, e.g. 20230615/Camera7_1_20230615083000/0min_to_0.1min; "
                              "may be repeated (default: every window)")
    command.add_argument("--frames", action="store_true", help="also extract each window's frames again")
    command.set_defaults(run=run_unpack)


def run_unpack(arguments):
    out, dest = os.path.abspath(arguments.out), os.path.abspath(arguments.dir)
    if not os.path.isdir(out) or not any(stores_in(out)):
        raise BadInput(f"OUT holds no store of vexo run: {arguments.out}")
    if os.path.exists(dest) and not os.path.isdir(dest):
        raise BadInput(f"DIR exists and is not a folder: {arguments.dir}")
    try:
        report = unpack_study(out, dest, arguments.window, arguments.frames)
    except (StoreError, UnknownWindow) as error:
        raise BadInput(str(error)) from None
    frames = f", {report.frames} frames" if arguments.frames else ""
    print(f"{report.windows} windows unpacked ({report.files} files{frames}) into {dest}")
    for what, error in report.failures:
        print(f"vexo unpack: failed: {what}: {error}", file=sys.stderr)
    return 1 if report.failures else 0


if __name__ == "__main__":
    sys.exit(main())
