"""`vexo evaluate`'s API: a tracked study scored against the ground truth of its exported spans.

Each span's labelled frames are matched with the tracked pigs of the same
frames (the tracking cut to the labelled frames), scored per span, per camera
and over all, and its switches and seam crossings listed. Everything is read
and checked before anything is written; the outputs are written whole.
"""
import csv
import io
import json
import os
from dataclasses import dataclass, field

from vexo_pipeline.evaluate.pages import PAGE, evaluation_page
from vexo_pipeline.evaluate.scores import COLUMNS, LabelledFrames, combined_scores, sequence_scores, summary
from vexo_pipeline.evaluate.seams import frame_matches, seam_crossings, switches
from vexo_pipeline.evaluate.shapes import similarity, tracked_shapes
from vexo_pipeline.evaluate.spans import BadGroundTruth, find_spans, read_ground_truth
from vexo_pipeline.evaluate.tracked import NotTracked, TrackedStudy
from vexo_pipeline.files import write_text_whole
from vexo_pipeline.review.pages import PAGE_FILE

SCORES_CSV = "scores.csv"
SCORES_JSON = "scores.json"
DEFAULT_OUT = "evaluation"
ROW_KEYS = ("level", "name", "camera", "labelled_frames", "pig_hours", *COLUMNS, "IDSW_per_pig_hour",
            "seam_crossings", "seam_survived", "seam_score")


@dataclass
class SpanResult:
    span: object
    labelled: LabelledFrames
    result: dict                  # TrackEval's results
    switches: list
    crossings: list

    @property
    def pig_hours(self):
        """The labelled time: the span's length times the pigs of an average labelled frame."""
        return self.span.seconds * self.labelled.pigs_per_frame / 3600


@dataclass
class EvaluationReport:
    rows: list                    # per span, per camera, then over all: the ROW_KEYS of each
    switches: list = field(default_factory=list)
    seam_losses: list = field(default_factory=list)
    out: str = None

    @property
    def overall(self):
        return self.rows[-1]


def evaluate_study(ground_truth, tracked, out=None, review=None):
    """Scores the tracked study (a `vexo run` OUT or `vexo track` ANNOTATIONS) against GT; an EvaluationReport.

    Writes OUT/scores.csv, scores.json and switches.html (OUT defaults to
    GT/evaluation); `review`, a `vexo review` folder, is linked from the switches.
    Raises BadGroundTruth or NotTracked, before writing, for input that cannot be scored.
    """
    spans = find_spans(ground_truth)
    study = TrackedStudy(tracked)
    results = [_score_span(span, study) for span in spans]
    report = EvaluationReport(_rows(results), out=out or os.path.join(ground_truth, DEFAULT_OUT))
    for result in results:
        report.switches += [_switch_row(result.span, switch) for switch in result.switches]
        report.seam_losses += [_loss_row(result.span, crossing) for crossing in result.crossings
                               if not crossing.survived]
    _write(report, review)
    return report


def _score_span(span, study):
    ground_truth, labelled = read_ground_truth(span)
    for name in span.windows:
        try:
            study.window(name)
        except NotTracked as error:
            raise BadGroundTruth(f"the span {span.folder} holds a window its tracking does not: {error}") from None
    documents, frames = {}, []
    width, height = span.size
    for index in sorted(labelled):
        window, number = span.frames[index]
        if window not in documents:
            documents[window] = dict(study.documents(study.window(window)))
        if documents[window] and number not in documents[window]:
            raise BadGroundTruth(f"the span {span.folder} names frame {number} of {window}, which was not tracked")
        truth = ground_truth.get(index, [])
        # a window tracked to no pig has no files: none of its frames has a tracked pig
        tracked = tracked_shapes(documents[window][number], width, height) if documents[window] else []
        frames.append((index, [shape.pig for shape in truth], [shape.pig for shape in tracked],
                       similarity(truth, tracked, width, height)))
    labelled_frames = LabelledFrames(*(tuple(column) for column in zip(*frames)))
    matches = frame_matches(labelled_frames)
    return SpanResult(span, labelled_frames, sequence_scores(labelled_frames), switches(labelled_frames, matches),
                      seam_crossings(labelled_frames, matches, lambda index: span.frames[index][0]))


def _rows(results):
    cameras = {}
    for result in results:
        cameras.setdefault(result.span.camera, []).append(result)
    rows = [_row("span", result.span.name, result.span.camera, [result]) for result in results]
    rows += [_row("camera", f"camera {camera}", camera, group) for camera, group in sorted(cameras.items())]
    return rows + [_row("all", "all", "", results)]


def _row(level, name, camera, results):
    scores = summary(combined_scores([result.result for result in results]) if len(results) > 1
                     else results[0].result)
    pig_hours = sum(result.pig_hours for result in results)
    crossings = [crossing for result in results for crossing in result.crossings]
    survived = sum(crossing.survived for crossing in crossings)
    return {"level": level, "name": name, "camera": camera,
            "labelled_frames": sum(len(result.labelled.frames) for result in results), "pig_hours": pig_hours,
            **scores, "IDSW_per_pig_hour": scores["IDSW"] / pig_hours if pig_hours else None,
            "seam_crossings": len(crossings), "seam_survived": survived,
            "seam_score": survived / len(crossings) if crossings else None}


def _switch_row(span, switch):
    window, number = span.frames[switch.frame]
    return {"span": span.name, "frame": switch.frame, "window": window, "window_frame": number,
            "pig": switch.pig, "tracked_before": switch.before, "tracked_after": switch.after,
            "taken_from": switch.taken_from}


def _loss_row(span, crossing):
    window_before, frame_before = span.frames[crossing.before]
    window_after, frame_after = span.frames[crossing.after]
    return {"span": span.name, "pig": crossing.pig, "window_before": window_before, "frame_before": frame_before,
            "tracked_before": crossing.tracked_before, "window_after": window_after, "frame_after": frame_after,
            "tracked_after": crossing.tracked_after}


def _write(report, review):
    os.makedirs(report.out, exist_ok=True)
    table = io.StringIO()
    writer = csv.DictWriter(table, ROW_KEYS, lineterminator="\n")
    writer.writeheader()
    writer.writerows(report.rows)
    write_text_whole(os.path.join(report.out, SCORES_CSV), table.getvalue())
    write_text_whole(os.path.join(report.out, SCORES_JSON), json.dumps(
        {"scores": report.rows, "switches": report.switches, "seam_losses": report.seam_losses}, indent=1,
        default=str))
    page = evaluation_page(report.rows, report.switches, report.seam_losses, _review_link(report.out, review))
    write_text_whole(os.path.join(report.out, PAGE), page)


def _review_link(out, review):
    def link(window):
        if review is None:
            return None
        page = os.path.join(review, *window.split("/"), PAGE_FILE)
        return os.path.relpath(page, out) if os.path.isfile(page) else None
    return link
