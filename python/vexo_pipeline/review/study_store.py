"""The review driver's on-disk store: the tracking summary by chain and the study's attention ranking.

A study's summary has a row per window (millions) and the ranking orders every
window that needs attention across the study: both live in a temporary SQLite
database, so the driver holds neither. The summary is read once, streaming;
each chain's task is given only its own rows.
"""
import csv
import itertools
import json
import os
import shutil
import sqlite3
import tempfile
from dataclasses import astuple, dataclass, fields

from vexo_pipeline.review.plan import camera_of

BATCH = 10_000

ATTENTION_RANKING = ("windows whose review failed first, then those with the most flagged frames, then the most "
                     "vanished masks, then those with a box named as most likely swapped, then the most overlap "
                     "episodes; ties by window path")


@dataclass(frozen=True)
class AttentionEntry:
    """One window that needs attention: its review failed, or it has flagged frames."""
    path: str            # date/video/window
    chain_page: str      # the chain page listing it, relative to the review's folder, with the row's anchor
    failure: str         # what failed, or ""
    flagged_frames: int
    vanished_masks: int
    named: str           # the box named as most likely swapped, or ""
    episodes: int

    @property
    def failed(self):
        return bool(self.failure)


_COLUMNS = [f.name for f in fields(AttentionEntry)]


class StudyStore:
    """A temporary database in a temporary folder, removed by close() (or on leaving the `with` block)."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="vexo-review-")
        self.db = sqlite3.connect(os.path.join(self.folder, "review.sqlite"))
        self.db.execute("CREATE TABLE summary (date TEXT, camera TEXT, row TEXT)")
        self.db.execute(f"CREATE TABLE attention ({', '.join(_COLUMNS)})")
        self.summary_header = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def close(self):
        self.db.close()
        shutil.rmtree(self.folder, ignore_errors=True)

    def load_summary(self, path):
        """Reads the tracking summary at `path`, when there is one; rows that name no camera's video are left out."""
        if not os.path.isfile(path):
            return
        with open(path, newline="", encoding="utf-8", errors="replace") as file:
            reader = csv.DictReader(file)
            self.summary_header = list(reader.fieldnames or [])
            rows = (self._summary_record(row) for row in reader)
            for batch in _batches(record for record in rows if record is not None):
                self.db.executemany("INSERT INTO summary VALUES (?, ?, ?)", batch)
        self.db.execute("CREATE INDEX summary_chain ON summary (date, camera)")
        self.db.commit()

    def _summary_record(self, row):
        camera = camera_of(row.get("recording") or "")
        if camera is None or not row.get("date"):
            return None
        return row["date"], camera, json.dumps([row.get(column) or "" for column in self.summary_header])

    def summary_chains(self):
        """The (date, camera) pairs the summary has rows of."""
        return self.db.execute("SELECT DISTINCT date, camera FROM summary").fetchall()

    def summary_rows(self, date, camera):
        """The summary's rows of one chain, in the file's order, as dicts by column."""
        found = self.db.execute("SELECT row FROM summary WHERE date = ? AND camera = ? ORDER BY rowid",
                                (date, camera))
        return [dict(zip(self.summary_header, json.loads(row))) for (row,) in found]

    def add_attention(self, entries):
        self.db.executemany(f"INSERT INTO attention VALUES ({', '.join('?' * len(_COLUMNS))})",
                            (astuple(entry) for entry in entries))

    def attention_count(self):
        return self.db.execute("SELECT COUNT(*) FROM attention").fetchone()[0]

    def ranked_attention(self):
        """Every entry, in the order of ATTENTION_RANKING, read as it is consumed."""
        self.db.commit()
        found = self.db.execute(f"SELECT {', '.join(_COLUMNS)} FROM attention ORDER BY failure != '' DESC, "
                                "flagged_frames DESC, vanished_masks DESC, named != '' DESC, episodes DESC, path")
        return (AttentionEntry(*row) for row in found)


def _batches(records):
    iterator = iter(records)
    while batch := list(itertools.islice(iterator, BATCH)):
        yield batch
