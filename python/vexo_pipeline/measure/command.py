"""`vexo measure`'s options and how the command line calls measure_study."""
import argparse
import os
import re
import sys

from vexo_pipeline.measure.driver import CannotMeasure, measure_study
from vexo_pipeline.measure.seconds import ACTIVE_MOTION, ACTIVE_SPEED, HUDDLE_EPS
from vexo_pipeline.options import BadInput, add_engine_options, dashboard_printer, positive, report_failures

MEASURE_HELP = f"""\
Measure every tracked pig of a study: a row per pig per second of recording
time, and per hour, as Parquet datasets, on Dask.

SOURCE is the OUT of vexo run (each window is read from its recording's store,
in memory) or a folder vexo track wrote (then give --fps, and --frame-skip
when the frames were extracted with one). A chain, one camera's windows of one
date in time order, is one task; it writes
MEASURES/per_second/camera=<n>/date=<YYYY-MM-DD>/<date>_camera<n>.parquet and
the same under MEASURES/per_hour/, each file whole, the chain's activity and
zone pictures under MEASURES/pictures/ and MEASURES/index.html listing them
all; a rerun skips the chains measured before with the same options.

A per-second row: time, recording, window, pig (the track's number), frames
(of that second with the pig's mask); the mean centroid x, y and box; the
median mask area; length and width of the ellipse with the mask's second
moments and their ratio (elongation); distance (centroid steps within the
second and from the pig's previous second) and speed (per second of frames
covered); motion (with --motion: the module's optical-flow score inside the
mask, else empty); nearest (mean centroid distance to the nearest other pig);
contacts (other pigs whose masks touch or overlap this one's in at least half
of its frames); huddle (pigs in this pig's centroid cluster, --huddle-eps);
zone_<name> per zone (share of frames with the centroid in it); flagged
(frames the tracking question report flags: a vanished mask, an overlap above
80 %). With --scale, also x_cm, y_cm, distance_cm, speed_cm, area_cm2,
length_cm, width_cm and nearest_cm. A per-hour row: hour, pig, distance,
active_seconds (speed above {ACTIVE_SPEED:g} pixels per second or motion above
{ACTIVE_MOTION:g}), seconds_<zone>, contacts, nearest, flagged_share, seconds.
"""


def add_commands(commands):
    command = commands.add_parser("measure", help="a row per pig per second and per hour of a tracked study, as "
                                  "Parquet", description=MEASURE_HELP,
                                  formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("source", metavar="SOURCE", help="the OUT of vexo run, or a folder vexo track wrote")
    command.add_argument("--out", required=True, metavar="MEASURES", help="folder the tables are written under")
    command.add_argument("--zones", action="append", default=[], metavar="[CAMERA=]JSON",
                         help='zones file ({"shapes": [{"label": name, "points": [[x, y], ...]}, ...]}, in frame '
                              "pixels) of every camera, or of CAMERA; may be repeated")
    command.add_argument("--scale", action="append", default=[], metavar="CAMERA=PX_PER_CM",
                         help="pixels per centimetre of a camera's frames: adds the centimetre columns; "
                              "may be repeated")
    command.add_argument("--fps", type=positive(int), metavar="N",
                         help="the recordings' frames per second (default: a store's recording's own; "
                              "required for a vexo track folder)")
    command.add_argument("--frame-skip", type=positive(int), default=1, metavar="N",
                         help="recording frames per extracted frame of a vexo track folder (default: "
                              "%(default)s; a store records its own)")
    command.add_argument("--huddle-eps", type=positive(float), default=HUDDLE_EPS, metavar="PX",
                         help="centroid clustering radius for huddle, in pixels (default: %(default)s)")
    command.add_argument("--motion", action="store_true",
                         help="also the motion score: each window's frames are extracted again into scratch "
                              "space (or read where a vexo track folder's files name them)")
    command.add_argument("--movement", action="store_true",
                         help="also each chain's pigs as bounding-box tracks in a netCDF file, "
                              "MEASURES/movement/camera=<n>/date=<YYYY-MM-DD>/<date>_camera<n>.nc")
    add_engine_options(command)
    command.set_defaults(run=run_measure, writes_to="out")


def run_measure(arguments):
    if not os.path.isdir(arguments.source):
        raise BadInput(f"SOURCE is not a folder: {arguments.source}")
    if os.path.exists(arguments.out) and not os.path.isdir(arguments.out):
        raise BadInput(f"--out exists and is not a folder: {arguments.out}")
    try:
        report = measure_study(arguments.source, arguments.out, zones=_zones(arguments.zones),
                               scale=_scales(arguments.scale), fps=arguments.fps, frame_skip=arguments.frame_skip,
                               huddle_eps=arguments.huddle_eps, motion=arguments.motion,
                               movement=arguments.movement,
                               scheduler=arguments.scheduler, workers=arguments.workers,
                               on_start=dashboard_printer(arguments))
    except CannotMeasure as error:
        raise BadInput(str(error)) from None
    print(f"{report.chains} chains measured ({report.skipped} measured before), {report.windows} windows, "
          f"{report.frames} frames, {report.rows} rows; log: {report.log_path}")
    status = report_failures("measure", report.failures, report.log_path)
    if report.failed > len(report.failures):
        print(f"vexo measure: and {report.failed - len(report.failures)} more failed; the run log lists every one",
              file=sys.stderr)
    return status


def _zones(texts):
    zones = {}
    for text in texts:
        found = re.fullmatch(r"(\d+)=(.+)", text)
        camera, path = (found.group(1), found.group(2)) if found and not os.path.exists(text) else ("", text)
        if camera in zones:
            raise BadInput(f"--zones given twice for {f'camera {camera}' if camera else 'every camera'}")
        zones[camera] = path
    return zones


def _scales(texts):
    scales = {}
    for text in texts:
        found = re.fullmatch(r"(\d+)=(.+)", text)
        try:
            scale = float(found.group(2)) if found else None
        except ValueError:
            scale = None
        if scale is None or not scale > 0 or scale == float("inf"):
            raise BadInput(f"--scale takes CAMERA=PX_PER_CM with a number above 0, got {text!r}")
        if found.group(1) in scales:
            raise BadInput(f"--scale given twice for camera {found.group(1)}")
        scales[found.group(1)] = scale
    return scales
