"""The review's static pages: one per tracked window and the study index.

Plain HTML with inline style and a few lines of script for the keyboard; the
pictures are linked relatively, so a page opens from disk, offline, and a
review folder can be copied or shared whole. Every text that comes from a
file is escaped.
"""
from dataclasses import dataclass, field
from html import escape
from urllib.parse import quote

OVERLAP_THRESHOLD = 80  # percent: the report's default
PAGE_FILE = "index.html"

STYLE = """
body { font: 15px/1.45 system-ui, sans-serif; margin: 1.5em auto; max-width: 1400px; padding: 0 1em; color: #222; }
h1 { font-size: 1.5em; margin-bottom: .2em; } h2 { font-size: 1.2em; margin-top: 1.6em; }
code { font-size: .9em; word-break: break-all; }
table { border-collapse: collapse; margin: .5em 0; }
th, td { border: 1px solid #ccc; padding: .25em .6em; text-align: left; vertical-align: top; }
th { background: #f0f0f0; } td.number { text-align: right; }
tr.failed td { background: #fde8e8; } p.failed { color: #a00000; } tr.attention td { background: #fff6e0; }
dl.counts { display: flex; flex-wrap: wrap; gap: .5em 2em; margin: .5em 0; }
dl.counts div { min-width: 8em; } dt { color: #666; font-size: .85em; } dd { margin: 0; font-size: 1.3em; }
p.quiet { padding: .6em 1em; background: #e8f6e8; border-left: 4px solid #4a4; }
.note { color: #555; }
.frames { display: grid; grid-template-columns: repeat(auto-fill, minmax(420px, 1fr)); gap: 1em; }
figure.flagged { margin: 0; padding: .5em; border: 1px solid #ddd; border-radius: 4px; scroll-margin: 1em; }
figure.flagged:focus, figure.flagged:target { outline: 3px solid #d60; }
.pictures { display: flex; gap: .5em; align-items: flex-start; }
.pictures a { flex: 1; } .pictures img { width: 100%; height: auto; display: block; }
figcaption { margin-top: .4em; font-size: .9em; }
figcaption nav a { margin-right: 1em; }
"""

KEYBOARD = """
<script>
(function () {
  var frames = document.querySelectorAll("figure.flagged");
  function current() {
    for (var i = 0; i < frames.length; i++) {
      if (frames[i].contains(document.activeElement) || "#" + frames[i].id === location.hash) return i;
    }
    return -1;
  }
  document.addEventListener("keydown", function (event) {
    if (event.altKey || event.ctrlKey || event.metaKey || !frames.length) return;
    var step = {j: 1, ArrowRight: 1, k: -1, ArrowLeft: -1}[event.key];
    if (!step) return;
    event.preventDefault();
    var next = Math.min(Math.max(current() + step, 0), frames.length - 1);
    frames[next].focus();
    frames[next].scrollIntoView({block: "start"});
  });
})();
</script>
"""


@dataclass
class FlaggedFrame:
    key: int            # the frame's key in the clip, the report's "Frame ID"
    frame_index: int    # the number in its annotation file's name
    json_name: str
    overlaps: list      # (box pair, intersection value)
    vanished: list      # box keys
    rendering: str = None  # picture file names beside the page, once drawn
    heatmap: str = None


@dataclass(frozen=True)
class Episode:
    pair: str
    frames: list


@dataclass(frozen=True)
class NamedBox:
    box: str
    test_frame: int
    votes: list


@dataclass(frozen=True)
class WindowView:
    name: str
    folder: str
    frames: int
    objects: int
    flagged: list       # FlaggedFrame, in clip order
    pictured: int       # the first `pictured` flagged frames have pictures
    vanished_masks: int
    episodes: list
    named: NamedBox
    naming: bool        # whether a box was to be named (an image predictor was given)
    naming_failure: str  # what went wrong naming it, or ""
    report: list        # the report's header and rows, None when nothing was flagged
    report_file: str
    tracking_row: dict


@dataclass(frozen=True)
class IndexEntry:
    name: str
    reviewed: object = None  # the window's WindowReviewed, None when it failed
    failure: str = None
    tracking_row: dict = None

    @property
    def flagged(self):
        return self.reviewed is not None and self.reviewed.flagged_frames > 0


@dataclass(frozen=True)
class TrackingSummary:
    header: list
    rows: list = field(default_factory=list)  # dicts by header name

    @staticmethod
    def window_of(row):
        """The window path a summary row names, or None when the row lacks one of its parts."""
        parts = [row.get(column) for column in ("date", "recording", "window")]
        return "/".join(parts) if all(parts) else None


# ---- the window page ---------------------------------------------------------------------------------

def window_page(view):
    depth = len(view.name.split("/"))
    body = [f'<nav><a href="{"../" * depth}{PAGE_FILE}">Study index</a></nav>',
            f"<h1>Window <code>{escape(view.name)}</code></h1>",
            f'<p class="note">Annotation files: <code>{escape(view.folder)}</code></p>',
            _counts(view)]
    if not view.flagged:
        body.append(f'<p class="quiet">Nothing flagged: in none of the {view.frames} frames did a mask vanish '
                    f"or two masks overlap by more than {OVERLAP_THRESHOLD} %.</p>")
    else:
        body += [_episodes_section(view), _frames_section(view), _report_section(view)]
    if view.tracking_row:
        body.append(_tracking_section(view.tracking_row))
    return _document(f"Review of {view.name}", "\n".join(body), KEYBOARD if view.pictured else "")


def _counts(view):
    named = view.named.box if view.named else _not_named(len(view.episodes))
    counts = [("frames", "Frames", view.frames), ("objects", "Objects", view.objects),
              ("flagged-frames", "Flagged frames", len(view.flagged)),
              ("vanished-masks", "Vanished masks", view.vanished_masks),
              ("overlap-rows", "High-overlap rows", sum(len(frame.overlaps) for frame in view.flagged)),
              ("episodes", "Overlap episodes", len(view.episodes)),
              ("named-box", "Box most likely swapped", named)]
    items = "".join(f'<div><dt>{label}</dt><dd data-count="{key}">{escape(str(value))}</dd></div>'
                    for key, label, value in counts)
    return f'<h2>Counts</h2>\n<dl class="counts">{items}</dl>'


def _not_named(episodes):
    return "not named" if episodes else "no episode"


def _episodes_section(view):
    parts = ["<h2>Overlap episodes</h2>"]
    if not view.episodes:
        parts.append('<p class="note">No overlap episode: no box pair overlapped in enough consecutive frames '
                     "(two when the report names one pair, four when it names more).</p>")
        return "\n".join(parts)
    if view.named:
        votes = ", ".join(escape(vote) for vote in view.named.votes)
        parts.append(f"<p>The overlap review names <strong>{escape(view.named.box)}</strong> as the box most "
                     f"likely to have taken another pig's identity (test frame {_frame_link(view, view.named.test_frame)}; "
                     f"votes of the compared frames: {votes}).</p>")
    elif not view.naming:
        parts.append('<p class="note">No box named: give a SAM2 configuration and checkpoint to name the box '
                     "most likely swapped.</p>")
    elif view.naming_failure:
        parts.append(f'<p class="failed">No box named: the overlap review failed ({escape(view.naming_failure)}).'
                     "</p>")
    items = "".join(f"<li><strong>{escape(episode.pair)}</strong>: frames "
                    f"{', '.join(_frame_link(view, frame) for frame in episode.frames)}</li>"
                    for episode in view.episodes)
    parts.append(f'<ol class="episodes">{items}</ol>')
    return "\n".join(parts)


def _frame_link(view, key):
    if any(frame.key == key and frame.rendering for frame in view.flagged):
        return f'<a href="#frame-{key}">{key}</a>'
    return str(key)


def _frames_section(view):
    pictured = view.flagged[:view.pictured]
    parts = ["<h2>Flagged frames</h2>",
             '<p class="note">Keys <kbd>j</kbd> / <kbd>k</kbd> (or <kbd>→</kbd> / <kbd>←</kbd>) move to the next / '
             "previous flagged frame; a picture opens full size when clicked.</p>"]
    if len(pictured) < len(view.flagged):
        parts.append(f'<p class="note">Pictures of the first {len(pictured)} of {len(view.flagged)} flagged '
                     "frames only; every flagged frame is in the report below.</p>")
    figures = [_figure(frame, pictured[number - 1] if number else None,
                       pictured[number + 1] if number + 1 < len(pictured) else None)
               for number, frame in enumerate(pictured)]
    parts.append(f'<div class="frames">{"".join(figures)}</div>')
    return "\n".join(parts)


def _figure(frame, previous, following):
    name = f"Frame {frame.key} ({escape(frame.json_name)})"
    reasons = [f"High overlap: {escape(str(pair))} {escape(str(value))} %" for pair, value in frame.overlaps]
    reasons += [f"Vanished: {escape(str(box))}" for box in frame.vanished]
    links = [f'<a href="#frame-{other.key}">{label}</a>' for other, label in ((previous, "previous"),
                                                                            (following, "next")) if other]
    return (f'<figure class="flagged" id="frame-{frame.key}" tabindex="-1"><div class="pictures">'
            f'<a href="{escape(frame.rendering)}"><img src="{escape(frame.rendering)}" '
            f'alt="{name}: the tracked masks with their boxes"></a>'
            f'<a href="{escape(frame.heatmap)}"><img src="{escape(frame.heatmap)}" '
            f'alt="{name}: heat map of the pairwise mask intersections in percent"></a></div>'
            f"<figcaption><strong>{name}</strong><br>{'<br>'.join(reasons)}"
            f"<nav>{''.join(links)}</nav></figcaption></figure>")


def _report_section(view):
    header, *rows = view.report
    return (f"<h2>Tracking question report</h2>\n<p><a href=\"{escape(view.report_file)}\">"
            f"{escape(view.report_file)}</a>: {len(rows)} rows</p>\n{_table(header, rows, 'report')}")


def _tracking_section(row):
    return f"<h2>Tracking run</h2>\n{_table(list(row), [list(row.values())], 'tracking')}"


# ---- the study index ---------------------------------------------------------------------------------

def attention_order(entries):
    """Failed windows first, then flagged ones (the most episodes and flagged frames first), then quiet ones."""
    def rank(entry):
        if entry.reviewed is None:
            return (0, 0, 0, entry.name)
        return (1 if entry.flagged else 2, -entry.reviewed.episodes, -entry.reviewed.flagged_frames, entry.name)
    return sorted(entries, key=rank)


def study_page(annotations, entries, summary):
    entries = attention_order(entries)
    failed = sum(entry.reviewed is None for entry in entries)
    flagged = sum(entry.flagged for entry in entries)
    body = ["<h1>Tracking review</h1>",
            f'<p class="note">Annotation files under <code>{escape(annotations)}</code>: {len(entries)} windows, '
            f"{flagged} with flagged frames, {failed} failed to review.</p>",
            "<h2>Windows</h2>", _windows_table(entries)]
    if summary is not None:
        body.append(_summary_section(summary, {entry.name for entry in entries if entry.reviewed}))
    return _document("Tracking review", "\n".join(body))


WINDOW_COLUMNS = ["Window", "Status", "Frames", "Objects", "Flagged frames", "Vanished masks", "Overlap episodes",
                  "Box most likely swapped"]


def _windows_table(entries):
    rows = []
    for entry in entries:
        if entry.reviewed is None:
            rows.append(f'<tr class="failed"><td>{escape(entry.name)}</td><td colspan="{len(WINDOW_COLUMNS) - 1}">'
                        f"failed: {escape(entry.failure)}</td></tr>")
            continue
        review = entry.reviewed
        named = f"{review.named.box} (test frame {review.named.test_frame})" if review.named else \
            _not_named(review.episodes)
        cells = [review.frames, review.objects, review.flagged_frames, review.vanished_masks, review.episodes]
        rows.append(f'<tr class="{"attention" if entry.flagged else "quiet"}">'
                    f'<td><a href="{_window_link(entry.name)}">{escape(entry.name)}</a></td>'
                    f'<td>{"needs attention" if entry.flagged else "nothing flagged"}</td>'
                    + "".join(f'<td class="number">{value}</td>' for value in cells)
                    + f"<td>{escape(named)}</td></tr>")
    head = "".join(f"<th>{column}</th>" for column in WINDOW_COLUMNS)
    return f'<table class="windows"><thead><tr>{head}</tr></thead><tbody>{"".join(rows)}</tbody></table>'


def _window_link(name):
    return escape(quote(f"{name}/{PAGE_FILE}"))


def _summary_section(summary, reviewed):
    head = "".join(f"<th>{escape(column)}</th>" for column in summary.header)
    rows = []
    for row in summary.rows:
        window = TrackingSummary.window_of(row)
        cells = []
        for column in summary.header:
            text = escape(row.get(column) or "")
            if column == "window" and window in reviewed:
                text = f'<a href="{_window_link(window)}">{text}</a>'
            cells.append(f"<td>{text}</td>")
        rows.append(f"<tr>{''.join(cells)}</tr>")
    return (f"<h2>Tracking run summary</h2>\n<p class=\"note\">From <code>vexo-track-summary.csv</code>; a window "
            f"reviewed here links to its page.</p>\n<table class=\"summary\"><thead><tr>{head}</tr></thead>"
            f"<tbody>{''.join(rows)}</tbody></table>")


# ---- shared --------------------------------------------------------------------------------------------

def _table(header, rows, css_class):
    head = "".join(f"<th>{escape(str(column))}</th>" for column in header)
    body = "".join("<tr>" + "".join(f"<td>{escape(str(value))}</td>" for value in row) + "</tr>" for row in rows)
    return f'<table class="{css_class}"><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>'


def _document(title, body, script=""):
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            f"<link rel=\"icon\" href=\"data:,\">\n<title>{escape(title)}</title>\n<style>{STYLE}</style>\n</head>\n"
            f"<body>\n{body}\n{script}</body>\n</html>\n")
