"""`vexo export` and `vexo evaluate`: their options and how the command line calls export_study and evaluate_study."""
import argparse
import os

from vexo_pipeline.evaluate.driver import evaluate_study
from vexo_pipeline.evaluate.export import SpanExists, export_study
from vexo_pipeline.evaluate.scores import COLUMNS, MetricsMissing
from vexo_pipeline.evaluate.spans import BadGroundTruth
from vexo_pipeline.evaluate.tracked import NotTracked
from vexo_pipeline.options import BadInput, positive
from vexo_pipeline.store import StoreError

EXPORT_HELP = """\
Export tracked windows as CVAT tasks, to be corrected into ground truth.

OUT|ANNOTATIONS is the OUT of vexo run or the folder vexo track wrote. The
chosen windows (--window, repeated or several at once; default: every tracked
window) are grouped into spans of consecutive windows of one chain, and each
span is written to DIR/<date>_<video>_<window>/ (named by its first window):
images/ holds its frames, cropped as the masks are (extracted again from the
recording when they are gone); tracks.xml the tracks as "CVAT for video 1.1"
pre-annotations, one track per pig with its outline as a keyframe every N
frames and an outside keyframe where the pig has no mask; vexo-span.json maps
each frame to its window and frame. Create a CVAT task from the images, upload
tracks.xml as "CVAT for video 1.1" annotations, correct identities and
outlines, export as "CVAT for video 1.1" or "MOT 1.1" and unzip the export
into the span's folder (annotations.xml or gt/gt.txt): vexo evaluate reads it
there. A span folder that exists is never written over.
"""

EVALUATE_HELP = """\
Score tracked windows against ground truth made in CVAT from vexo export's spans.

GT is one exported span folder, or a folder of them, each holding the
ground truth CVAT exported: annotations.xml ("CVAT for video 1.1": polygons,
scored by mask IoU, or boxes) or gt/gt.txt ("MOT 1.1": boxes, scored by box
IoU). Only the labelled frames (those where the ground truth holds any shape)
are scored, the tracking cut to them. Per span, per camera and over all:
HOTA with DetA and AssA, IDF1 with IDP and IDR, MOTA, identity switches
(IDSW) and fragmentations, switches per pig-hour of labelled time, and the
seam score: of the pigs labelled on both sides of a window seam, the share
whose tracked identity survived it. Written to DIR (default: GT/evaluation):
scores.csv, scores.json, and switches.html listing every switch and every
pig lost at a seam, linked to the window's review page when --review is given.
"""


def add_commands(commands):
    export = commands.add_parser("export", help="tracked windows as CVAT tasks, to be corrected into ground truth",
                                 description=EXPORT_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    export.add_argument("tracked", metavar="OUT|ANNOTATIONS", help="the OUT of vexo run, or what vexo track wrote")
    export.add_argument("--cvat", required=True, metavar="DIR", help="folder the span folders are written under")
    export.add_argument("--window", action="extend", nargs="+", metavar="DATE/VIDEO/WINDOW",
                        help="a window to export (default: every tracked window)")
    export.add_argument("--every", type=positive(int), default=10, metavar="N",
                        help="a keyframe every N frames (default: %(default)s)")
    export.set_defaults(run=run_export, writes_to="cvat")

    evaluate = commands.add_parser("evaluate", help="tracking scores against ground truth made in CVAT",
                                   description=EVALUATE_HELP, formatter_class=argparse.RawDescriptionHelpFormatter)
    evaluate.add_argument("ground_truth", metavar="GT", help="an exported span folder with its ground truth, or "
                          "a folder of them")
    evaluate.add_argument("tracked", metavar="OUT|ANNOTATIONS", help="the OUT of vexo run, or what vexo track wrote")
    evaluate.add_argument("--out", metavar="DIR", help="folder the scores are written to (default: GT/evaluation)")
    evaluate.add_argument("--review", metavar="DIR", help="the folder vexo review wrote, linked from the switches")
    evaluate.set_defaults(run=run_evaluate, writes_to="out")


def run_export(arguments):
    if os.path.exists(arguments.cvat) and not os.path.isdir(arguments.cvat):
        raise BadInput(f"--cvat exists and is not a folder: {arguments.cvat}")
    try:
        report = export_study(arguments.tracked, arguments.cvat, arguments.window, arguments.every)
    except (NotTracked, SpanExists, StoreError) as error:
        raise BadInput(str(error)) from None
    print(f"{len(report.spans)} spans exported ({report.frames} frames):")
    for span in report.spans:
        print(f"  {span}")
    return 0


def run_evaluate(arguments):
    if arguments.out is not None and os.path.exists(arguments.out) and not os.path.isdir(arguments.out):
        raise BadInput(f"--out exists and is not a folder: {arguments.out}")
    try:
        report = evaluate_study(arguments.ground_truth, arguments.tracked, arguments.out, arguments.review)
    except (BadGroundTruth, NotTracked, StoreError, MetricsMissing) as error:
        raise BadInput(str(error)) from None
    print(score_table(report.rows))
    print(f"scores: {os.path.join(report.out, 'scores.csv')}; switches: {os.path.join(report.out, 'switches.html')}")
    return 0


def score_table(rows):
    """The scores as a plain text table for the terminal."""
    header = ["", "frames", "pig-h", *COLUMNS, "IDSW/pig-h", "seams"]
    lines = [header]
    for row in rows:
        seams = "-" if row["seam_score"] is None else f"{row['seam_survived']}/{row['seam_crossings']}"
        lines.append([row["name"], str(row["labelled_frames"]), f"{row['pig_hours']:.3f}",
                      *(f"{row[key]:.3f}" if isinstance(row[key], float) else str(row[key]) for key in COLUMNS),
                      "-" if row["IDSW_per_pig_hour"] is None else f"{row['IDSW_per_pig_hour']:.1f}", seams])
    widths = [max(len(line[column]) for line in lines) for column in range(len(header))]
    return "\n".join("  ".join(cell.ljust(width) if column == 0 else cell.rjust(width)
                               for column, (cell, width) in enumerate(zip(line, widths))) for line in lines)
