"""`vexo extract`'s options and how the command line calls extract_study."""
import argparse
import os

from vexo_pipeline.extract.driver import ExtractSettings, extract_study
from vexo_pipeline.options import (BadInput, add_engine_options, dashboard_printer, not_negative, number, positive,
                                   report_failures, time_of_day, within)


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


def add_commands(commands):
    command = commands.add_parser("extract", help="cut recordings into cropped frames, one folder per window",
                                  description=EXTRACT_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("recordings", metavar="RECORDINGS", help="folder whose subfolders hold the recordings "
                         "(Camera<n>_<n>_<YYYYMMDDhhmmss>.mp4)")
    command.add_argument("output", metavar="OUTPUT", help="folder the window folders are written under")
    found = command.add_argument_group("catalogue")
    found.add_argument("--folders", nargs="+", metavar="NAME",
                       help="subfolders of RECORDINGS to catalogue, in this order (default: every subfolder, "
                            "in sorted order)")
    found.add_argument("--start", type=time_of_day, default="06:00:00", metavar="HH:MM:SS",
                       help="keep recordings starting after this time of day (default: %(default)s)")
    found.add_argument("--end", type=time_of_day, default="17:00:00", metavar="HH:MM:SS",
                       help="keep recordings starting before this time of day (default: %(default)s)")
    found.add_argument("--sample-step", type=not_negative(int), default=1, metavar="N",
                       help="keep every N-th recording of the time window, 0 or 1 for all (default: %(default)s, "
                            "every recording; the module's VideoMetadata keeps every third by default)")
    found.add_argument("--top-n", type=int, default=-1, metavar="N",
                       help="keep at most the first N recordings, below 1 for all (default: %(default)s)")
    found.add_argument("--camera", metavar="N", help="keep only this camera's recordings, its number as written "
                       "in the file names (default: every camera)")
    cut = command.add_argument_group("extraction")
    cut.add_argument("--time-step", type=positive(number), default=0.1, metavar="MIN",
                     help="window length in minutes, at least one frame of the recordings (default: "
                          "%(default)s)")
    cut.add_argument("--frame-height", type=positive(int), metavar="H",
                     help="resize frames to H rows, keeping the aspect ratio (default: no resizing)")
    cut.add_argument("--frame-skip", type=positive(int), default=1, metavar="N",
                     help="write every N-th frame and each window's last (default: %(default)s)")
    cut.add_argument("--side", choices=["right", "left", "marker"], default="right",
                     help="part of the frame kept beside the orange marker: right of it (from just left of "
                          "it), left of it, or the marker's own box (default: %(default)s)")
    cut.add_argument("--no-crop", action="store_true", help="write whole frames, without marker detection")
    add_engine_options(command)
    command.set_defaults(run=run_extract, writes_to="output")


def extract_settings(arguments):
    recordings = os.path.abspath(arguments.recordings)
    output = os.path.abspath(arguments.output)
    if not os.path.isdir(recordings):
        raise BadInput(f"RECORDINGS is not a folder: {arguments.recordings}")
    if os.path.exists(output) and not os.path.isdir(output):
        raise BadInput(f"OUTPUT exists and is not a folder: {arguments.output}")
    if within(output, recordings):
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


def run_extract(arguments):
    settings = extract_settings(arguments)
    report = extract_study(settings, scheduler=arguments.scheduler, workers=arguments.workers,
                           on_start=dashboard_printer(arguments))
    print(f"{report.extracted} windows extracted ({report.frames} frames), {report.skipped} already done; "
          f"log: {report.log_path}")
    return report_failures("extract", report.failures, report.log_path)
