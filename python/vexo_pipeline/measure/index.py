"""MEASURES/index.html: every chain's pictures and files, by camera and date, in pages of ROWS_PER_PAGE chains.

The page is made from the folder listing alone, so it shows what is on disk
whatever run wrote it. Links are relative and every name is escaped, so the
folder opens from disk, offline, and can be copied whole.
"""
import os
import re
from html import escape
from urllib.parse import quote

from vexo_pipeline.files import remove_temporaries, write_text_whole
from vexo_pipeline.measure.movement import MOVEMENT
from vexo_pipeline.measure.pictures import ACTIVITY, PICTURES, ZONES
from vexo_pipeline.measure.tables import PER_HOUR, PER_SECOND

ROWS_PER_PAGE = 500
STEM = "index"
_PAGE = re.compile(rf"{STEM}(-[0-9]+)?\.html")
_PARTITION = re.compile(r"(camera|date)=(.+)")
# (folder under MEASURES, how a file name ends, the column its link goes in)
_FILES = [(PICTURES, f"-{ACTIVITY}.png", "Activity"), (PICTURES, f"-{ZONES}.png", "Zones"),
          (PER_SECOND, ".parquet", "Per second"), (PER_HOUR, ".parquet", "Per hour"),
          (MOVEMENT, ".nc", "movement")]
COLUMNS = ["Date", "Chain", "Activity", "Zones", "Per second", "Per hour", "movement"]

STYLE = """
body { font: 15px/1.45 system-ui, sans-serif; margin: 1.5em auto; max-width: 1400px; padding: 0 1em; color: #222; }
h1 { font-size: 1.5em; } h2 { font-size: 1.2em; margin-top: 1.6em; }
table { border-collapse: collapse; margin: .5em 0; }
th, td { border: 1px solid #ccc; padding: .25em .6em; text-align: left; vertical-align: middle; }
th { background: #f0f0f0; } img { display: block; width: 320px; height: auto; }
p.pager a { margin-left: .8em; } .note { color: #555; }
"""


def page_name(number):
    return f"{STEM}.html" if number == 1 else f"{STEM}-{number}.html"


def chain_files(measures_dir):
    """{(camera, date, chain): {column: path relative to MEASURES}} of every chain with a file under MEASURES."""
    chains = {}
    for folder, ending, column in _FILES:
        for camera, date, partition in _partitions(os.path.join(measures_dir, folder)):
            with os.scandir(partition) as entries:
                for entry in entries:
                    if entry.name.endswith(ending) and not entry.name.startswith(".") and entry.is_file():
                        chain = entry.name[:-len(ending)]
                        relative = os.path.relpath(entry.path, measures_dir).replace(os.sep, "/")
                        chains.setdefault((camera, date, chain), {})[column] = relative
    return chains


def _partitions(top):
    """(camera, date, folder) of each camera=<n>/date=<YYYY-MM-DD> folder under `top`."""
    for camera, camera_folder in _named_folders(top, "camera"):
        for date, date_folder in _named_folders(camera_folder, "date"):
            yield camera, date, date_folder


def _named_folders(folder, key):
    try:
        with os.scandir(folder) as entries:
            found = [(_PARTITION.fullmatch(entry.name), entry.path) for entry in entries if entry.is_dir()]
    except FileNotFoundError:
        return []
    return [(match.group(2), path) for match, path in found if match and match.group(1) == key]


def _camera_order(camera):
    return (0, int(camera), "") if camera.isdigit() else (1, 0, camera)


def write_index(measures_dir):
    """Writes MEASURES/index.html (and index-2.html, ... when there are more chains than a page holds); removes
    the pages an earlier index had beyond these. Returns the first page's path."""
    chains = chain_files(measures_dir)
    order = sorted(chains, key=lambda key: (_camera_order(key[0]), key[1], key[2]))
    pages = max(1, -(-len(order) // ROWS_PER_PAGE))
    for number in range(1, pages + 1):
        first = (number - 1) * ROWS_PER_PAGE
        rows = [(key, chains[key]) for key in order[first:first + ROWS_PER_PAGE]]
        write_text_whole(os.path.join(measures_dir, page_name(number)), _page(number, pages, first, rows, len(order)))
    _remove_pages_beyond(measures_dir, pages)
    return os.path.join(measures_dir, page_name(1))


def _remove_pages_beyond(measures_dir, pages):
    remove_temporaries(measures_dir, lambda name: _PAGE.fullmatch(name) is not None)
    with os.scandir(measures_dir) as entries:
        stale = [entry.path for entry in entries
                 if (found := _PAGE.fullmatch(entry.name)) and found.group(1) and int(found.group(1)[1:]) > pages]
    for path in stale:
        os.remove(path)


def _page(number, pages, first, rows, total):
    body = ["<h1>Measures</h1>",
            '<p class="note">Each chain (one camera\'s recordings of one date) with its pictures and files: the '
            "activity of each pig over the time of day, its share of time per zone, the tables per second and per "
            "hour (Parquet) and the bounding-box tracks for <code>movement</code> (netCDF).</p>",
            _pager(number, pages, first, len(rows), total)]
    camera = None
    section = []
    for (chain_camera, date, chain), files in rows:
        if chain_camera != camera:
            body.append(_table(camera, section))
            camera, section = chain_camera, []
        section.append(_row(date, chain, files))
    body.append(_table(camera, section))
    return ("<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
            "<link rel=\"icon\" href=\"data:,\">\n<title>Measures</title>\n"
            f"<style>{STYLE}</style>\n</head>\n<body>\n{''.join(body)}\n</body>\n</html>\n")


def _pager(number, pages, first, shown, total):
    links = "".join(f'<a rel="{rel}" href="{page_name(other)}">{label}</a>'
                    for label, rel, other in (("previous", "prev", number - 1), ("next", "next", number + 1))
                    if 1 <= other <= pages)
    span = f"{first + 1}–{first + shown}" if shown else "none"
    return f'<p class="pager">Page {number} of {pages}: chains {span} of {total} {links}</p>\n'


def _table(camera, rows):
    if not rows:
        return ""
    head = "".join(f"<th>{column}</th>" for column in COLUMNS)
    return (f"<h2>Camera {escape(camera)}</h2>\n<table><thead><tr>{head}</tr></thead>"
            f"<tbody>{''.join(rows)}</tbody></table>\n")


def _row(date, chain, files):
    cells = [escape(date), escape(chain)]
    for _, _, column in _FILES:
        path = files.get(column)
        if path is None:
            cells.append("")
        elif column == "Activity":
            href = _href(path)
            cells.append(f'<a href="{href}"><img src="{href}" loading="lazy" '
                         f'alt="{escape(chain)}: activity per pig over the time of day"></a>')
        else:
            cells.append(f'<a href="{_href(path)}">{escape(os.path.basename(path))}</a>')
    return "<tr>" + "".join(f"<td>{cell}</td>" for cell in cells) + "</tr>"


def _href(path):
    return escape(quote(path, safe="/="))
