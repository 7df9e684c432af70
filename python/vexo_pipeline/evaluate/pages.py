"""The evaluation's page: the scores, every identity switch and every pig lost at a window seam.

Plain HTML that opens from disk; a switch links to the review page of its
window when the review holds one. Every text that comes from a file is escaped.
"""
from html import escape
from urllib.parse import quote

from vexo_pipeline.evaluate.scores import COLUMNS
from vexo_pipeline.review.pages import STYLE

PAGE = "switches.html"


def evaluation_page(rows, switches, losses, review_link):
    """The page of the score rows, the switches and the seam losses (dicts); `review_link(window)`: href or None."""
    body = ["<h1>Tracking against the ground truth</h1>", "<h2>Scores</h2>", _scores_table(rows),
            f"<h2>Identity switches ({len(switches)})</h2>",
            "<p class=note>A ground truth pig matched to another tracked id than the one it was last matched "
            "to; the frame is CVAT's frame of the span.</p>",
            _table(["span", "frame", "window", "window frame", "pig", "tracked before", "tracked after",
                    "that id followed", "review"],
                   [[row["span"], row["frame"], row["window"], row["window_frame"], row["pig"],
                     row["tracked_before"], row["tracked_after"], _text(row["taken_from"]),
                     _link(review_link(row["window"]))] for row in switches]),
            f"<h2>Pigs lost at a window seam ({len(losses)})</h2>",
            "<p class=note>A pig labelled on both sides of a seam and not matched to the same tracked id on "
            "both.</p>",
            _table(["span", "pig", "window before", "frame", "tracked", "window after", "frame", "tracked",
                    "review"],
                   [[row["span"], row["pig"], row["window_before"], row["frame_before"],
                     _text(row["tracked_before"]), row["window_after"], row["frame_after"],
                     _text(row["tracked_after"]), _link(review_link(row["window_after"]))] for row in losses])]
    return (f"<!doctype html>\n<html lang=en><head><meta charset=utf-8><title>Tracking scores</title>"
            f"<style>{STYLE}</style></head><body>\n" + "\n".join(body) + "\n</body></html>\n")


def _scores_table(rows):
    header = ["level", "name", "labelled frames", "pig-hours", *COLUMNS, "IDSW per pig-hour", "seam crossings",
              "survived", "seam score"]
    keys = ["level", "name", "labelled_frames", "pig_hours", *COLUMNS, "IDSW_per_pig_hour", "seam_crossings",
            "seam_survived", "seam_score"]
    return _table(header, [[_number(row[key]) for key in keys] for row in rows])


def _number(value):
    return f"{value:.3f}" if isinstance(value, float) else value


def _text(value):
    return "—" if value is None else value


def _link(href):
    return _Raw(f"<a href=\"{quote(href)}\">review</a>") if href else ""


class _Raw(str):
    """Markup the page writes itself, not escaped."""


def _table(header, rows):
    head = "".join(f"<th>{escape(str(name))}</th>" for name in header)
    cells = lambda row: "".join(f"<td>{value if isinstance(value, _Raw) else escape(str(value))}</td>"  # noqa: E731
                                for value in row)
    return f"<table><tr>{head}</tr>" + "".join(f"<tr>{cells(row)}</tr>" for row in rows) + "</table>"
