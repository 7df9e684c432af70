"""The review's static pages: one per tracked window, one per chain, the study index and the attention ranking.

Plain HTML with inline style and a few lines of script for the keyboard; the
pictures and pages are linked relatively, so a page opens from disk, offline,
and a review folder can be copied or shared whole. Every text that comes from
a file is escaped. Lists are cut into pages of at most ROWS_PER_PAGE rows,
linked to each other, so no page grows with the study.
"""
import itertools
from dataclasses import dataclass
from html import escape
from urllib.parse import quote

from vexo_pipeline.review.plan import camera_of

OVERLAP_THRESHOLD = 80  # percent: the report's default
PAGE_FILE = "index.html"
ROWS_PER_PAGE = 500
REPORT_ROWS_SHOWN = 1000  # a window's report can have a row per box pair and frame; its CSV has them all
INDEX_STEM = "index"
ATTENTION_STEM = "attention"

STYLE = """
body { font: 15px/1.45 system-ui, sans-serif; margin: 1.5em auto; max-width: 1400px; padding: 0 1em; color: #222; }
h1 { font-size: 1.5em; margin-bottom: .2em; } h2 { font-size: 1.2em; margin-top: 1.6em; }
code { font-size: .9em; word-break: break-all; }
table { border-collapse: collapse; margin: .5em 0; }
th, td { border: 1px solid #ccc; padding: .25em .6em; text-align: left; vertical-align: top; }
th { background: #f0f0f0; } td.number { text-align: right; }
tr.failed td { background: #fde8e8; } p.failed { color: #a00000; } tr.attention td { background: #fff6e0; }
tr.untracked td { color: #666; } tr:target td { outline: 2px solid #d60; }
nav { margin-bottom: .5em; } p.pager a { margin-left: .8em; }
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
.measures { display: flex; flex-wrap: wrap; gap: .5em; } .measures img { width: 600px; max-width: 100%; height: auto; }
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
    chain_page: str     # the chain page row listing the window, relative to the date's folder
    index_page: str     # the study index page listing the chain, relative to the review's folder


# ---- the window page ---------------------------------------------------------------------------------

def window_page(view):
    """The page of a window DIR/<date>/<video>/<window>/index.html."""
    date, video, _ = view.name.split("/")
    body = [_nav([("Study index", f"../../../{view.index_page}"),
                  (f"Camera {camera_of(video)}, {date}", f"../../{view.chain_page}"),
                  ("Needs attention", f"../../../{page_name(ATTENTION_STEM, 1)}")]),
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
    shown = rows[:REPORT_ROWS_SHOWN]
    cut = f" (the first {len(shown)} are shown)" if len(shown) < len(rows) else ""
    return (f"<h2>Tracking question report</h2>\n<p><a href=\"{escape(view.report_file)}\">"
            f"{escape(view.report_file)}</a>: {len(rows)} rows{cut}</p>\n{_table(header, shown, 'report')}")


def _tracking_section(row):
    return f"<h2>Tracking run</h2>\n{_table(list(row), [list(row.values())], 'tracking')}"


# ---- the list pages: a chain's windows, the study index, the attention ranking -------------------------

def page_name(stem, number):
    """The file of a list's page `number` (from 1): stem.html, then stem-2.html, ..."""
    return f"{stem}.html" if number == 1 else f"{stem}-{number}.html"


def chain_stem(camera):
    return f"camera-{camera}"


def chain_page_of(camera, position):
    """The chain page and row anchor of the chain's window at `position` (from 0), relative to the date's folder."""
    return f"{page_name(chain_stem(camera), position // ROWS_PER_PAGE + 1)}#w-{position + 1}"


def index_page_of(order):
    """The study index page that lists the chain at `order` (from 0), relative to the review's folder."""
    return page_name(INDEX_STEM, order // ROWS_PER_PAGE + 1)


@dataclass
class ChainCounts:
    windows: int = 0
    reviewed: int = 0
    failed: int = 0
    flagged_windows: int = 0
    flagged_frames: int = 0
    vanished_masks: int = 0
    episodes: int = 0
    named: int = 0

    def add(self, listed):
        self.windows += 1
        self.failed += bool(listed.failure)
        if listed.reviewed is not None:
            review = listed.reviewed
            self.reviewed += 1
            self.flagged_windows += review.flagged_frames > 0
            self.flagged_frames += review.flagged_frames
            self.vanished_masks += review.vanished_masks
            self.episodes += review.episodes
            self.named += review.named is not None

    def merge(self, other):
        for name, value in vars(other).items():
            setattr(self, name, getattr(self, name) + value)

    def cells(self):
        return [self.windows, self.reviewed, self.failed, self.flagged_windows, self.flagged_frames,
                self.vanished_masks, self.episodes, self.named]


COUNT_COLUMNS = ["Windows", "Reviewed", "Failed", "With flagged frames", "Flagged frames", "Vanished masks",
                 "Overlap episodes", "Named swaps"]


@dataclass(frozen=True)
class WindowListed:
    """A window as its chain page lists it: reviewed, failed, or without annotation files to review."""
    recording: str
    window: str
    reviewed: object = None  # what the window page shows in counts (a WindowReviewed), when it was reviewed
    failure: str = ""        # why its review failed
    tracking_row: dict = None


@dataclass(frozen=True)
class ChainListed:
    """A chain as the study index lists it."""
    date: str
    camera: str
    counts: ChainCounts = None  # None when the chain's task failed
    failure: str = ""


SUMMARY_KEYS = ("camera", "date", "recording", "window")  # said by the page and the row's window already


def chain_pages(date, camera, windows, summary_header, index_page, measure_pictures=()):
    """Yields (file name, HTML) of each page of a chain's list of windows, in time order.

    `measure_pictures` are the chain's pictures of `vexo measure`, (label, path relative to the date's folder).
    """
    counts = ChainCounts()
    for listed in windows:
        counts.add(listed)
    tracking = [column for column in summary_header or () if column not in SUMMARY_KEYS]
    title = f"Camera {camera}, {date}"
    for number, first, rows in _pages(windows, len(windows)):
        body = [_nav([("Study index", f"../{index_page}"), ("Needs attention", f"../{page_name(ATTENTION_STEM, 1)}")]),
                f"<h1>{escape(title)}</h1>", _count_list(counts), _measures(measure_pictures),
                _pager(chain_stem(camera), number, len(windows), first, len(rows), "windows"),
                _chain_table(rows, first, tracking)]
        yield page_name(chain_stem(camera), number), _document(f"Tracking review: {title}", "\n".join(body))


def _measures(pictures):
    if not pictures:
        return ""
    links = "".join(f'<a href="{escape(quote(path))}"><img src="{escape(quote(path))}" alt="{escape(label)}"></a>'
                    for label, path in pictures)
    return f'<h2>Measures</h2>\n<div class="measures">{links}</div>'


def _pages(items, total):
    """(page number, position of its first item, its items) of each page of `total` items, at least one page;
    `items` is read as the pages are made."""
    items = iter(items)
    for number in range(1, _page_count(total) + 1):
        yield number, (number - 1) * ROWS_PER_PAGE, list(itertools.islice(items, ROWS_PER_PAGE))


def _page_count(total):
    return max(1, -(-total // ROWS_PER_PAGE))


def _count_list(counts):
    items = "".join(f'<div><dt>{label}</dt><dd>{value}</dd></div>' for label, value in zip(COUNT_COLUMNS,
                                                                                          counts.cells()))
    return f'<dl class="counts">{items}</dl>'


def _pager(stem, number, total, first, shown, noun):
    pages = _page_count(total)
    links = [(label, page_name(stem, other)) for label, other in (("previous", number - 1), ("next", number + 1))
             if 1 <= other <= pages]
    span = f"{first + 1}–{first + shown}" if shown else "none"
    return (f'<p class="pager">Page {number} of {pages}: {noun} {span} of {total} '
            + "".join(f'<a rel="{"prev" if label == "previous" else "next"}" href="{escape(quote(href))}">{label}</a> '
                      for label, href in links) + "</p>")


CHAIN_COLUMNS = ["#", "Window", "Status", "Frames", "Objects", "Flagged frames", "Vanished masks", "Overlap episodes",
                 "Box most likely swapped"]


def _chain_table(rows, first, tracking):
    head = "".join(f"<th>{column}</th>" for column in CHAIN_COLUMNS)
    head += "".join(f"<th>{escape(column)}</th>" for column in tracking)
    body = "".join(_chain_row(listed, first + offset + 1, tracking) for offset, listed in enumerate(rows))
    return f'<table class="windows"><thead><tr>{head}</tr></thead><tbody>{body}</tbody></table>'


def _chain_row(listed, number, tracking):
    name = escape(f"{listed.recording}/{listed.window}")
    review = listed.reviewed
    if review is not None:
        window = f'<a href="{_page_link(f"{listed.recording}/{listed.window}")}">{name}</a>'
        status, css = ("needs attention", "attention") if review.flagged_frames else ("nothing flagged", "quiet")
        cells = [f'<td class="number">{value}</td>' for value in
                 (review.frames, review.objects, review.flagged_frames, review.vanished_masks, review.episodes)]
        cells.append(f"<td>{escape(_named_text(review.named, review.episodes))}</td>")
    else:
        window = name
        if listed.failure:
            status, css = f"failed: {listed.failure}", "failed"
        else:
            status, css = "no annotation files", "untracked"
        cells = [f'<td colspan="{len(CHAIN_COLUMNS) - 3}"></td>']
    row = listed.tracking_row or {}
    cells += [f"<td>{escape(row.get(column) or '')}</td>" for column in tracking]
    return (f'<tr class="{css}" id="w-{number}"><td class="number">{number}</td><td>{window}</td>'
            f"<td>{escape(status)}</td>{''.join(cells)}</tr>")


def _named_text(named, episodes):
    return f"{named.box} (test frame {named.test_frame})" if named else _not_named(episodes)


def _page_link(window_path):
    return escape(quote(f"{window_path}/{PAGE_FILE}"))


def index_pages(annotations, chains, totals, attention_total):
    """Yields (file name, HTML) of each page of the study index: a row per chain, in chain order."""
    summary = (f"{totals.windows} windows in {len(chains)} chains: {totals.reviewed} reviewed, "
               f"{totals.flagged_windows} with flagged frames, {totals.failed} failed to review.")
    for number, first, rows in _pages(chains, len(chains)):
        body = ["<h1>Tracking review</h1>",
                f'<p class="note">Annotation files under <code>{escape(annotations)}</code>. {escape(summary)}</p>',
                f'<p><a href="{page_name(ATTENTION_STEM, 1)}">Needs attention</a>: {attention_total} windows, '
                "the most urgent first.</p>",
                _pager(INDEX_STEM, number, len(chains), first, len(rows), "chains"),
                _index_table(rows)]
        yield page_name(INDEX_STEM, number), _document("Tracking review", "\n".join(body))


INDEX_COLUMNS = ["Date", "Camera", *COUNT_COLUMNS]


def _index_table(chains):
    rows = []
    for chain in chains:
        page = escape(quote(f"{chain.date}/{page_name(chain_stem(chain.camera), 1)}"))
        if chain.counts is None:
            rows.append(f'<tr class="failed"><td>{escape(chain.date)}</td><td>{escape(chain.camera)}</td>'
                        f'<td colspan="{len(COUNT_COLUMNS)}">failed: {escape(chain.failure)}</td></tr>')
            continue
        cells = "".join(f'<td class="number">{value}</td>' for value in chain.counts.cells())
        css = "attention" if chain.counts.failed or chain.counts.flagged_windows else "quiet"
        rows.append(f'<tr class="{css}"><td>{escape(chain.date)}</td>'
                    f'<td><a href="{page}">camera {escape(chain.camera)}</a></td>{cells}</tr>')
    head = "".join(f"<th>{column}</th>" for column in INDEX_COLUMNS)
    return f'<table class="chains"><thead><tr>{head}</tr></thead><tbody>{"".join(rows)}</tbody></table>'


ATTENTION_COLUMNS = ["Rank", "Window", "Chain", "Status", "Flagged frames", "Vanished masks", "Box most likely swapped",
                     "Overlap episodes"]


def attention_pages(entries, total, ranking):
    """Yields (file name, HTML) of each page of the attention list; `entries` (AttentionEntry) come ranked."""
    for number, first, rows in _pages(entries, total):
        body = [_nav([("Study index", page_name(INDEX_STEM, 1))]),
                "<h1>Needs attention</h1>",
                f'<p class="note">Windows whose review failed or that have flagged frames, ranked: {escape(ranking)}. '
                "Windows with nothing flagged are not listed.</p>",
                _pager(ATTENTION_STEM, number, total, first, len(rows), "windows"),
                _attention_table(rows, first)]
        yield page_name(ATTENTION_STEM, number), _document("Tracking review: needs attention", "\n".join(body))


def _attention_table(entries, first):
    rows = []
    for rank, entry in enumerate(entries, first + 1):
        page, _, anchor = entry.chain_page.rpartition("#")
        date, video, _ = entry.path.split("/")
        chain = f'<a href="{escape(quote(page))}#{escape(anchor)}">camera {camera_of(video)}, {escape(date)}</a>'
        if entry.failure:
            window, status, css = escape(entry.path), f"failed: {entry.failure}", "failed"
        else:
            window, status, css = f'<a href="{_page_link(entry.path)}">{escape(entry.path)}</a>', "flagged", "attention"
        cells = "".join(f'<td class="number">{value}</td>' for value in (entry.flagged_frames, entry.vanished_masks))
        rows.append(f'<tr class="{css}"><td class="number">{rank}</td><td>{window}</td><td>{chain}</td>'
                    f"<td>{escape(status)}</td>{cells}<td>{escape(entry.named or '')}</td>"
                    f'<td class="number">{entry.episodes}</td></tr>')
    head = "".join(f"<th>{column}</th>" for column in ATTENTION_COLUMNS)
    return f'<table class="attention"><thead><tr>{head}</tr></thead><tbody>{"".join(rows)}</tbody></table>'


def _nav(links):
    return "<nav>" + " · ".join(f'<a href="{escape(href)}">{escape(label)}</a>' for label, href in links) + "</nav>"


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
