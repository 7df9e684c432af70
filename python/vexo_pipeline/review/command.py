"""`vexo review`'s options and how the command line calls review_study."""
import argparse
import os
import sys

from vexo_pipeline.models import Sam2ImageFromDisk
from vexo_pipeline.options import (BadInput, add_engine_options, add_model_options, check_sam2, dashboard_printer,
                                   positive, report_failures)
from vexo_pipeline.review.driver import CannotReview, review_study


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
(vexo-track-summary.csv), a window that was not tracked with its failure,
and, with --measures, the chain's activity and zone pictures vexo measure drew.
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


def add_commands(commands):
    command = commands.add_parser("review", help="static review pages: one per tracked window, and a study index",
                                  description=REVIEW_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    command.add_argument("annotations", metavar="ANNOTATIONS", help="the folder vexo track wrote: "
                         "<date>/<video>/<window>/ folders of frame annotation files (output_pp_<n>.json); "
                         "or the OUT of vexo run")
    command.add_argument("--out", required=True, metavar="DIR", help="folder the pages are written under")
    command.add_argument("--overwrite", action="store_true",
                         help="write into DIR even when it holds files no earlier review wrote; the review's "
                              "pages then replace any file in their way")
    command.add_argument("--measures", metavar="MEASURES", help="the folder vexo measure wrote: each chain's page "
                         "shows the chain's activity and zone pictures from it")
    command.add_argument("--max-pictures", type=positive(int), default=200, metavar="N",
                         help="picture at most the first N flagged frames of a window; the report lists "
                              "them all (default: %(default)s)")
    add_model_options(command, detector=False)
    add_engine_options(command)
    command.set_defaults(run=run_review, writes_to="out")


def run_review(arguments):
    if not os.path.isdir(arguments.annotations):
        raise BadInput(f"ANNOTATIONS is not a folder: {arguments.annotations}")
    if os.path.exists(arguments.out) and not os.path.isdir(arguments.out):
        raise BadInput(f"--out exists and is not a folder: {arguments.out}")
    if arguments.measures is not None and not os.path.isdir(arguments.measures):
        raise BadInput(f"--measures is not a folder: {arguments.measures}")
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
                              on_start=dashboard_printer(arguments), overwrite=arguments.overwrite,
                              measures=arguments.measures)
    except CannotReview as error:
        raise BadInput(str(error)) from None
    print(f"{report.reviewed} windows reviewed ({report.frames} frames), {report.flagged} with flagged "
          f"frames; index: {report.index_path}; log: {report.log_path}")
    if report.incomplete_note:
        print(f"vexo review: {report.incomplete_note}", file=sys.stderr)
    status = report_failures("review", report.failures, report.log_path)
    if report.failed > len(report.failures):
        print(f"vexo review: and {report.failed - len(report.failures)} more failed; the run log and the chain pages "
              "list every one", file=sys.stderr)
    return status
